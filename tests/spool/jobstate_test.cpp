#include "common/testsupport.h"
#include "spool/job.h"
#include "spool/jobstate.h"
#include "spool/privatestate.h"
#include "spool/spoolfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A parsed job of two pages in a spool directory, with the service's private state in a directory of its own.
class JobStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
        spool = QDir(dir.path()).canonicalPath();
        jobPath = writeJob(spool, QStringLiteral("job"), QDateTime::currentDateTime(), 2);
        ASSERT_TRUE(job.parse(QFileInfo(jobPath)));
        ASSERT_EQ(job.imageFiles().size(), 2);
        first = job.imageFiles().at(0).filePath();
        second = job.imageFiles().at(1).filePath();
        driverBytes = contents(first);
        ASSERT_FALSE(driverBytes.isEmpty());
        log.mark();
    }

    void TearDown() override { qunsetenv("XDG_STATE_HOME"); }

    // Keeps the page's original and rewrites the page with other bytes, as an edit does.
    void edit(Job& owner, const QString& page, const QByteArray& bytes)
    {
        QString reason;
        ASSERT_TRUE(JobState::keepOriginal(owner, page, &reason)) << reason.toStdString();
        ASSERT_TRUE(JobState::rewriteFile(owner, page, [&bytes](QIODevice& device) { return device.write(bytes) == bytes.size(); },
                                          &reason))
            << reason.toStdString();
    }

    // Every file of the private state whose name ends with the suffix.
    QStringList stateFiles(const QString& suffix) const
    {
        QStringList files;
        QDirIterator it(stateHome.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.endsWith(suffix))
                files.append(file);
        }
        return files;
    }

    QStringList spoolEntries() const
    {
        return QDir(spool).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    LogCapture log;
    QTemporaryDir dir;
    QTemporaryDir stateHome;
    QString spool;
    QString jobPath;
    Job job;
    QString first;
    QString second;
    QByteArray driverBytes;
};

// Later edits leave the first kept bytes alone; restoring puts them back and leaves no original behind. Nothing
// of it stands in the spool directory.
TEST_F(JobStateTest, RestorePutsBackTheDriversPage)
{
    edit(job, first, "edited once");
    edit(job, first, "edited twice");
    ASSERT_EQ(stateFiles(QStringLiteral(".original")).size(), 1);
    EXPECT_EQ(contents(stateFiles(QStringLiteral(".original")).first()), driverBytes);
    EXPECT_EQ(spoolEntries(), (QStringList{QStringLiteral("job-1.png"), QStringLiteral("job-2.png"), QStringLiteral("job.dxi")}));

    EXPECT_TRUE(JobState::restoreOriginals(job));

    EXPECT_EQ(contents(first), driverBytes);
    EXPECT_EQ(contents(second), driverBytes);
    EXPECT_EQ(stateFiles(QStringLiteral(".original")), QStringList());
    EXPECT_TRUE(log.newLines().isEmpty());
}

// Something other than a file in the page's place is not replaced: the job must not run on what is there.
TEST_F(JobStateTest, RestoreRefusesWhenThePageIsNoFile)
{
    edit(job, first, "edited");
    ASSERT_TRUE(QFile::remove(first));
    ASSERT_TRUE(QDir().mkdir(first));

    EXPECT_FALSE(JobState::restoreOriginals(job));

    EXPECT_EQ(log.newLines(),
              QStringList{QStringLiteral("[ERROR      ] : Unable to restore the original page: `%1'. Keeping job's files. "
                                         "it is not a regular file")
                              .arg(first)});
    EXPECT_EQ(stateFiles(QStringLiteral(".original")).size(), 1);
}

// A job file written again under the same name is another job: it gets none of the first job's originals, and
// the next start removes what was kept for the job that is gone.
TEST_F(JobStateTest, OriginalsBelongToTheJobFileThatWasRead)
{
    edit(job, first, "edited");
    ASSERT_TRUE(QFile::remove(jobPath));
    QThread::msleep(10);
    ASSERT_EQ(writeJobFile(spool, QStringLiteral("job"), QDate::currentDate(), QTime::currentTime(), {first, second}), jobPath);
    Job again;
    ASSERT_TRUE(again.parse(QFileInfo(jobPath)));
    ASSERT_NE(again.jobFileIdentity(), job.jobFileIdentity());

    EXPECT_TRUE(JobState::restoreOriginals(again));
    EXPECT_EQ(contents(first), QByteArray("edited"));

    JobState::removeLeftovers(spool);
    EXPECT_EQ(stateFiles(QStringLiteral(".original")), QStringList());
    EXPECT_TRUE(JobState::restoreOriginals(job));
    EXPECT_EQ(contents(first), QByteArray("edited"));
}

// At start, new page contents that a killed rewrite left behind go: in the private state of a present job and
// hidden beside a page; what the job kept stays, and so do files of the spool that are not the service's.
TEST_F(JobStateTest, LeftoversOfAnInterruptedRewriteAreRemoved)
{
    edit(job, first, "edited");
    const QString original = stateFiles(QStringLiteral(".original")).first();
    ASSERT_TRUE(writeFile(original + QStringLiteral(".k3x9.tmp"), "half"));
    ASSERT_TRUE(writeFile(spool + QStringLiteral("/.job-2.png.1a2b3c.tmp"), "half"));
    ASSERT_TRUE(writeFile(spool + QStringLiteral("/notes.tmp"), "someone's"));

    JobState::removeLeftovers(spool);

    EXPECT_EQ(stateFiles(QStringLiteral(".tmp")), QStringList());
    EXPECT_EQ(stateFiles(QStringLiteral(".original")), QStringList{original});
    EXPECT_EQ(spoolEntries(), (QStringList{QStringLiteral("job-1.png"), QStringLiteral("job-2.png"), QStringLiteral("job.dxi"),
                                           QStringLiteral("notes.tmp")}));
}

// The job's clean-up removes what was kept for it with the job's files, without lines of their own.
TEST_F(JobStateTest, RemovingTheJobsFilesRemovesItsState)
{
    edit(job, first, "edited");
    edit(job, second, "edited");
    job.refreshImageIdentity(first);
    job.refreshImageIdentity(second);
    job.removeFiles();
    EXPECT_EQ(spoolEntries(), QStringList());
    EXPECT_EQ(stateFiles(QString()), QStringList());
    for (const QString& line : log.newLines()) {
        EXPECT_FALSE(line.contains(QLatin1String(".original"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QLatin1String("[WARNING"))) << line.toStdString();
    }
}

// A private state directory that others may use, or that is a link, is never used: nothing is kept.
struct UnfitStateCase {
    const char* name;
    std::function<bool(const QString& stateHome, const QString& elsewhere)> spoil;
    const char* reason;
};

void PrintTo(const UnfitStateCase& c, std::ostream* os) { *os << c.name; }

class UnfitStateTest : public JobStateTest, public ::testing::WithParamInterface<UnfitStateCase> {};

TEST_P(UnfitStateTest, NoOriginalIsKept)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(GetParam().spoil(stateHome.path(), elsewhere.path()));
    QString reason;
    EXPECT_FALSE(JobState::keepOriginal(job, first, &reason));
    EXPECT_EQ(reason, QString::fromLatin1(GetParam().reason));
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    States, UnfitStateTest,
    ::testing::Values(UnfitStateCase{"link", [](const QString& home, const QString& elsewhere) {
                                         return QFile::link(elsewhere, home + QStringLiteral("/orvello"));
                                     },
                                     "`orvello' is not a directory"},
                      UnfitStateCase{"openToOthers", [](const QString& home, const QString&) {
                                         return QDir().mkdir(home + QStringLiteral("/orvello"))
                                             && ::chmod(QFile::encodeName(home + QStringLiteral("/orvello")).constData(), 0755) == 0;
                                     },
                                     "group or others may use it"}),
    [](const ::testing::TestParamInfo<UnfitStateCase>& info) { return std::string(info.param.name); });

} // namespace
