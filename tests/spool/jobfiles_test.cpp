// A job's files after its parse: its own copies in the private state, a record that every later run of the
// same job uses, and rewrites and removals in the spool directory that never overwrite or remove another file.

#include "common/smallfilesystem.h"
#include "common/testsupport.h"
#include "spool/filecheck.h"
#include "spool/job.h"
#include "spool/jobfiles.h"
#include "spool/jobsweep.h"
#include "spool/privatestate.h"
#include "spool/spoolfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIODevice>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes over the file in place: the same inode, new bytes.
bool writeInPlace(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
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

// A job of two pages in a spool directory, with the service's private state in a directory of its own.
class JobFilesTest : public ::testing::Test {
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
        JobSweep::instance().setKeptWhileAbsent(JobSweep::aDayMs);
        qunsetenv("XDG_STATE_HOME");
    }

    // The same job file parsed again, as at a restart or a retry.
    Job parsedAgain() const
    {
        Job again;
        EXPECT_TRUE(again.parse(QFileInfo(jobPath)));
        return again;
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

// Whatever happens to the spool's files after the job took them, in this run or in a later run of the same job
// (a restart, or a retry by touching the job file), the job reads the bytes it parsed.
struct InterferenceCase {
    const char* name;
    std::function<bool(const QString& page)> interfere;
    bool touchJobFile;
};

void PrintTo(const InterferenceCase& c, std::ostream* os) { *os << c.name; }

class JobReadsItsOwnBytesTest : public JobFilesTest, public ::testing::WithParamInterface<InterferenceCase> {};

TEST_P(JobReadsItsOwnBytesTest, InThisRunAndTheNext)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(GetParam().interfere(first));
    EXPECT_EQ(read(job, first), driverBytes);
    EXPECT_FALSE(job.isHeld());

    if (GetParam().touchJobFile) {
        ASSERT_EQ(::utime(QFile::encodeName(jobPath).constData(), nullptr), 0);
    }
    Job again = parsedAgain();
    EXPECT_EQ(again.jobKey(), job.jobKey());
    ASSERT_TRUE(again.files().take(again));
    EXPECT_EQ(read(again, first), driverBytes);
    EXPECT_EQ(read(again, second), driverBytes);
    EXPECT_FALSE(again.isHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobReadsItsOwnBytesTest,
    ::testing::Values(InterferenceCase{"writtenOverInPlace", [](const QString& p) { return writeInPlace(p, "other"); }, false},
                      InterferenceCase{"renamedOver", [](const QString& p) { return renameOver(p, "other"); }, false},
                      InterferenceCase{"renamedOverThenRetried", [](const QString& p) { return renameOver(p, "other"); }, true}),
    [](const ::testing::TestParamInfo<InterferenceCase>& info) { return std::string(info.param.name); });

// A file changed between the parse and its copy is not the job's: the job is held with the file named, and a
// later run of the job (a restart) never takes it either.
TEST_F(JobFilesTest, FileChangedBeforeItsCopyHoldsTheJobInEveryRun)
{
    ASSERT_TRUE(renameOver(second, "another job's page"));

    EXPECT_FALSE(job.files().take(job));
    EXPECT_TRUE(job.isHeld());
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not the file the job read. Holding job.").arg(second)));

    log.mark();
    Job again = parsedAgain();
    EXPECT_FALSE(again.files().take(again));
    EXPECT_TRUE(again.isHeld());
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not the file the job read. Holding job.").arg(second)));
}

// A copy that cannot be made (the private state's file system is full) holds the job; the job never falls back
// to reading the page by name.
TEST_F(JobFilesTest, CopyThatCannotBeMadeHoldsTheJob)
{
    SmallFileSystem state(stateHome.path(), "size=64k,mode=0700");
    if (!state.mounted())
        GTEST_SKIP() << state.error().toStdString();
    ASSERT_TRUE(writeFile(first + QStringLiteral(".big"), QByteArray(128 * 1024, 'x')));
    ASSERT_TRUE(renameOver(first, QByteArray(128 * 1024, 'x')));
    Job big;
    ASSERT_TRUE(big.parse(QFileInfo(jobPath)));

    EXPECT_FALSE(big.files().take(big));
    EXPECT_TRUE(big.isHeld());
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be copied for the job. Holding job.").arg(first)));
}

// Private state on another file system, and a page the service does not own (no hard link could be made to
// it): the job still has its own copies.
TEST_F(JobFilesTest, CopiesNeedNoLinkToThePage)
{
    SmallFileSystem state(stateHome.path(), "size=4m,mode=0700");
    if (!state.mounted())
        GTEST_SKIP() << state.error().toStdString();
    ASSERT_EQ(::chown(QFile::encodeName(second).constData(), 65534, 65534), 0);
    Job other;
    ASSERT_TRUE(other.parse(QFileInfo(jobPath)));
    ASSERT_TRUE(other.files().take(other));
    ASSERT_TRUE(renameOver(first, "other"));
    ASSERT_TRUE(writeInPlace(second, "other"));

    Job again = parsedAgain();
    ASSERT_TRUE(again.files().take(again));
    EXPECT_EQ(read(again, first), driverBytes);
    EXPECT_EQ(read(again, second), driverBytes);
}

// A rewrite shows in the spool directory; a run again from the job file starts from the parsed bytes and puts
// them back in the page's place. Nothing of it stands in the spool directory beside the pages.
TEST_F(JobFilesTest, RunAgainStartsFromTheParsedBytes)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(rewrite(job, first, "edited once"));
    ASSERT_TRUE(rewrite(job, first, "edited twice"));
    EXPECT_EQ(contents(first), QByteArray("edited twice"));
    EXPECT_EQ(read(job, first), QByteArray("edited twice"));

    Job again = parsedAgain();
    ASSERT_TRUE(again.files().take(again));
    EXPECT_EQ(read(again, first), driverBytes);
    EXPECT_EQ(contents(first), driverBytes);
    EXPECT_EQ(spoolEntries(), (QStringList{QStringLiteral("job-1.png"), QStringLiteral("job-2.png"), QStringLiteral("job.dxi")}));

    // The restored page is the job's: its clean-up removes it, and everything kept for it.
    again.removeFiles();
    EXPECT_EQ(spoolEntries(), QStringList());
    EXPECT_EQ(stateFiles(), QStringList());
}

// Another file put under a page's name between the look at the name and the act on it is neither overwritten
// by the job's rewrite nor removed by its clean-up.
TEST_F(JobFilesTest, FilePutUnderTheNameBetweenCheckAndActStays)
{
    ASSERT_TRUE(job.files().take(job));
    SpoolFile::setBetweenCheckAndAct([](const QString& path) { renameOver(path, "the driver's next page"); });

    EXPECT_TRUE(rewrite(job, first, "edited"));
    EXPECT_EQ(contents(first), QByteArray("the driver's next page"));
    EXPECT_EQ(read(job, first), QByteArray("edited"));
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' has been replaced in the spool directory. The job goes on "
                                            "with its own file.").arg(first)));

    log.mark();
    job.removeFiles();
    EXPECT_EQ(contents(first), QByteArray("the driver's next page"));
    EXPECT_EQ(contents(second), QByteArray("the driver's next page"));
    EXPECT_EQ(contents(jobPath), QByteArray("the driver's next page"));
    for (const QString& path : {first, second, jobPath})
        EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is not the file the job read.").arg(path)));
    EXPECT_FALSE(log.contains(QStringLiteral("Removed:")));
    EXPECT_EQ(spoolEntries(), (QStringList{QStringLiteral("job-1.png"), QStringLiteral("job-2.png"), QStringLiteral("job.dxi")}));
}

// Files already gone are told at INFO, not as errors.
TEST_F(JobFilesTest, FilesAlreadyGoneAreNoError)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(QFile::remove(first));
    log.mark();
    job.removeFiles();
    EXPECT_TRUE(log.newLines().contains(QStringLiteral("[INFO       ] :   Not removed: `%1'. It is gone already. ").arg(first)));
    for (const QString& line : log.newLines())
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR"))) << line.toStdString();
}

// What is kept for a job stays while its job file is there (touched or not). When the job file is gone or is
// another job's, it stays for a day (an operator may have parked the job file), told once, and then goes with a
// line naming the job file and its page count; both lines are WARNINGs, for the job's work never ended.
struct LeftoverCase {
    const char* name;
    std::function<bool(const QString& jobPath, const QStringList& pages)> change;
    bool kept;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverTest : public JobFilesTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTest, StateOfJobsThatAreGoneIsRemovedAfterADay)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(GetParam().change(jobPath, {first, second}));
    log.mark();

    JobFiles::removeLeftovers(spool);
    JobFiles::removeLeftovers(spool);
    EXPECT_FALSE(stateFiles().isEmpty());
    EXPECT_EQ(log.newLines(), GetParam().kept ? QStringList()
                                              : QStringList{QStringLiteral("[WARNING    ] : Job file: `%1' is gone or has been "
                                                                           "replaced. The 2 page(s) kept for it stay for a "
                                                                           "day: the job file put back is the same job. ")
                                                                .arg(jobPath)});

    // A day later.
    log.mark();
    JobSweep::instance().setKeptWhileAbsent(1);
    QThread::msleep(5);
    JobFiles::removeLeftovers(spool);
    EXPECT_EQ(stateFiles().isEmpty(), !GetParam().kept);
    EXPECT_EQ(log.newLines(), GetParam().kept ? QStringList()
                                              : QStringList{QStringLiteral("[WARNING    ] : Job file: `%1' is gone or has been "
                                                                           "replaced. Removing the 2 page(s) kept for it. ")
                                                                .arg(jobPath)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverTest,
    ::testing::Values(
        LeftoverCase{"present", [](const QString&, const QStringList&) { return true; }, true},
        LeftoverCase{"touched", [](const QString& j, const QStringList&) { return ::utime(QFile::encodeName(j).constData(), nullptr) == 0; }, true},
        LeftoverCase{"gone", [](const QString& j, const QStringList&) { return QFile::remove(j); }, false},
        LeftoverCase{"replacedWithItsPages",
                     [](const QString& j, const QStringList& pages) {
                         QThread::msleep(5);
                         return renameOver(pages.at(0), "new") && renameOver(pages.at(1), "new")
                             && renameOver(j, contents(j) + "\n");
                     },
                     false}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// The service short of descriptors (ulimit -n): a held job's job file stands in the spool, but a look of the sweep
// cannot open it or the job's record. It is never told gone, no day of its absence starts, and what is kept for
// the job stays, also once a day has passed; once descriptors are there again the job is found present.
TEST_F(JobFilesTest, JobFileThatCannotBeOpenedForWantOfDescriptorsIsNotGone)
{
    ASSERT_TRUE(job.files().take(job));
    const QStringList kept = stateFiles();
    JobSweep::instance().setKeptWhileAbsent(1);
    for (int more = 0; more <= 12; ++more) {
        SCOPED_TRACE(more);
        log.mark();
        {
            DescriptorLimit limit(more);
            ASSERT_TRUE(limit.set());
            JobFiles::removeLeftovers(spool);
        }
        QThread::msleep(3);
        EXPECT_EQ(stateFiles(), kept);
        const QString lines = log.newLines().join(QLatin1Char('\n'));
        EXPECT_FALSE(lines.contains(QStringLiteral("is gone or has been replaced"))) << lines.toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("Removing"))) << lines.toStdString();
    }
    JobFiles::removeLeftovers(spool);
    EXPECT_EQ(stateFiles(), kept);
}

// A page that the service cannot open for want of descriptors is neither gone nor another file: the job is held
// with the system's error, and a run with descriptors to spare takes it.
TEST_F(JobFilesTest, PageThatCannotBeOpenedForWantOfDescriptorsIsNotAnotherFile)
{
    bool taken = false;
    bool told = false;
    for (int more = 0; more <= 24 && !taken; ++more) {
        SCOPED_TRACE(more);
        Job again = parsedAgain();
        log.mark();
        {
            DescriptorLimit limit(more);
            ASSERT_TRUE(limit.set());
            taken = again.files().take(again);
        }
        const QString lines = log.newLines().join(QLatin1Char('\n'));
        EXPECT_FALSE(lines.contains(QStringLiteral("is not the file the job read"))) << lines.toStdString();
        EXPECT_EQ(again.isHeld(), !taken) << lines.toStdString();
        for (const QString& page : {first, second})
            told = told
                || lines.contains(QStringLiteral("Image file: `%1' cannot be copied for the job. Holding job. Too many open files").arg(page));
        if (taken) {
            EXPECT_EQ(read(again, first), driverBytes);
            EXPECT_EQ(read(again, second), driverBytes);
        }
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(told);
}

// An ended job's emptied state is kept for the next job taken: the next job finds nothing in it, and runs, even
// where something was put into it meanwhile (there, an ended job's record), and the sweep leaves it alone.
TEST_F(JobFilesTest, NextJobTakesTheEndedJobsStateEmpty)
{
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted);
        const QString endedPath = writeJob(spool, QStringLiteral("ended%1").arg(planted), QDateTime::currentDateTime(), 1);
        Job ended;
        ASSERT_TRUE(ended.parse(QFileInfo(endedPath)));
        ASSERT_TRUE(ended.files().take(ended));
        const QString endedState = ended.files().statePath();
        const QString jobs = QFileInfo(endedState).path();
        const QByteArray endedRecord = contents(endedState + QStringLiteral("/record"));
        ASSERT_FALSE(endedRecord.isEmpty());
        ASSERT_TRUE(ended.files().enterPhase(ended, JobFiles::Phase::Done));
        ASSERT_TRUE(ended.removeFiles());
        EXPECT_FALSE(QFileInfo::exists(endedState));
        const QString spare = jobs + QStringLiteral("/.spare");
        ASSERT_TRUE(QFileInfo(spare).isDir());
        if (planted) {
            ASSERT_TRUE(writeFile(spare + QStringLiteral("/record"), endedRecord));
        }
        log.mark();
        JobFiles::removeLeftovers(spool);
        EXPECT_EQ(log.newLines(), QStringList());
        EXPECT_EQ(QFileInfo(spare + QStringLiteral("/record")).exists(), planted);

        const QString nextPath = writeJob(spool, QStringLiteral("next%1").arg(planted), QDateTime::currentDateTime(), 1);
        Job next;
        ASSERT_TRUE(next.parse(QFileInfo(nextPath)));
        EXPECT_TRUE(next.files().take(next));
        EXPECT_FALSE(next.isHeld());
        const QString nextState = next.files().statePath();
        EXPECT_EQ(QDir(nextState).entryList(QDir::Files | QDir::Hidden).size(), 2) << nextState.toStdString();
        EXPECT_NE(contents(nextState + QStringLiteral("/record")), endedRecord);
        EXPECT_EQ(read(next, next.imageFiles().at(0).filePath()), contents(next.imageFiles().at(0).filePath()));
        ASSERT_TRUE(next.files().enterPhase(next, JobFiles::Phase::Done));
        ASSERT_TRUE(next.removeFiles());
    }
}

// A killed rewrite's temporary file beside a page goes at the next start; a driver's own hidden temporary file
// of the same form stays.
TEST_F(JobFilesTest, OnlyTemporariesTheServiceMadeAreRemoved)
{
    ASSERT_TRUE(job.files().take(job));
    QString left;
    SpoolFile::setBetweenCheckAndAct([&left, this](const QString&) {
        for (const QString& name : spoolEntries()) {
            if (name.endsWith(QLatin1String(".tmp")))
                left = spool + QLatin1Char('/') + name;
        }
        // The process is killed here: its temporary file stays.
        QFile::copy(left, left + QStringLiteral(".kept"));
    });
    ASSERT_TRUE(rewrite(job, first, "edited"));
    SpoolFile::setBetweenCheckAndAct(nullptr);
    ASSERT_FALSE(left.isEmpty());
    ASSERT_TRUE(QFile::rename(left + QStringLiteral(".kept"), left));
    ASSERT_TRUE(writeFile(spool + QStringLiteral("/.job-2.png.1a2b3c.tmp"), "the driver's"));

    JobFiles::removeLeftovers(spool);

    EXPECT_FALSE(QFile::exists(left));
    EXPECT_EQ(contents(spool + QStringLiteral("/.job-2.png.1a2b3c.tmp")), QByteArray("the driver's"));
}

// A private state directory that others may use, or that is a link, is never used: the job is held.
struct UnfitStateCase {
    const char* name;
    std::function<bool(const QString& stateHome, const QString& elsewhere)> spoil;
    const char* reason;
};

void PrintTo(const UnfitStateCase& c, std::ostream* os) { *os << c.name; }

class UnfitStateTest : public JobFilesTest, public ::testing::WithParamInterface<UnfitStateCase> {};

TEST_P(UnfitStateTest, JobIsHeldAndNothingIsKept)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(GetParam().spoil(stateHome.path(), elsewhere.path()));
    log.mark();
    EXPECT_FALSE(job.files().take(job));
    EXPECT_TRUE(job.isHeld());
    EXPECT_EQ(log.newLines(), QStringList{QStringLiteral("[ERROR      ] : Unable to use private state directory: `%1'. Holding "
                                                         "job. %2")
                                              .arg(stateHome.path() + QStringLiteral("/orvello"),
                                                   QString::fromLatin1(GetParam().reason))});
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

// A record changed after it was written in a way that still reads (one digit of an inode in a placed line, of
// the parsed page's size): the next run of the job holds it with an ERROR naming the record, and takes nothing
// from it.
struct RecordChangeCase {
    const char* name;
    const char* line;
    int field;
};

void PrintTo(const RecordChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedRecordTest : public JobFilesTest, public ::testing::WithParamInterface<RecordChangeCase> {};

TEST_P(ChangedRecordTest, HoldsTheJob)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(rewrite(job, first, "turned"));
    QString record;
    for (const QString& file : stateFiles()) {
        if (file.endsWith(QLatin1String("/record")))
            record = file;
    }
    ASSERT_FALSE(record.isEmpty());
    QByteArray text = contents(record);
    const int line = int(text.indexOf(QByteArray("\n") + GetParam().line));
    ASSERT_GE(line, 0);
    // The first digit of the field (counted from the line's first word).
    int at = line + 1;
    for (int i = 0; i < GetParam().field; ++i)
        at = int(text.indexOf(' ', at)) + 1;
    text[at] = text.at(at) == '1' ? '2' : '1';
    ASSERT_TRUE(writeFile(record, text));

    log.mark();
    Job again = parsedAgain();
    EXPECT_FALSE(again.files().take(again));
    EXPECT_TRUE(again.isHeld());
    const QString lines = log.newLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR")) && lines.contains(record)) << lines.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedRecordTest,
                         ::testing::Values(RecordChangeCase{"inodeOfAPlacedFile", "placed 0 ", 3},
                                           RecordChangeCase{"sizeOfAParsedPage", "file 1 p ", 5}),
                         [](const ::testing::TestParamInfo<RecordChangeCase>& info) { return std::string(info.param.name); });

// The job file written over in place while the job runs (another job's bytes of the same length, its times put
// back as `cp -p' or `touch -r' put them): it is another job's now. Neither the clean-up nor the recovery of a
// temporary that a kill left removes it: it stays under its name with its new bytes.
struct OverwrittenJobFileCase {
    const char* name;
    // Moves the job file to the temporary name a killed removal noted (empty: no kill) before it is written over.
    bool killedAside;
};

void PrintTo(const OverwrittenJobFileCase& c, std::ostream* os) { *os << c.name; }

class OverwrittenJobFileTest : public JobFilesTest, public ::testing::WithParamInterface<OverwrittenJobFileCase> {};

TEST_P(OverwrittenJobFileTest, IsNotRemovedAsTheJobs)
{
    ASSERT_TRUE(job.files().take(job));
    QString written = jobPath;
    if (GetParam().killedAside) {
        // What a kill inside the removal leaves: the job file moved aside to a noted temporary name.
        written = spool + QStringLiteral("/.job.dxi.k1.tmp");
        QString temporaries;
        for (const QString& file : stateFiles()) {
            if (file.endsWith(QLatin1String("/record")))
                temporaries = QFileInfo(file).path() + QStringLiteral("/temporaries");
        }
        ASSERT_TRUE(writeFile(temporaries, ".job.dxi.k1.tmp\n"));
        ASSERT_TRUE(QFile::rename(jobPath, written));
    }
    const QByteArray other = QByteArray(contents(written)).replace("Color", "COLOR");
    ASSERT_NE(other, contents(written));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(written).constData(), &before), 0);
    ASSERT_TRUE(writeInPlace(written, other));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(written).constData(), times, 0), 0);

    if (GetParam().killedAside)
        JobFiles::removeLeftovers(spool);
    else
        job.removeFiles();

    EXPECT_EQ(contents(jobPath), other);
    EXPECT_FALSE(log.contains(QStringLiteral("Removed: `%1'.").arg(jobPath)));
}

INSTANTIATE_TEST_SUITE_P(Cases, OverwrittenJobFileTest,
                         ::testing::Values(OverwrittenJobFileCase{"atTheCleanUp", false},
                                           OverwrittenJobFileCase{"atTheRecoveryOfItsTemporary", true}),
                         [](const ::testing::TestParamInfo<OverwrittenJobFileCase>& info) {
                             return std::string(info.param.name);
                         });

// Kills that fall inside one step: each leaves what the next start can finish or undo. Killed in a child process
// of the test at the named point.
class KilledStepTest : public JobFilesTest {
protected:
    // Runs `step' in a child process killed where `kill' says so (given what the step tells the kill point).
    static bool runKilled(const std::function<void()>& step)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            step();
            ::_exit(3);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    QString jobStateDirectory() const
    {
        for (const QString& file : stateFiles()) {
            if (file.endsWith(QLatin1String("/record")))
                return QFileInfo(file).path();
        }
        return QString();
    }
};

// Killed after a rewrite made its new file beside the page and before it noted the file's inode: the next start
// removes that empty file, and the page keeps its bytes.
TEST_F(KilledStepTest, AtTheCreationOfARewritesFileThePageKeepsItsBytes)
{
    ASSERT_TRUE(job.files().take(job));
    const QString state = jobStateDirectory();
    ASSERT_FALSE(state.isEmpty());
    ASSERT_TRUE(runKilled([&] {
        FileIdentity placed;
        SpoolFile::placeOwn(
            spool, first, KnownFile::of(job.fileIdentity(first)),
            [](QIODevice& device) { return device.write("turned") == 6; },
            [&state](const QByteArray& name) {
                if (name.contains(QByteArray("\0made ", 6)))
                    ::_exit(0);
                QFile notes(state + QStringLiteral("/temporaries"));
                return notes.open(QIODevice::Append) && notes.write(name.toPercentEncoding() + '\n') > 0;
            },
            [](const FileIdentity&) { return true; }, &placed);
    }));
    const QStringList left = spoolEntries();
    ASSERT_TRUE(std::any_of(left.cbegin(), left.cend(), [](const QString& name) { return name.endsWith(QLatin1String(".tmp")); }));

    JobFiles::removeLeftovers(spool);

    EXPECT_EQ(contents(first), driverBytes);
    for (const QString& name : spoolEntries())
        EXPECT_FALSE(name.endsWith(QLatin1String(".tmp")) || name.endsWith(QLatin1String(".kept"))) << name.toStdString();
}

// Killed at each removal of a file of an ended job's state: the record goes last, so the next start never finds
// kept files without their record.
TEST_F(KilledStepTest, InsideTheRemovalOfTheStateTheRecordStaysToTheLast)
{
    for (int kill = 1; kill <= 4; ++kill) {
        SCOPED_TRACE(kill);
        const QString name = QStringLiteral("killed%1").arg(kill);
        const QString path = writeJob(spool, name, QDateTime::currentDateTime(), 2);
        Job killed;
        ASSERT_TRUE(killed.parse(QFileInfo(path)));
        ASSERT_TRUE(killed.files().take(killed));
        ASSERT_TRUE(killed.files().enterPhase(killed, JobFiles::Phase::Done));
        ASSERT_TRUE(runKilled([&] {
            int removals = 0;
            PrivateState::setBeforeRemoving([&removals, kill](const QByteArray&) {
                if (++removals == kill)
                    ::_exit(0);
            });
            killed.removeFiles();
        }));
        log.mark();
        JobFiles::removeLeftovers(spool);
        EXPECT_FALSE(log.newLines().join(QLatin1Char('\n')).contains(QStringLiteral("have no record")))
            << log.newLines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(stateFiles(), QStringList());
}

// An ended job's files back in the spare directory (a power failure on a file system without a journal, or a
// hand): killed at each removal of them while the next job is taken, the directory under the next job's key
// never holds any of them, and the next run of that job runs it as new.
TEST_F(KilledStepTest, SpareThatHoldsFilesIsNeverGivenAJobsKey)
{
    ASSERT_TRUE(job.files().take(job));
    const QString ended = jobStateDirectory();
    const QString spare = QFileInfo(ended).path() + QStringLiteral("/.spare");
    QMap<QString, QByteArray> left;
    for (const QFileInfo& file : QDir(ended).entryInfoList(QDir::Files))
        left.insert(file.fileName(), contents(file.filePath()));
    ASSERT_EQ(left.size(), 3);
    ASSERT_TRUE(job.files().enterPhase(job, JobFiles::Phase::Done));
    ASSERT_TRUE(job.removeFiles());
    ASSERT_TRUE(QFileInfo(spare).isDir());

    for (int kill = 1; kill <= int(left.size()); ++kill) {
        SCOPED_TRACE(kill);
        for (auto it = left.cbegin(); it != left.cend(); ++it)
            ASSERT_TRUE(QDir().mkpath(spare) && writeFile(spare + QLatin1Char('/') + it.key(), it.value()));
        const QString path = writeJob(spool, QStringLiteral("next%1").arg(kill), QDateTime::currentDateTime(), 2);
        Job next;
        ASSERT_TRUE(next.parse(QFileInfo(path)));
        ASSERT_TRUE(runKilled([&] {
            int removals = 0;
            PrivateState::setBeforeRemoving([&removals, kill](const QByteArray&) {
                if (++removals == kill)
                    ::_exit(0);
            });
            next.files().take(next);
        }));
        const QString keyed = QFileInfo(ended).path() + QLatin1Char('/') + next.jobKey();
        for (auto it = left.cbegin(); it != left.cend(); ++it)
            EXPECT_FALSE(QFile::exists(keyed + QLatin1Char('/') + it.key())) << it.key().toStdString();

        Job again;
        ASSERT_TRUE(again.parse(QFileInfo(path)));
        log.mark();
        EXPECT_TRUE(again.files().take(again)) << log.newLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(again.isHeld());
        EXPECT_EQ(read(again, again.imageFiles().at(0).filePath()), contents(again.imageFiles().at(0).filePath()));
        ASSERT_TRUE(again.files().enterPhase(again, JobFiles::Phase::Done));
        ASSERT_TRUE(again.removeFiles());
    }
}

// Killed inside the clean-up after a page was removed and before the job file, and the record lost since (a
// power failure): the job is held with an ERROR naming the record, not taken for a corrupted job file.
TEST_F(KilledStepTest, CleanUpCutShortAndRecordLostHoldsTheJobNamingTheRecord)
{
    ASSERT_TRUE(job.files().take(job));
    const QString record = jobStateDirectory() + QStringLiteral("/record");
    ASSERT_TRUE(QFile::remove(first));
    ASSERT_TRUE(QFile::remove(record));

    log.mark();
    Job again;
    const bool parsed = again.parse(QFileInfo(jobPath));
    EXPECT_TRUE(parsed && !again.files().take(again));
    EXPECT_TRUE(log.contains(QStringLiteral("Job file: `%1' has files kept for it but no record: `%2'. Holding job.")
                                 .arg(jobPath, record)));
    EXPECT_FALSE(log.contains(QStringLiteral("Job file is corrupted")));
}

// A copy cut short in the job's state (a power failure): the ERROR names the copy, not the spool's page.
TEST_F(KilledStepTest, CopyCutShortIsNamedInTheError)
{
    ASSERT_TRUE(job.files().take(job));
    const QStringList copies = QDir(jobStateDirectory()).entryList({QStringLiteral("*.copy")}, QDir::Files);
    ASSERT_EQ(copies.size(), 2);
    for (const QString& copy : copies)
        ASSERT_TRUE(QFile::resize(jobStateDirectory() + QLatin1Char('/') + copy, 3));

    EXPECT_EQ(read(job, first), QByteArray("<none>"));
    EXPECT_TRUE(job.isHeld());
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be read from the job's own copy: `%2/")
                                 .arg(first, jobStateDirectory())));
}

// A job whose workflow ended, run again only to finish its clean-up: a page its clean-up removed is not said to
// be read from its copy.
TEST_F(KilledStepTest, RunThatOnlyFinishesTheCleanUpReadsNoCopy)
{
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(job.files().enterPhase(job, JobFiles::Phase::Done));
    ASSERT_TRUE(QFile::remove(first));

    Job again = parsedAgain();
    ASSERT_TRUE(again.files().take(again));
    EXPECT_EQ(again.files().phase(), JobFiles::Phase::Done);
    EXPECT_FALSE(log.contains(QStringLiteral("The job reads its own copy.")));
    EXPECT_TRUE(log.contains(QStringLiteral("File: `%1' is gone from the spool directory. The job has ended; only its "
                                            "clean-up is finished.").arg(first)));
}

} // namespace
