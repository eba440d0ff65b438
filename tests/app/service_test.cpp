/*
 * Starts the service as a process of its own and checks its exit code, its standard error and its
 * log lines, which are compared word for word, trailing space and nesting indentation included.
 * The groups cover start-up failures from the configuration, the environment and the log
 * directory; a second instance that shares a working or spool directory; a spool directory
 * replaced at its path while the service runs; and jobs dropped into the spool that are run,
 * expired, kept, held, offered again, branched or suspended. Each parameterised suite pairs a case
 * struct with a PrintTo overload, and most also pass a name generator, so every case shows under
 * its own name.
 */
#include "app/appfixture.h"
#include "common/smallfilesystem.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- Start-up failures of the service itself ------------------------------------------------------------

struct StartCase {
    const char* name;
    const char* config;          // nullptr: no configuration file
    const char* lines;           // the lines from "Parsing configuration file" on, '\n' after each
};

// Found by gtest through argument-dependent lookup in this namespace, so a failing case prints its
// name instead of the struct's raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUpTest : public ::testing::TestWithParam<StartCase> {};

// Every case must end the process with exit code 1. The log is compared from the line after the
// INFO line that opens configuration parsing to its very end, so an extra, missing or reordered
// line fails the case.
TEST_P(StartUpTest, ConfigurationFailureEndsWithExitCodeOne)
{
    const StartCase& c = GetParam();
    OrvelloProcess service;
    if (c.config != nullptr) {
        ASSERT_TRUE(service.writeConfig(c.config));
    }
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1);

    const QStringList lines = service.logLines();
    // indexOf gives -1 when the opening line is absent; the assertion after it stops the test
    // before mid(0) would compare the whole log.
    const int first = int(lines.indexOf(QStringLiteral("[INFO       ] : Parsing configuration file: `config/config.xml'. ")));
    ASSERT_GE(first, 0) << lines.join(QLatin1Char('\n')).toStdString();
    const QStringList expected = splitLines(c.lines);
    EXPECT_EQ(lines.mid(first + 1), expected);
}

// The lines an empty `<General/>` element produces, with the defaults it reports. Adjacent string
// literals join, so a case can prefix them to its own lines.
#define GENERAL_LINES                                                                                          \
    "[INFO       ] :   Parsing `General' section. \n"                                                         \
    "[INFO       ] :     Setting suspension time to 15 minutes \n"                                            \
    "[INFO       ] :     Setting validity period to 5 days. \n"                                               \
    "[INFO       ] :     Setting verbosity level to 4. \n"                                                    \
    "[INFO       ] :     Setting checking interval to 1 seconds. \n"                                          \
    "[SUCCESS    ] :   Parsing `General' section finished. \n"

// The sections are taken by position: General first, ActionsList second, Workflow third. So
// ActionsList before General reports no General, and a comment standing where ActionsList belongs
// does not count as one. Column numbers point at the last character of the element concerned: in
// unknownAction, 15 + 10 + 13 characters of tags come before `<print name="p"/>`, which ends at
// column 55; in emptyWorkflow `<Workflow/>` ends at column 50. The FATAL ERROR line is indented
// when the failure comes from inside a section's own parsing.
INSTANTIATE_TEST_SUITE_P(
    Configurations, StartUpTest,
    ::testing::Values(
        StartCase{"noFile", nullptr,
                  "[ERROR      ] :   Unable to open file: `config/config.xml'. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"notWellFormed", "<OrvelloConfig>\n  <General>\n</OrvelloConfig>",
                  "[ERROR      ] :   Opening and ending tag mismatch. Line: 3, column: 16\n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"otherRoot", "<Config><General/><ActionsList/><Workflow/></Config>",
                  "[ERROR      ] :   Unable to find root element `OrvelloConfig'. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"generalNotFirst", "<OrvelloConfig><ActionsList/><General/><Workflow/></OrvelloConfig>",
                  "[ERROR      ] :   No `General' element found. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"actionsListNotSecond", "<OrvelloConfig><General/><!-- c --><Workflow/></OrvelloConfig>",
                  GENERAL_LINES
                  "[ERROR      ] :   No `ActionsList' element found. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"unknownAction", "<OrvelloConfig><General/><ActionsList><print name=\"p\"/></ActionsList></OrvelloConfig>",
                  GENERAL_LINES
                  "[INFO       ] :   Parsing `ActionsList' section. \n"
                  "[ERROR      ] :     Unkown action: `print'. Line: 1, column: 55\n"
                  "[FATAL ERROR] :   Parsing configuration file failed. \n"},
        StartCase{"workflowNotThird", "<OrvelloConfig><General/><ActionsList/><Flow/></OrvelloConfig>",
                  GENERAL_LINES
                  "[INFO       ] :   Parsing `ActionsList' section. \n"
                  "[SUCCESS    ] :   Parsing `ActionsList' section finished. \n"
                  "[ERROR      ] :   No `Workflow' element found. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"},
        StartCase{"emptyWorkflow", "<OrvelloConfig><General/><ActionsList/><Workflow/></OrvelloConfig>",
                  GENERAL_LINES
                  "[INFO       ] :   Parsing `ActionsList' section. \n"
                  "[SUCCESS    ] :   Parsing `ActionsList' section finished. \n"
                  "[INFO       ] :   Parsing `Workflow' section. \n"
                  "[INFO       ] :     Parsing workflow list. \n"
                  "[ERROR      ] :       Empty element. Line: 1, column: 50\n"
                  "[ERROR      ] :     Parsing workflow list failed. \n"
                  "[FATAL ERROR] :   Parsing configuration file failed. \n"},
        StartCase{"noAction", "<OrvelloConfig><General/><ActionsList/><Workflow><Discard/></Workflow></OrvelloConfig>",
                  GENERAL_LINES
                  "[INFO       ] :   Parsing `ActionsList' section. \n"
                  "[SUCCESS    ] :   Parsing `ActionsList' section finished. \n"
                  "[INFO       ] :   Parsing `Workflow' section. \n"
                  "[INFO       ] :     Parsing workflow list. \n"
                  "[INFO       ] :       `Discard' element found. \n"
                  "[INFO       ] :       Parsing `Discard' workflow node. \n"
                  "[SUCCESS    ] :     Parsing workflow list finished. \n"
                  "[SUCCESS    ] :   Parsing `Workflow' section finished. \n"
                  "[ERROR      ] :   You must specify at least one valid action. \n"
                  "[FATAL ERROR] : Parsing configuration file failed. \n"}));

// Without the CommonProgramFiles variable the service stops before the configuration: the failure
// is its last log line and no line about parsing the configuration file appears.
TEST(StartUpEnvironmentTest, WithoutCommonProgramFilesNoConfigurationIsRead)
{
    OrvelloProcess service;
    service.unsetEnvironment("CommonProgramFiles");
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1);
    const QStringList lines = service.logLines();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Failed to get Common Program Files directory location. "));
    EXPECT_EQ(service.countLines(QStringLiteral("Parsing configuration file")), 0);
}

TEST(StartUpEnvironmentTest, WithoutSpoolDirectoryNoConfigurationIsRead)
{
    OrvelloProcess service;
    // The spool directory is removed before the start, so setting it fails and the configuration
    // is never read.
    ASSERT_TRUE(QDir(service.spoolDirectory()).removeRecursively());
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1);
    const QStringList lines = service.logLines();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Failed to set spooler directory: `%1'. ").arg(service.spoolDirectory()));
    EXPECT_EQ(service.countLines(QStringLiteral("Parsing configuration file")), 0);
}

// A configuration the service itself runs with: one action, which the workflow performs.
const QByteArray oneAction = "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>";
// minimalConfig is a whole file for services given only writeConfig; the fixture's start() takes
// the workflow and the actions list as separate parts.
const QByteArray setWorkflow = "<Workflow><Perform action=\"Set\"/></Workflow>";
const QByteArray minimalConfig = "<OrvelloConfig><General/>" + oneAction + setWorkflow + "</OrvelloConfig>";

// Start-up failures before the log file exists can only be told on standard error.
struct LogFailureCase {
    const char* name;
    const char* fileInTheWay;   // a file where a directory of the log belongs, relative to the working directory;
                                // nullptr: the log directory is a small file system (root only) mounted with
    const char* mountOptions;   // these options,
    bool full;                  // and filled up before the start
    const char* error;          // the ERROR line on standard error without its time stamp; %1: the log directory
};

void PrintTo(const LogFailureCase& c, std::ostream* os) { *os << c.name; }

class LogFailureTest : public ::testing::TestWithParam<LogFailureCase> {};

// A case either puts a plain file where a log directory belongs, or mounts a small file system at
// the log directory, which needs root; without it the case is skipped rather than failed.
TEST_P(LogFailureTest, ReasonGoesToStandardError)
{
    const LogFailureCase& c = GetParam();
    OrvelloProcess service;
    // Canonical, because the expected error names the log directory as the service resolves it and
    // %1 is replaced with this path.
    const QString log = QDir(service.workDirectory()).canonicalPath() + QStringLiteral("/log");
    std::unique_ptr<SmallFileSystem> readOnly;
    if (c.fileInTheWay != nullptr) {
        ASSERT_TRUE(writeFile(service.workDirectory() + QLatin1Char('/') + QLatin1String(c.fileInTheWay), "x"));
    } else {
        // Held in readOnly for the rest of the test, so the mount outlives the service's run.
        readOnly = std::make_unique<SmallFileSystem>(log, c.mountOptions);
        if (!readOnly->mounted())
            GTEST_SKIP() << "needs root to mount a file system";
        if (c.full) {
            ASSERT_TRUE(SmallFileSystem::fill(log + QStringLiteral("/filler")));
        }
    }
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.waitForExit(), 1);
    // Empty pieces are dropped, so a trailing newline does not make the last element empty; the
    // last line on standard error must be the ERROR line once its time stamp is stripped.
    const QStringList output = QString::fromUtf8(service.output()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(output.isEmpty());
    EXPECT_EQ(stripTimeStamp(output.last()), QString::fromUtf8(c.error).arg(log));
}

// Each case stops the service at a different step: the log directory cannot be made, its "old"
// subdirectory cannot be entered, the directory cannot be locked on a read-only mount, or nothing
// can be written to a full one.
INSTANTIATE_TEST_SUITE_P(
    LogDirectories, LogFailureTest,
    ::testing::Values(
        LogFailureCase{"logIsAFile", "log", nullptr, false, "[ERROR      ] : Unable to create log directory: `%1'. File exists"},
        LogFailureCase{"archiveIsAFile", "log/old", nullptr, false,
                       "[ERROR      ] : Unable to enter log directory: `%1/old'. Not a directory"},
        LogFailureCase{"readOnlyDirectory", nullptr, "ro,size=64k", false,
                       "[ERROR      ] : Unable to lock log directory: `%1'. Read-only file system"},
        LogFailureCase{"fullDirectory", nullptr, "size=64k", true,
                       "[ERROR      ] : Unable to write to log directory: `%1'. No space left on device"}),
    [](const ::testing::TestParamInfo<LogFailureCase>& info) { return std::string(info.param.name); });

// The service has no window: another platform named in the environment does not stop it.
TEST(PlatformTest, RunsOffscreenWhateverTheEnvironmentNames)
{
    // A Qt application that honoured xcb with neither display variable set could not reach a
    // display server; reaching the end of configuration parsing shows the service starts without
    // one.
    OrvelloProcess service;
    service.setEnvironment("QT_QPA_PLATFORM", "xcb");
    service.unsetEnvironment("DISPLAY");
    service.unsetEnvironment("WAYLAND_DISPLAY");
    ASSERT_TRUE(service.writeConfig(minimalConfig));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.waitForLine(QStringLiteral("Parsing configuration file finished.")))
        << service.output().toStdString();
}

// --- One instance per working directory and per spool directory -----------------------------------------

// Every file below a directory with its contents.
QMap<QString, QByteArray> filesBelow(const QString& directory)
{
    // Keyed by path, with hidden files included; a file that cannot be opened maps to an empty
    // array, so the map still shows that it exists.
    QMap<QString, QByteArray> files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        files.insert(file.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return files;
}

struct SecondInstanceCase {
    const char* name;
    bool sameWorkDirectory;     // otherwise: the same spool directory, a working directory of its own
    const char* error;          // %1: the shared directory
};

void PrintTo(const SecondInstanceCase& c, std::ostream* os) { *os << c.name; }

class SecondInstanceTest : public ServiceProcessTest, public ::testing::WithParamInterface<SecondInstanceCase> {};

// The fixture's instance starts first and holds its directories. A snapshot of its log files is
// taken before the second instance starts, so any write the second makes into them shows as a
// difference.
TEST_P(SecondInstanceTest, StopsAtStartAndLeavesTheFirstAlone)
{
    const SecondInstanceCase& c = GetParam();
    ASSERT_TRUE(start(setWorkflow, oneAction));
    const QString firstLog = service.workDirectory() + QStringLiteral("/log");
    const QMap<QString, QByteArray> before = filesBelow(firstLog);

    OrvelloProcess second;
    QString shared;
    // Sharing the working directory means sharing the log directory, so the second cannot lock it
    // and its reason goes to standard error. Otherwise it gets a working directory of its own, but
    // the same CommonProgramFiles and XDG_STATE_HOME lead it to the first's spool directory, and
    // the refusal becomes the last line of its own log.
    if (c.sameWorkDirectory) {
        second.setWorkDirectory(service.workDirectory());
        shared = QDir(firstLog).canonicalPath();
    } else {
        second.setEnvironment("CommonProgramFiles", service.commonProgramFiles().toLocal8Bit());
        second.setEnvironment("XDG_STATE_HOME", service.stateHome().toLocal8Bit());
        ASSERT_TRUE(second.writeConfig(minimalConfig));
        shared = spool();
    }
    ASSERT_TRUE(second.start());
    // The second instance must exit with code 1 within 10000 ms instead of running beside the
    // first.
    ASSERT_EQ(second.waitForExit(10000), 1);
    const QString error = QString::fromLatin1(c.error).arg(shared);
    if (c.sameWorkDirectory)
        EXPECT_TRUE(QString::fromUtf8(second.output()).contains(error)) << second.output().toStdString();
    else
        EXPECT_EQ(second.logLines().last(), error);
    // Byte for byte the same: the refused instance wrote nothing into the first's log.
    EXPECT_EQ(filesBelow(firstLog), before);

    // The first instance goes on with its work.
    writeJob(spool(), QStringLiteral("job"), QDateTime::currentDateTime());
    // The first instance still takes a job dropped after the refusal.
    EXPECT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
}

INSTANTIATE_TEST_SUITE_P(
    Shared, SecondInstanceTest,
    ::testing::Values(
        SecondInstanceCase{"sameWorkDirectory", true,
                           "[ERROR      ] : Unable to lock log directory: `%1'. Another instance is using it."},
        SecondInstanceCase{"sameSpoolDirectory", false,
                           "[ERROR      ] : Unable to lock spool directory: `%1'. Another instance is using it."}),
    [](const ::testing::TestParamInfo<SecondInstanceCase>& info) { return std::string(info.param.name); });

// --- The spool directory made again while the service runs ----------------------------------------------

// The lock file of a spool directory in the private state, named after the directory's device and inode.
QString spoolLockFile(const QString& stateHome, const QString& spool)
{
    // Gives an empty string when the spool directory cannot be stat'ed. Because the name comes
    // from the device and inode numbers, a directory made again at the same path gets another lock
    // file: device 2049 and inode 131 give "<stateHome>/orvello/2049-131.lock".
    struct stat status {};
    if (::stat(QFile::encodeName(spool).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1/orvello/%2-%3.lock").arg(stateHome).arg(quint64(status.st_dev)).arg(quint64(status.st_ino));
}

// True when no process holds the lock on the file.
bool lockIsFree(const QString& lockFile)
{
    // A lock file that cannot be opened counts as not free, so a missing lock is checked with
    // QFile::exists instead. When the non-blocking flock succeeds, closing the descriptor releases
    // it at once, so the probe leaves no lock behind; a lock that another process holds makes
    // flock fail here.
    const int fd = ::open(QFile::encodeName(lockFile).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Puts a symbolic link to `target' in the place of the directory `path' in one step, so that no check of the
// service finds nothing there in between; the directory moves to "<path>.link".
bool swapForLink(const QString& path, const QString& target)
{
    // The link is made beside the path first, then RENAME_EXCHANGE swaps the two names, so the
    // path always names something. Gives false if either step fails; a link made before a failed
    // exchange stays at "<path>.link".
    const QString link = path + QStringLiteral(".link");
    return QFile::link(target, link)
        && ::renameat2(AT_FDCWD, QFile::encodeName(link).constData(), AT_FDCWD, QFile::encodeName(path).constData(),
                       RENAME_EXCHANGE)
        == 0;
}

struct DisplacedSpoolCase {
    const char* name;
    // Puts something else at the spool directory's path; `decoy' is a directory named "Queue" holding a job.
    std::function<bool(const QString& queue, const QString& decoy)> displace;
};

void PrintTo(const DisplacedSpoolCase& c, std::ostream* os) { *os << c.name; }

class DisplacedSpoolTest : public ServiceProcessTest, public ::testing::WithParamInterface<DisplacedSpoolCase> {};

// Whatever stood at the spool directory's path meanwhile (nothing, or a directory reached through a link,
// which is never taken), a directory made again there is taken under a lock of its own, and its jobs run.
TEST_P(DisplacedSpoolTest, DirectoryMadeAgainAtThePathIsTaken)
{
    // The running service must hold the lock of the spool directory it started with.
    ASSERT_TRUE(start(setWorkflow, oneAction));
    const QString queue = spool();
    const QString oldLock = spoolLockFile(service.stateHome(), queue);
    ASSERT_FALSE(lockIsFree(oldLock));
    QTemporaryDir decoyRoot;
    // The decoy lies outside the service's directories and holds a job that must never run: if it
    // ran, the service would have followed a link.
    const QString decoy = QDir(decoyRoot.path()).canonicalPath() + QStringLiteral("/Queue");
    ASSERT_TRUE(QDir().mkdir(decoy));
    ASSERT_FALSE(writeJob(decoy, QStringLiteral("decoy"), QDateTime::currentDateTime()).isEmpty());

    ASSERT_TRUE(GetParam().displace(queue, decoy));
    const QString displaced =
        QStringLiteral("[ERROR      ] : Spool directory: `%1' no longer names the directory the service started with. ").arg(queue);
    // The service must notice that the path no longer names its directory before a real directory
    // is put back.
    ASSERT_TRUE(service.waitForLine(displaced));

    // A real directory made again at the path, on a path without links.
    const QString parent = QFileInfo(queue).path();
    // In linkOnTheWay the spool's parent is now a link. Removing a symbolic link removes only the
    // link, and the parent is then made again as a real directory; the original parent stays at
    // "<parent>.link".
    if (QFileInfo(parent).isSymLink()) {
        ASSERT_TRUE(QFile::remove(parent));
        ASSERT_TRUE(QDir().mkdir(parent));
    }
    if (QFileInfo(queue).isSymLink()) {
        ASSERT_TRUE(QFile::remove(queue));
    }
    ASSERT_TRUE(QDir().mkdir(queue));
    const QString job = writeJob(queue, QStringLiteral("again"), QDateTime::currentDateTime());
    // The new job's removal shows it was found, run and cleaned up in the directory made again.
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Removed: `%1'.").arg(job)))
        << service.logLines().join(QLatin1Char('\n')).toStdString();

    const QStringList lines = service.logLines();
    const QString taken = QStringLiteral("[INFO       ] : Spool directory: `%1' names a new directory. Taking it. ").arg(queue);
    // The new directory is taken exactly once and before its job is found; the displaced error is
    // logged once rather than on every check; the decoy is never named and its job file stays
    // where it was written.
    EXPECT_EQ(lines.count(taken), 1);
    EXPECT_LT(lines.indexOf(taken), lines.indexOf(QStringLiteral("[INFO       ] : New job file found: `%1'. ").arg(job)));
    EXPECT_EQ(lines.count(displaced), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("decoy")), 0);
    EXPECT_TRUE(QFile::exists(decoy + QStringLiteral("/decoy.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("again.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("again-1.png")));

    // The old directory's lock is released and goes with what was kept for that directory; the new one's is held.
    EXPECT_FALSE(QFile::exists(oldLock));
    EXPECT_FALSE(lockIsFree(spoolLockFile(service.stateHome(), queue)));
}

INSTANTIATE_TEST_SUITE_P(
    Displaced, DisplacedSpoolTest,
    ::testing::Values(DisplacedSpoolCase{"removed", [](const QString& queue,
                                                       const QString&) { return QDir(queue).removeRecursively(); }},
                      DisplacedSpoolCase{"linkToADirectory",
                                         [](const QString& queue, const QString& decoy) { return swapForLink(queue, decoy); }},
                      DisplacedSpoolCase{"linkOnTheWay",
                                         [](const QString& queue, const QString& decoy) {
                                             // Swaps the spool's parent for a link to the decoy's
                                             // parent, so the spool path now passes through a link
                                             // before it ends.
                                             return swapForLink(QFileInfo(queue).path(), QFileInfo(decoy).path());
                                         }}),
    [](const ::testing::TestParamInfo<DisplacedSpoolCase>& info) { return std::string(info.param.name); });

// --- Jobs through the running service -------------------------------------------------------------------

// The service with the test actions "Pass" and "Fail".
class RunningServiceTest : public ServiceProcessTest {
protected:
    // Runs the test build of the service, which adds the "Pass" and "Fail" actions.
    RunningServiceTest() : ServiceProcessTest(QStringLiteral(ORVELLO_TOOL_testorvello)) {}
};

// A job already present at start is run and removed; one dropped later is found by the service's
// checks. Its log must show, in order, the job found, then processed on the next line, then the
// end of the workflow and the removal of its files.
TEST_F(RunningServiceTest, JobsPresentAtStartAndDroppedLaterAreRunAndRemoved)
{
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_FALSE(writeJob(spool(), QStringLiteral("early"), now).isEmpty());
    ASSERT_TRUE(start());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
    EXPECT_FALSE(exists(QStringLiteral("early.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("early-1.png")));

    const QString path = writeJob(spool(), QStringLiteral("later"), now, 2);
    // The second argument waits for the second "Job processing finished." line, the one of the
    // later job.
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished."), 2));
    EXPECT_FALSE(exists(QStringLiteral("later.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("later-2.png")));

    const QStringList lines = service.logLines();
    const int found = int(lines.indexOf(QStringLiteral("[INFO       ] : New job file found: `%1'. ").arg(path)));
    ASSERT_GE(found, 0);
    EXPECT_EQ(lines.at(found + 1), QStringLiteral("[INFO       ] : Processing job defined in file: `%1'. ").arg(path));
    // Searched from the found line on, so the earlier job's lines cannot match; the ten lines
    // before the end must hold the workflow's end, the removal step and the removal of the job
    // file.
    const int end = int(lines.indexOf(QStringLiteral("[INFO       ] : Job processing finished. "), found));
    ASSERT_GT(end, found);
    const QStringList tail = lines.mid(end - 10, 10);
    EXPECT_TRUE(tail.contains(QStringLiteral("[INFO       ] :   Executing workflow list finished. ")));
    EXPECT_TRUE(tail.contains(QStringLiteral("[INFO       ] :   Removing job files. ")));
    EXPECT_TRUE(tail.contains(QStringLiteral("[INFO       ] :     Removed: `%1'. ").arg(path)));
}

TEST_F(RunningServiceTest, ExpiredJobIsRemovedWithoutRunning)
{
    ASSERT_TRUE(start());
    // Six days old is past the validity period of 5 days that an empty General sets, so the job is
    // removed without the workflow running.
    const QString path = writeJob(spool(), QStringLiteral("old"), QDateTime::currentDateTime().addDays(-6));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
    EXPECT_EQ(service.countLines(QStringLiteral("Job `%1' has expired.").arg(path)), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Executing workflow list.")), 0);
    EXPECT_FALSE(exists(QStringLiteral("old.dxi")));
}

TEST_F(RunningServiceTest, JobWithoutDateKeepsItsFilesAndIsNotOfferedAgain)
{
    ASSERT_TRUE(start());
    // An invalid QDate gives a job without a valid date: its files are kept, and after a later job
    // is processed it has still been found only once.
    const QString path = writeJob(spool(), QStringLiteral("undated"), QDate(), QTime(8, 0));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
    EXPECT_EQ(service.countLines(QStringLiteral("[ERROR      ] :   Job `%1' has no valid date. Keeping its files.").arg(path)), 1);
    EXPECT_TRUE(exists(QStringLiteral("undated.dxi")));
    EXPECT_TRUE(exists(QStringLiteral("undated-1.png")));

    // A later job is processed; the kept one is not found again meanwhile.
    writeJob(spool(), QStringLiteral("next"), QDateTime::currentDateTime());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished."), 2));
    EXPECT_EQ(service.countLines(QStringLiteral("New job file found: `%1'.").arg(path)), 1);
}

TEST_F(RunningServiceTest, HeldJobKeepsItsFilesAndIsNotOfferedAgain)
{
    // "Fail" holds the job, so "Pass" after it never runs and the job's files stay; a later job
    // runs, and the held one is not found again.
    ASSERT_TRUE(start("<Workflow><Perform action=\"Fail\"/><Perform action=\"Pass\"/></Workflow>"));
    const QString path = writeJob(spool(), QStringLiteral("held"), QDateTime::currentDateTime());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
    EXPECT_EQ(service.countLines(QStringLiteral("Test action failed.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Job is holded. Terminating processing.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Test action passed.")), 0);
    EXPECT_TRUE(exists(QStringLiteral("held.dxi")));
    EXPECT_TRUE(exists(QStringLiteral("held-1.png")));

    writeJob(spool(), QStringLiteral("next"), QDateTime::currentDateTime());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished."), 2));
    EXPECT_EQ(service.countLines(QStringLiteral("New job file found: `%1'.").arg(path)), 1);
    EXPECT_TRUE(exists(QStringLiteral("held.dxi")));
}

TEST_F(RunningServiceTest, JobFileThatFailedIsOfferedAgainOnceItChanged)
{
    ASSERT_TRUE(start());
    // A driver writing the job file in place: it stands empty long enough to be taken, and fails.
    const QString path = spool() + QStringLiteral("/inplace.dxi");
    // An empty job file is taken while the driver would still be writing it; parsing fails at the
    // resolution, which is read from an empty string.
    ASSERT_TRUE(writeFile(path, ""));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Failed to parse resolution from the string: `'.")));

    // Then it is complete: changed, it is offered again and the job runs.
    const QString page = spool() + QStringLiteral("/inplace-1.png");
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::white);
    ASSERT_TRUE(image.save(page));
    // The complete job file: a document name, the date as MM-dd-yyyy and the time as hh-mm-ss, the
    // fixed fields with "600 x 600" as resolution, then the page's path, each line ending in '\n'.
    // Writing it changes the failed file, so the service offers it a second time.
    const QByteArray text = "inplace.pdf\n" + QDate::currentDate().toString(QStringLiteral("MM-dd-yyyy")).toLatin1()
                            + "\n" + QTime::currentTime().toString(QStringLiteral("hh-mm-ss")).toLatin1()
                            + "\nprinthost\n\\\\client\nprintuser\nclientuser\nA4\n600 x 600\nColor\n"
                            + page.toUtf8() + "\n";
    ASSERT_TRUE(writeFile(path, text));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Removed: `%1'.").arg(path)));
    EXPECT_EQ(service.countLines(QStringLiteral("New job file found: `%1'.").arg(path)), 2);
    EXPECT_FALSE(exists(QStringLiteral("inplace-1.png")));
}

TEST_F(RunningServiceTest, BranchesRunOrDiscardJobsByTheirClientHost)
{
    // Jobs from host "ward" take the Case branch and run Pass. Every other host takes Default,
    // where Discard ends the job before its Pass, yet the files of both jobs are removed.
    ASSERT_TRUE(start("<Workflow><Switch field=\"CLIENT_HOST_NAME\"><Case value=\"ward\"><Perform action=\"Pass\"/>"
                      "</Case><Default><Discard/><Perform action=\"Pass\"/></Default></Switch></Workflow>"));
    const QDate today = QDate::currentDate();
    writeJob(spool(), QStringLiteral("a"), today, QTime::currentTime(), 1, "ward");
    writeJob(spool(), QStringLiteral("b"), today, QTime::currentTime(), 1, "elsewhere");
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished."), 2));
    EXPECT_EQ(service.countLines(QStringLiteral("Executing `Case' statements matching `ward' value.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Executing `Deafult' statements.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("[INFO       ] :   Job is discarded. Terminating processing. ")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Removing job files.")), 2);
    EXPECT_FALSE(exists(QStringLiteral("a.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("b.dxi")));
}

// Runs about a minute: the suspension time is counted in whole minutes.
TEST_F(RunningServiceTest, SuspendedJobResumesAtItsActionAfterTheSuspensionTime)
{
    // The first run suspends the job before any Pass, and its job file stays until the resumption.
    // Resuming waits up to 120000 ms.
    ASSERT_TRUE(start("<Workflow><Suspend resumeAction=\"Pass\"/><Perform action=\"Pass\"/></Workflow>"));
    const QString path = writeJob(spool(), QStringLiteral("later"), QDateTime::currentDateTime());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")));
    EXPECT_EQ(service.countLines(QStringLiteral("[INFO       ] :   Suspending job. ")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Test action passed.")), 0);
    EXPECT_TRUE(exists(QStringLiteral("later.dxi")));

    ASSERT_TRUE(service.waitForLine(QStringLiteral("[INFO       ] : Resuming job: `%1'. ").arg(path), 1, 120000));
    // The job file is the last one removed.
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Removed: `%1'.").arg(path)));
    const QStringList lines = service.logLines();
    // The resumed run starts from the top of the workflow: the Suspend node refuses to suspend a
    // resumed job and warns, Perform resumes the job at "Pass", and only the prefix of the
    // expected lines is compared, since removal lines follow.
    const QStringList resumed = lines.mid(int(lines.indexOf(QStringLiteral("[INFO       ] : Resuming job: `%1'. ").arg(path))));
    const QStringList expected{
        QStringLiteral("[INFO       ] : Resuming job: `%1'. ").arg(path),
        QStringLiteral("[INFO       ] : Executing workflow list. "),
        QStringLiteral("[INFO       ] :   Suspending job. "),
        QStringLiteral("[WARNING    ] :   Resumed job is considered no to be suspendable by `Suspend' node. "),
        QStringLiteral("[INFO       ] :   Performing action: `Pass'. "),
        QStringLiteral("[INFO       ] :     Resuming job at action: `Pass'. "),
        QStringLiteral("[INFO       ] :     Test action passed. "),
        QStringLiteral("[INFO       ] :   Performed. "),
        QStringLiteral("[INFO       ] : Executing workflow list finished. "),
        QStringLiteral("[INFO       ] : Removing job files. "),
    };
    EXPECT_EQ(resumed.mid(0, expected.size()), expected);
    EXPECT_FALSE(exists(QStringLiteral("later.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("later-1.png")));
}

} // namespace
