#include "common/testsupport.h"
#include "core/job.h"
#include "core/pageoriginals.h"
#include "core/spoolfile.h"

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A parsed job of two pages in a spool directory, and a directory outside it.
class PageOriginalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool = QDir(dir.path()).canonicalPath();
        ASSERT_TRUE(job.parse(QFileInfo(writeJob(spool, QStringLiteral("job"), QDateTime::currentDateTime(), 2))));
        ASSERT_EQ(job.imageFiles().size(), 2);
        first = job.imageFiles().at(0).filePath();
        second = job.imageFiles().at(1).filePath();
        driverBytes = contents(first);
        ASSERT_FALSE(driverBytes.isEmpty());
        log.mark();
    }

    // Keeps the page's original and rewrites the page with other bytes, as an edit does.
    void edit(const QString& page, const QByteArray& bytes)
    {
        ASSERT_TRUE(PageOriginals::keep(spool, page));
        ASSERT_TRUE(SpoolFile::replace(spool, page, [&bytes](QIODevice& device) { return device.write(bytes) == bytes.size(); }));
    }

    LogCapture log;
    QTemporaryDir dir;
    QTemporaryDir outside;
    QString spool;
    Job job;
    QString first;
    QString second;
    QByteArray driverBytes;
};

// Later edits leave the first kept bytes alone; restoring puts them back and leaves no original behind.
TEST_F(PageOriginalsTest, RestorePutsBackTheDriversPage)
{
    edit(first, "edited once");
    edit(first, "edited twice");
    EXPECT_EQ(contents(PageOriginals::originalPath(first)), driverBytes);

    EXPECT_TRUE(PageOriginals::restore(job));

    EXPECT_EQ(contents(first), driverBytes);
    EXPECT_EQ(contents(second), driverBytes);
    EXPECT_FALSE(QFile::exists(PageOriginals::originalPath(first)));
    EXPECT_FALSE(QFile::exists(PageOriginals::originalPath(second)));
    EXPECT_TRUE(log.newLines().isEmpty());
}

// Something other than a file in the page's place is not replaced: the job must not run on what is there.
TEST_F(PageOriginalsTest, RestoreRefusesWhenThePageIsNoFile)
{
    edit(first, "edited");
    ASSERT_TRUE(QFile::remove(first));
    ASSERT_TRUE(QDir().mkdir(first));

    EXPECT_FALSE(PageOriginals::restore(job));

    EXPECT_EQ(log.newLines(),
              QStringList{QStringLiteral("[ERROR      ] : Unable to restore the original page: `%1'. Keeping job's files. "
                                         "something other than a regular file stands in its place")
                              .arg(first)});
    EXPECT_EQ(contents(PageOriginals::originalPath(first)), driverBytes);
}

// A link put at the original's name is neither followed nor replaced: no original is kept, so the page must
// not be edited, and the file the link names stays as it was.
TEST_F(PageOriginalsTest, KeepRefusesALinkAtTheOriginalsName)
{
    const QString target = outside.path() + QStringLiteral("/target");
    ASSERT_TRUE(writeFile(target, "outside"));
    ASSERT_TRUE(QFile::link(target, PageOriginals::originalPath(first)));

    QString reason;
    EXPECT_FALSE(PageOriginals::keep(spool, first, &reason));
    EXPECT_EQ(reason, QStringLiteral("File exists"));
    EXPECT_EQ(contents(target), QByteArray("outside"));
    EXPECT_TRUE(PageOriginals::restore(job));
    EXPECT_EQ(contents(target), QByteArray("outside"));
}

// The job's clean-up removes the originals with the job's files, without lines of their own.
TEST_F(PageOriginalsTest, RemovingTheJobsFilesRemovesTheOriginals)
{
    edit(first, "edited");
    edit(second, "edited");
    job.removeFiles();
    EXPECT_EQ(QDir(spool).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    for (const QString& line : log.newLines())
        EXPECT_FALSE(line.contains(QLatin1String(".original"))) << line.toStdString();
}

} // namespace
