// A job's page edits on spool directories that refuse what a rename can do elsewhere: file systems without
// rename flags (NFS refuses every flag, CIFS and FUSE without rename2 refuse the exchange), and a sticky spool
// directory whose pages belong to the driver's user. The edit completes, the job goes on with its own rewrite,
// and no other file is ever overwritten or removed.

#include "common/testsupport.h"
#include "spool/job.h"
#include "spool/jobfiles.h"
#include "spool/spoolfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <grp.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts a new file with the bytes under the name, as a driver writes its next job's page.
bool renameOver(const QString& path, const QByteArray& bytes)
{
    const QString staged = path + QStringLiteral(".staged");
    return writeFile(staged, bytes)
        && std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) == 0;
}

QByteArray read(Job& job, const QString& path)
{
    const std::unique_ptr<QFile> file = job.files().open(job, path);
    return file ? file->readAll() : QByteArray("<none>");
}

bool rewrite(Job& job, const QString& path, const QByteArray& bytes)
{
    return job.files().rewrite(job, path, [&bytes](QIODevice& device) { return device.write(bytes) == bytes.size(); });
}

QString replacedLine(const QString& page)
{
    return QStringLiteral("Image file: `%1' has been replaced in the spool directory. The job goes on with its own file.")
        .arg(page);
}

QString notReplaceableLine(const QString& page)
{
    return QStringLiteral("Image file: `%1' cannot be replaced in the spool directory. The job goes on with its own file.")
        .arg(page);
}

// A taken job of two pages in a spool directory, with the service's private state in a directory of its own.
class RefusedRenameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
        spool = QDir(dir.path()).canonicalPath();
        jobPath = writeJob(spool, QStringLiteral("job"), QDateTime::currentDateTime(), 2);
        ASSERT_TRUE(job.parse(QFileInfo(jobPath)));
        first = job.imageFiles().at(0).filePath();
        second = job.imageFiles().at(1).filePath();
        driverBytes = contents(first);
        ASSERT_FALSE(driverBytes.isEmpty());
    }

    void TearDown() override
    {
        SpoolFile::setBetweenCheckAndAct(nullptr);
        SpoolFile::setRefused(SpoolFile::Refused::Nothing);
        qunsetenv("XDG_STATE_HOME");
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
    }

    QStringList stateFiles() const
    {
        QStringList files;
        QDirIterator it(stateHome.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    QStringList spoolEntries() const { return QDir(spool).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
    const QStringList jobsEntries{QStringLiteral("job-1.png"), QStringLiteral("job-2.png"), QStringLiteral("job.dxi")};

    bool logHasLevel(const char* level) const
    {
        for (const QString& line : log.lines()) {
            if (line.startsWith(QLatin1Char('[') + QLatin1String(level)))
                return true;
        }
        return false;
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

// What the file system refuses: the exchange alone (CIFS, FUSE without rename2), or every rename flag (NFS).
struct FileSystemCase {
    const char* name;
    SpoolFile::Refused refused;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

const FileSystemCase fileSystemCases[] = {
    {"exchangeRefused", SpoolFile::Refused::Exchange},
    {"everyRenameFlagRefused", SpoolFile::Refused::EveryRenameFlag},
};

class WithoutRenameFlagsTest : public RefusedRenameTest, public ::testing::WithParamInterface<FileSystemCase> {
protected:
    void SetUp() override
    {
        RefusedRenameTest::SetUp();
        ASSERT_TRUE(job.files().take(job));
        SpoolFile::setRefused(GetParam().refused);
    }
};

// The edits complete and show in the spool directory; the job reads its last one; the clean-up removes the
// job's files and everything kept for it, and leaves no temporary name behind.
TEST_P(WithoutRenameFlagsTest, PageEditsCompleteAndShowInTheSpool)
{
    ASSERT_TRUE(rewrite(job, first, "edited once"));
    ASSERT_TRUE(rewrite(job, first, "edited twice"));
    EXPECT_EQ(read(job, first), QByteArray("edited twice"));
    EXPECT_EQ(contents(first), QByteArray("edited twice"));
    EXPECT_EQ(read(job, second), driverBytes);
    EXPECT_EQ(spoolEntries(), jobsEntries);
    EXPECT_FALSE(job.isHeld());

    job.removeFiles();
    EXPECT_EQ(spoolEntries(), QStringList());
    EXPECT_EQ(stateFiles(), QStringList());
    EXPECT_FALSE(logHasLevel("WARNING"));
    EXPECT_FALSE(logHasLevel("ERROR"));
}

// The driver's next page put under the name between the job's look at the name and its act: the edit neither
// overwrites nor removes it, and neither does the clean-up.
TEST_P(WithoutRenameFlagsTest, FilePutUnderTheNameBeforeTheActStays)
{
    SpoolFile::setBetweenCheckAndAct([](const QString& path) { renameOver(path, "the driver's next page"); });

    EXPECT_TRUE(rewrite(job, first, "edited"));
    EXPECT_EQ(contents(first), QByteArray("the driver's next page"));
    EXPECT_EQ(read(job, first), QByteArray("edited"));
    EXPECT_TRUE(log.contains(replacedLine(first)));
    EXPECT_EQ(spoolEntries(), jobsEntries);

    job.removeFiles();
    for (const QString& path : {first, second, jobPath}) {
        EXPECT_EQ(contents(path), QByteArray("the driver's next page")) << path.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is not the file the job read.").arg(path)));
    }
    EXPECT_EQ(spoolEntries(), jobsEntries);
}

// Without an exchange the job's page leaves the name before the edit takes it: a page the driver writes under
// the free name meanwhile stays, and the job goes on with its edit.
TEST_P(WithoutRenameFlagsTest, FileWrittenUnderTheFreedNameStays)
{
    int acts = 0;
    SpoolFile::setBetweenCheckAndAct([&acts](const QString& path) {
        if (++acts == 2)
            writeFile(path, "the driver's next page");
    });

    EXPECT_TRUE(rewrite(job, first, "edited"));
    EXPECT_EQ(acts, 2);
    EXPECT_EQ(contents(first), QByteArray("the driver's next page"));
    EXPECT_EQ(read(job, first), QByteArray("edited"));
    EXPECT_TRUE(log.contains(replacedLine(first)));
    EXPECT_EQ(spoolEntries(), jobsEntries);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WithoutRenameFlagsTest, ::testing::ValuesIn(fileSystemCases),
                         [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

// Where the file system takes no rename flag, a rewrite first links its new file to the spare name that the page
// is to move to (to see that hard links work there) and removes that link again. Killed at that removal, it
// leaves the job's new file under its own temporary name and the spare one, and the page at its name. The next
// start removes both as the job's own: no file is kept aside, and no WARNING is written.
TEST_F(RefusedRenameTest, KillAtTheRemovalOfTheSpareLinkLeavesNothingAside)
{
    ASSERT_TRUE(job.files().take(job));
    SpoolFile::setRefused(SpoolFile::Refused::EveryRenameFlag);
    const QString temporaries = job.files().statePath() + QStringLiteral("/temporaries");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SpoolFile::setBetweenCheckAndAct([&](const QString& at) {
            const QStringList made = QDir(spool).entryList({QStringLiteral(".job-1.png.*.tmp")}, QDir::Files | QDir::Hidden);
            if (at != first || made.size() != 1)
                ::_exit(4);
            // What the rewrite does next where no exchange is offered, up to the kill: it notes the spare name and
            // links its new file there.
            const QByteArray spare = ".job-1.png.k1ll.tmp";
            QFile notes(temporaries);
            if (!notes.open(QIODevice::Append) || notes.write(spare + '\n') != spare.size() + 1 || !notes.flush())
                ::_exit(5);
            if (::link(QFile::encodeName(spool + QLatin1Char('/') + made.first()).constData(),
                       QFile::encodeName(spool + QLatin1Char('/') + QString::fromLatin1(spare)).constData())
                != 0)
                ::_exit(6);
            ::_exit(0);
        });
        rewrite(job, first, "turned");
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no kill, 4: no new file, 5: no note, 6: no link";
    ASSERT_EQ(spoolEntries().size(), jobsEntries.size() + 2);

    JobFiles::removeLeftovers(spool);

    EXPECT_EQ(spoolEntries(), jobsEntries);
    EXPECT_EQ(contents(first), driverBytes);
    EXPECT_FALSE(logHasLevel("WARNING"));
    EXPECT_FALSE(logHasLevel("ERROR"));
}

// A file system without rename flags and without hard links: the spool directory cannot take the edit without
// a risk to another file. The spool keeps the page with a WARNING, and the job goes on with its edit.
TEST_F(RefusedRenameTest, WithoutLinksTheSpoolKeepsThePageAndTheJobItsEdit)
{
    ASSERT_TRUE(job.files().take(job));
    SpoolFile::setRefused(SpoolFile::Refused::EveryRenameFlagAndLinks);

    EXPECT_TRUE(rewrite(job, first, "edited"));
    EXPECT_EQ(read(job, first), QByteArray("edited"));
    EXPECT_EQ(contents(first), driverBytes);
    EXPECT_TRUE(log.contains(notReplaceableLine(first)));
    EXPECT_EQ(spoolEntries(), jobsEntries);
    EXPECT_FALSE(job.isHeld());

    job.removeFiles();
    EXPECT_EQ(spoolEntries(), QStringList());
    EXPECT_EQ(stateFiles(), QStringList());
}

// A sticky spool directory (mode 1777) whose pages belong to the driver's user, and the service running as
// another user: the spool refuses to let the service move the pages. The edit completes with a WARNING naming
// the page, the job reads its edit, the spool keeps the driver's page, and no temporary name stays behind.
TEST_F(RefusedRenameTest, StickySpoolOfAnotherUserKeepsThePageAndTheJobItsEdit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user than the pages' needs root";
    const uid_t driver = 65534;
    const uid_t service = 4242;
    ASSERT_EQ(::chmod(QFile::encodeName(spool).constData(), 01777), 0);
    for (const QString& path : {first, second, jobPath})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), driver, driver), 0);
    // The service's own state and the log belong to the service's user.
    for (const QString& path : {stateHome.path(), log.directory(), QFileInfo(log.directory()).path()}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), service, service), 0);
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), service, service), 0);
    }

    // The child reports the first check that failed by its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(service, service, service) != 0
            || ::setresuid(service, service, service) != 0)
            ::_exit(10);
        Job own;
        if (!own.parse(QFileInfo(jobPath)))
            ::_exit(11);
        if (!own.files().take(own))
            ::_exit(12);
        if (!rewrite(own, first, "edited"))
            ::_exit(13);
        if (read(own, first) != "edited" || own.isHeld())
            ::_exit(14);
        own.removeFiles();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no change of user, 11: parse, 12: take, 13: rewrite, 14: the job's bytes";

    EXPECT_TRUE(log.contains(notReplaceableLine(first)));
    // Removal of another user's files in a sticky directory fails as it must, with the reason.
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to remove: `%1'. Operation not permitted").arg(first)));
    EXPECT_EQ(contents(first), driverBytes);
    struct stat status_ {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &status_), 0);
    EXPECT_EQ(status_.st_uid, driver);
    EXPECT_EQ(spoolEntries(), jobsEntries);
}

} // namespace
