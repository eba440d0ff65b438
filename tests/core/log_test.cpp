/*
 * Tests the process-wide log and the dump files beside it: how each line is built from level,
 * block depth and verbosity, that a LogStep ends its block once, how the log file is named, placed
 * and archived under old/<creation day>, that it rolls over to a new day only outside blocks,
 * keeps owner-only permissions and recovers after a full disk, how dump files are named and
 * opened, how control characters are escaped and how outsideText caps long values. The log is
 * global state: verbosity, clock, directory and block depth outlive a test. Tests that move the
 * log directory therefore call resetLog before and after, and the rest read only the lines logged
 * after a LogCapture mark.
 */
#include "common/smallfilesystem.h"
#include "common/testsupport.h"
#include "core/dumpfile.h"
#include "core/log.h"
#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>

namespace {

struct LineCase {
    const char* name;
    // Lines at a block depth of at least this are dropped unless their level is let through;
    // quint32(-1) lets every depth through.
    quint32 verbosity;
    int depthBefore;                // blocks opened (at WARNING) before the line under test
    // A LogLevel value; FatalError is only tried through logEnd, since the plain switch below has
    // no branch for it.
    int level;
    // A LogBlock value: Begin and End go through logBegin and logEnd, anything else through the
    // per-level function with the detail.
    int block;
    const char* detail;
    const char* expected;           // expected line without time stamp; nullptr: nothing written
    // The depth after the call: a Begin adds one even when its line is dropped, an End takes one
    // off but never goes below zero.
    quint32 depthAfter;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, WritesTheExactLine)
{
    const LineCase& c = GetParam();
    LogCapture log;
    setLogVerbosity(c.verbosity);
    // The blocks are opened before the mark, so their own lines are not among the lines checked.
    for (int i = 0; i < c.depthBefore; ++i)
        logBegin(QStringLiteral("open"), LogLevel::Warning);
    log.mark();

    const QString message = QStringLiteral("msg");
    // The line format the cases expect is "[LEVEL padded to 11] : ", two spaces per open block,
    // the message, a space, then the detail, e.g. depth 2 gives "[ERROR      ] :     msg detail".
    switch (c.block) {
    // Begin writes at the depth before it opens: depthBefore 3 gives six spaces of indent and
    // depth 4 afterwards.
    case LogBlock::Begin: logBegin(message, c.level); break;
    // End writes at the depth after it closes, yet it is filtered by the depth it closed: at
    // verbosity 4, closing depth 3 with SUCCESS is written with four spaces, while closing depth 4
    // with SUCCESS is dropped and closing it with WARNING is written.
    case LogBlock::End: logEnd(message, c.level); break;
    default:
        switch (c.level) {
        case LogLevel::Info: logInfo(message, QString::fromUtf8(c.detail)); break;
        case LogLevel::Warning: logWarning(message, QString::fromUtf8(c.detail)); break;
        case LogLevel::Error: logError(message, QString::fromUtf8(c.detail)); break;
        case LogLevel::Success: logSuccess(message, QString::fromUtf8(c.detail)); break;
        }
    }

    // Only the lines after the mark, so the opening blocks and anything logged earlier in the
    // process do not count.
    const QStringList lines = log.newLines();
    if (c.expected == nullptr) {
        EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    } else {
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines.first().toStdString(), std::string(c.expected));
    }
    // Checked even when nothing was written: the filter must never change the depth bookkeeping.
    EXPECT_EQ(logBlockDepth(), c.depthAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    ::testing::Values(
        LineCase{"fatal", 4, 0, LogLevel::FatalError, LogBlock::End, "", "[FATAL ERROR] : msg ", 0},
        LineCase{"errorDetail", 4, 2, LogLevel::Error, LogBlock::Plain, "detail", "[ERROR      ] :     msg detail", 2},
        LineCase{"warningNoDetail", 4, 2, LogLevel::Warning, LogBlock::Plain, "", "[WARNING    ] :     msg ", 2},
        LineCase{"infoDepth1", 4, 1, LogLevel::Info, LogBlock::Plain, "", "[INFO       ] :   msg ", 1},
        LineCase{"successDepth0", 4, 0, LogLevel::Success, LogBlock::Plain, "d", "[SUCCESS    ] : msg d", 0},
        LineCase{"beginAtDepth3", 4, 3, LogLevel::Info, LogBlock::Begin, "", "[INFO       ] :       msg ", 4},
        LineCase{"infoAtDepth4Filtered", 4, 4, LogLevel::Info, LogBlock::Plain, "", nullptr, 4},
        LineCase{"endInfoClosingDepth4Filtered", 4, 4, LogLevel::Success, LogBlock::End, "", nullptr, 3},
        LineCase{"endWarningClosingDepth4", 4, 4, LogLevel::Warning, LogBlock::End, "", "[WARNING    ] :       msg ", 3},
        LineCase{"endBelowVerbosity", 4, 3, LogLevel::Success, LogBlock::End, "", "[SUCCESS    ] :     msg ", 2},
        LineCase{"beginFilteredStillOpens", 1, 1, LogLevel::Info, LogBlock::Begin, "", nullptr, 2},
        LineCase{"verbosityZero", 0, 0, LogLevel::Success, LogBlock::Plain, "", nullptr, 0},
        LineCase{"negativeVerbosityLetsAllThrough", quint32(-1), 7, LogLevel::Info, LogBlock::Plain, "",
                 "[INFO       ] :               msg ", 7},
        LineCase{"endAtDepth0", 4, 0, LogLevel::Warning, LogBlock::End, "", "[WARNING    ] : msg ", 0}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(LogTest, UnknownLevelWritesEmptyBrackets)
{
    LogCapture log;
    log.mark();
    // A level that is no single known bit always passes the filter and has no text.
    logBegin(QStringLiteral("x"), 32);
    logEnd(QStringLiteral("y"), 32);
    const QStringList lines = log.newLines();
    // The second line has no indent either, so logEnd took the block that logBegin opened before
    // writing it.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.at(0).toStdString(), "[] : x ");
    EXPECT_EQ(lines.at(1).toStdString(), "[] : y ");
}

// A step's block ends exactly once, on every path: with the line it was told, or with its failure line when
// the scope is left without an end (an early return, an exception).
struct StepCase {
    // Shown in the gtest name through PrintTo and used as the parameter name.
    const char* name;
    // Runs inside the test between the mark and the check, so every LogStep it makes is gone by
    // the time the lines are compared.
    std::function<void()> run;
    // The exact lines after the mark, with indent and the trailing space after an empty detail.
    QStringList expected;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class LogStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(LogStepTest, EndsItsBlockOnce)
{
    LogCapture log;
    log.mark();
    GetParam().run();
    EXPECT_EQ(log.newLines(), GetParam().expected);
    // Every path, the exception included, must leave no block open for the tests that follow.
    EXPECT_EQ(logBlockDepth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogStepTest,
    ::testing::Values(
        StepCase{"ended",
                 [] {
                     // The first text opens the block at INFO; the second is the failure line
                     // written only if the scope ends without an end.
                     LogStep step(QStringLiteral("Doing."), QStringLiteral("Doing failed."));
                     logInfo(QStringLiteral("Inside."));
                     // The line inside was indented by one block; the end line is back at depth
                     // zero as SUCCESS.
                     step.end(QStringLiteral("Done."));
                     // A second end writes nothing, since the block has already ended.
                     step.end(QStringLiteral("Done again."));
                 },
                 {QStringLiteral("[INFO       ] : Doing. "), QStringLiteral("[INFO       ] :   Inside. "),
                  QStringLiteral("[SUCCESS    ] : Done. ")}},
        StepCase{"leftWithoutAnEnd",
                 [] { LogStep step(QStringLiteral("Doing."), QStringLiteral("Doing failed.")); },
                 {QStringLiteral("[INFO       ] : Doing. "), QStringLiteral("[ERROR      ] : Doing failed. ")}},
        StepCase{"leftByAnException",
                 [] {
                     try {
                         // The last two arguments set the levels of the opening line and of the
                         // failure line: here INFO and WARNING instead of the default ERROR.
                         LogStep step(QStringLiteral("Doing."), QStringLiteral("Doing failed."), LogLevel::Info,
                                      LogLevel::Warning);
                         throw std::runtime_error("x");
                     } catch (const std::runtime_error&) {
                     }
                 },
                 {QStringLiteral("[INFO       ] : Doing. "), QStringLiteral("[WARNING    ] : Doing failed. ")}},
        StepCase{"failedWithAnError",
                 [] {
                     LogStep step(QStringLiteral("Doing."), QStringLiteral("Doing failed."));
                     // failWith logs its error inside the block, then the failure line closes it;
                     // it returns false so that a caller can return its result.
                     EXPECT_FALSE(step.failWith(QStringLiteral("It broke."), QStringLiteral("why")));
                 },
                 {QStringLiteral("[INFO       ] : Doing. "), QStringLiteral("[ERROR      ] :   It broke. why"),
                  QStringLiteral("[ERROR      ] : Doing failed. ")}}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(LogTest, FileNameBannerAndTimeStamp)
{
    LogCapture log;
    // The file name is "! output ", the date and the time with hyphens and milliseconds, then
    // ".log", inside the capture's directory.
    const QFileInfo file(logFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^! output \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d-\\d{3}\\.log$"))
                    .match(file.fileName()).hasMatch()) << file.fileName().toStdString();
    // Compared with the canonical form, since the log stores its directory resolved.
    EXPECT_EQ(file.absolutePath(), QDir(log.directory()).canonicalPath());

    QFile raw(logFilePath());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList all = QString::fromUtf8(raw.readAll()).split(QLatin1Char('\n'));
    ASSERT_GE(all.size(), 5);
    EXPECT_TRUE(all.at(0).startsWith(QStringLiteral("  ========= Orvello ")));
    EXPECT_TRUE(all.at(0).endsWith(QStringLiteral(" ========")));
    EXPECT_EQ(all.at(2).toStdString(), "  =====================================");
    EXPECT_TRUE(all.at(3).isEmpty());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[SUCCESS    \\] : "
                                                  "Log file properly set to: `.*'\\. $"))
                    .match(all.at(4)).hasMatch()) << all.at(4).toStdString();
    // The path in that line is written with the platform's native separators.
    EXPECT_TRUE(all.at(4).contains(QDir::toNativeSeparators(logFilePath())));
}

TEST(LogTest, SetLogDirectoryCreatesOneLevelOnly)
{
    QTemporaryDir dir;
    resetLog();
    // The last component of the path is created when it is missing.
    EXPECT_TRUE(setLogDirectory(dir.path() + QStringLiteral("/log")));
    EXPECT_TRUE(QDir(dir.path() + QStringLiteral("/log")).exists());
    EXPECT_EQ(logDirectory().path(), QDir(dir.path() + QStringLiteral("/log")).canonicalPath());
    // A missing parent is not created, so the call fails.
    EXPECT_FALSE(setLogDirectory(dir.path() + QStringLiteral("/missing/log")));
    resetLog();
}

TEST(LogTest, StartArchivesFilesByCreationDateAndPlugins)
{
    QTemporaryDir dir;
    const QString logPath = dir.path() + QStringLiteral("/log");
    ASSERT_TRUE(writeFile(logPath + QStringLiteral("/previous.log"), "old log\n"));
    ASSERT_TRUE(writeFile(logPath + QStringLiteral("/plugins/a.txt"), "plugin\n"));
    ASSERT_TRUE(writeFile(logPath + QStringLiteral("/other/b.txt"), "left\n"));
    ASSERT_TRUE(writeFile(dir.path() + QStringLiteral("/outside.txt"), "outside\n"));
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/outside.txt"), logPath + QStringLiteral("/link.txt")));
    // Days are read before the log opens, since opening moves the files they describe.
    const QString day = fileCreationTime(QFileInfo(logPath + QStringLiteral("/previous.log")))
                            .date().toString(QStringLiteral("yyyy-MM-dd"));
    const QString pluginDay = fileCreationTime(QFileInfo(logPath + QStringLiteral("/plugins/a.txt")))
                                  .date().toString(QStringLiteral("yyyy-MM-dd"));

    resetLog();
    ASSERT_TRUE(setLogDirectory(logPath));
    // Opening the log archives the directory: top-level files and the plugins folder move under
    // old/<day>, keeping their relative path, while other folders stay.
    ASSERT_TRUE(openLogFile());

    EXPECT_TRUE(QFile::exists(logPath + QStringLiteral("/old/") + day + QStringLiteral("/previous.log")));
    EXPECT_FALSE(QFile::exists(logPath + QStringLiteral("/previous.log")));
    EXPECT_TRUE(QFile::exists(logPath + QStringLiteral("/old/") + pluginDay + QStringLiteral("/plugins/a.txt")));
    EXPECT_FALSE(QFile::exists(logPath + QStringLiteral("/plugins/a.txt")));
    EXPECT_TRUE(QFile::exists(logPath + QStringLiteral("/other/b.txt")));
    // A link is neither archived nor followed: the file it points to stays where it is.
    EXPECT_TRUE(QFileInfo(logPath + QStringLiteral("/link.txt")).isSymLink());
    // Archiving moved neither the link nor the file it points to outside the log directory.
    EXPECT_TRUE(QFile::exists(dir.path() + QStringLiteral("/outside.txt")));
    resetLog();
}

TEST(LogTest, ArchiveKeepsFileWhoseCopyExists)
{
    QTemporaryDir dir;
    const QString logPath = dir.path() + QStringLiteral("/log");
    ASSERT_TRUE(writeFile(logPath + QStringLiteral("/same.log"), "new\n"));
    const QString day = fileCreationTime(QFileInfo(logPath + QStringLiteral("/same.log")))
                            .date().toString(QStringLiteral("yyyy-MM-dd"));
    // An archived file of the same name and day is already there.
    ASSERT_TRUE(writeFile(logPath + QStringLiteral("/old/") + day + QStringLiteral("/same.log"), "archived\n"));

    resetLog();
    ASSERT_TRUE(setLogDirectory(logPath));
    ASSERT_TRUE(openLogFile());
    // The move is skipped instead of overwriting that copy, so the newer file stays in place.
    EXPECT_TRUE(QFile::exists(logPath + QStringLiteral("/same.log")));
    resetLog();
}

TEST(LogTest, DayRollOverOnlyAtDepthZero)
{
    QDateTime now = QDateTime::currentDateTime();
    // The lambda captures now by reference, so changing now later moves the log's time without
    // setting the clock again.
    setLogClock([&now]() { return now; });
    QTemporaryDir dir;
    resetLog();
    // Set again after resetLog, so the fixed clock is in place when the new log file is opened.
    setLogClock([&now]() { return now; });
    ASSERT_TRUE(setLogDirectory(dir.path() + QStringLiteral("/log")));
    ASSERT_TRUE(openLogFile());
    const QString firstFile = logFilePath();

    logBegin(QStringLiteral("block"), LogLevel::Info);
    logBegin(QStringLiteral("inner"), LogLevel::Info);
    // A day passes while two blocks are open.
    now = now.addDays(1);
    logWarning(QStringLiteral("after midnight inside a block"));
    // A line written inside a block stays in the current file, so one block never spans two files.
    EXPECT_EQ(logFilePath(), firstFile);
    logEnd(QStringLiteral("inner done"), LogLevel::Success);
    logEnd(QStringLiteral("block done"), LogLevel::Success);
    EXPECT_EQ(logFilePath(), firstFile);

    // The first line at depth zero after the day changed opens a new file and archives the old
    // one.
    logInfo(QStringLiteral("first line of the new day"));
    const QString secondFile = logFilePath();
    EXPECT_NE(secondFile, firstFile);
    EXPECT_FALSE(QFile::exists(firstFile));
    // The real date, since the first file was created today whatever the log's clock says.
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_TRUE(QFile::exists(dir.path() + QStringLiteral("/log/old/") + day + QLatin1Char('/')
                              + QFileInfo(firstFile).fileName()));

    QFile second(secondFile);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(second.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Log file properly set to")));
    EXPECT_TRUE(text.trimmed().endsWith(QStringLiteral("first line of the new day")));
    // Lines of the old day stay in the archived file and are not copied into the new one.
    EXPECT_FALSE(text.contains(QStringLiteral("after midnight")));
    resetLog();
}

mode_t permissions(const QString& path)
{
    struct stat status {};
    // A failed stat gives 07777, which matches no expected mode, so a missing file fails the
    // check.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

// Log and dump files hold patient data.
TEST(LogTest, LogAndDumpFilesAreReadableByTheOwnerOnly)
{
    // With no umask the files' mode is the one the code asks for, so 0600 cannot come from the
    // process mask.
    const mode_t previous = ::umask(0);
    LogCapture log;
    const QString dump = makeDumpFileName(QStringLiteral("dimse_status"));
    openDumpFile(dump) << "dump\n";
    closeDumpFile();
    ::umask(previous);
    EXPECT_EQ(permissions(logFilePath()), mode_t(0600));
    EXPECT_EQ(permissions(dump), mode_t(0600));

    // The archive keeps them so.
    const QString first = logFilePath();
    const QString day = fileCreationTime(QFileInfo(first)).date().toString(QStringLiteral("yyyy-MM-dd"));
    // Reopening the log archives the previous log and the dump file, and the copies must keep mode
    // 0600.
    ASSERT_TRUE(openLogFile());
    const QString archive = log.directory() + QStringLiteral("/old/") + day + QLatin1Char('/');
    EXPECT_EQ(permissions(archive + QFileInfo(first).fileName()), mode_t(0600));
    EXPECT_EQ(permissions(archive + QFileInfo(dump).fileName()), mode_t(0600));
}

TEST(LogTest, WritingResumesAfterAFullDiskAndSaysHowManyLinesWereLost)
{
    QTemporaryDir dir;
    // A 64 KiB file system, so that filling it is quick; mounting needs root.
    SmallFileSystem disk(dir.path() + QStringLiteral("/disk"), "size=64k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small file system";
    resetLog();
    ASSERT_TRUE(setLogDirectory(dir.path() + QStringLiteral("/disk/log")));
    ASSERT_TRUE(openLogFile());
    logError(QStringLiteral("Before the disk was full."));

    const QString filler = dir.path() + QStringLiteral("/disk/filler");
    SmallFileSystem::fill(filler);
    // Two hundred lines of about a hundred bytes each, enough to hit the full disk but not to fill
    // the file system before it.
    const int attempts = 200;
    for (int i = 0; i < attempts; ++i)
        logError(QStringLiteral("Line %1 written while the disk was full.").arg(i, 3, 10, QLatin1Char('0')),
                 QString(60, QLatin1Char('.')));
    ASSERT_TRUE(QFile::remove(filler));
    logError(QStringLiteral("After space was freed."));

    const QStringList lines = readLogFile(logFilePath());
    resetLog();
    ASSERT_GE(lines.size(), 4);
    // Index 1, after the line that opens the log file.
    EXPECT_EQ(lines.at(1), QStringLiteral("[ERROR      ] : Before the disk was full. "));
    // Every line that reached the file is whole: a line cut short by the full disk was taken back.
    const QRegularExpression written(QStringLiteral("^\\[ERROR      \\] : Line \\d{3} written while the disk was full\\. \\.{60}$"));
    // Everything between the first two lines and the last two is what was written while the disk
    // was full.
    const QStringList during = lines.mid(2, lines.size() - 4);
    for (const QString& line : during)
        EXPECT_TRUE(written.match(line).hasMatch()) << line.toStdString();
    // A line is counted lost when it did not reach the file, a line taken back after a short write
    // included.
    const int lost = attempts - int(during.size());
    ASSERT_GT(lost, 0) << "the disk never filled up";
    // The count of lost lines comes before the first line that was written after space was freed.
    EXPECT_EQ(lines.at(lines.size() - 2),
              QStringLiteral("[WARNING    ] : Log lines were lost: `%1' lines could not be written. ").arg(lost));
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : After space was freed. "));
}

TEST(DumpFileTest, NamesHeaderAndOneOpenFile)
{
    LogCapture log;
    QDateTime fixed(QDate(2024, 2, 29), QTime(13, 5, 7, 89));
    int calls = 0;
    // The clock gives the fixed time for its first two reads and one millisecond more after that,
    // so the second name differs only in its millisecond field (089, then 090).
    setLogClock([&]() { return fixed.addMSecs(++calls > 2 ? 1 : 0); });

    const QString first = makeDumpFileName(QStringLiteral("dimse_status"));
    // The name is the prefix, "-D" and the time with hyphens and milliseconds, ".txt", in the log
    // directory, with native separators.
    EXPECT_EQ(first, QDir::toNativeSeparators(logDirectory().absolutePath()
                                              + QStringLiteral("/dimse_status-D2024-02-29T13-05-07-089.txt")));
    std::ostream& stream = openDumpFile(first);
    stream << "first dump\n";
    const QString second = makeDumpFileName(QStringLiteral("dimse_status"));
    EXPECT_EQ(QFileInfo(second).fileName().toStdString(), "dimse_status-D2024-02-29T13-05-07-090.txt");

    // Only one dump file is open at a time: opening the second finishes the first, which is read
    // back whole before closeDumpFile.
    std::ostream& again = openDumpFile(second);
    again << "second dump\n";
    again.flush();

    QFile firstFile(first);
    ASSERT_TRUE(firstFile.open(QIODevice::ReadOnly));
    // Each dump starts with the header line before what was written to it.
    EXPECT_EQ(firstFile.readAll().toStdString(), "== Generated by Orvello ==\nfirst dump\n");
    QFile secondFile(second);
    ASSERT_TRUE(secondFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(secondFile.readAll().toStdString(), "== Generated by Orvello ==\nsecond dump\n");
    closeDumpFile();
}

TEST(DumpFileTest, UnopenableFileLogsAndDropsWrites)
{
    LogCapture log;
    const QString path = log.directory() + QStringLiteral("/missing/dump.txt");
    // The parent directory does not exist, so the open fails; the stream returned is in a failed
    // state and drops what it is given.
    std::ostream& stream = openDumpFile(path);
    stream << "dropped";
    EXPECT_FALSE(stream.good());
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR      ] : Unable to open temporary file: `%1'. ").arg(path)));
}

TEST(DumpFileTest, NeverFollowsOrEmptiesAnExistingFileOrLink)
{
    LogCapture log;
    QTemporaryDir other;
    const QString victim = other.path() + QStringLiteral("/victim.txt");
    ASSERT_TRUE(writeFile(victim, "precious\n"));
    const QString link = log.directory() + QStringLiteral("/reject_paramteres-link.txt");
    // A link in the log directory to a file elsewhere, under a name that a dump could be given.
    ASSERT_TRUE(QFile::link(victim, link));
    openDumpFile(link) << "attack\n";
    closeDumpFile();
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The open is refused, so the link's target is neither followed nor truncated.
    EXPECT_EQ(file.readAll().toStdString(), "precious\n");
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to open temporary file")));
}

} // namespace

namespace {

struct EscapeCase {
    const char* name;
    QString message;
    QString detail;
    // The expected line uses a backslash escape wherever the message held a character that ends or
    // rewrites a line.
    const char* expected;   // the line without time stamp
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LogEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapeTest, NoTextStartsALineOfItsOwn)
{
    const EscapeCase& c = GetParam();
    LogCapture log;
    log.mark();
    logError(c.message, c.detail);
    const QStringList lines = log.newLines();
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.first().toStdString(), std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"ForgedLine", QStringLiteral("Printer: `x\n2026.01.01 00:00:00.000 [SUCCESS    ] : Printed.'."), QString(),
                   "[ERROR      ] : Printer: `x\\n2026.01.01 00:00:00.000 [SUCCESS    ] : Printed.'. "},
        EscapeCase{"CarriageReturnAndTab", QStringLiteral("a\rb\tc"), QString(), "[ERROR      ] : a\\rb\\tc "},
        EscapeCase{"NulAndEscape", QString::fromUtf8("a\0b\x1b[2J", 7), QString(), "[ERROR      ] : a\\x00b\\x1b[2J "},
        EscapeCase{"DetailEscaped", QStringLiteral("Failed."), QStringLiteral("line1\nline2"),
                   "[ERROR      ] : Failed. line1\\nline2"},
        EscapeCase{"UnicodeLineSeparators", QString::fromUtf8("a\u2028b\u0085c"), QString(),
                   "[ERROR      ] : a\\u2028b\\x85c "},
        EscapeCase{"PlainTextUntouched", QString::fromUtf8("M\u00fcller \\\\server"), QString(),
                   "[ERROR      ] : M\u00fcller \\\\server "}));

TEST(OutsideText, IsCappedWithTheNumberOfBytesLeftOut)
{
    EXPECT_EQ(outsideText(QByteArray("short")), QStringLiteral("short"));
    // With a cap of 10 bytes, 100 bytes leave 10 in the line and 90 counted after the ellipsis.
    EXPECT_EQ(outsideText(QString(100, QLatin1Char('a')), 10), QStringLiteral("aaaaaaaaaa\u2026 (90 more bytes)"));
    // A two-byte character at the cut is not split.
    const QByteArray bytes = QByteArray("abc") + QString::fromUtf8("\u00fc").toUtf8() + QByteArray(20, 'x');
    // The cap of 4 falls inside the two bytes of ü, so the cut falls back to 3 and 2 + 20 = 22
    // bytes are left out.
    EXPECT_EQ(outsideText(bytes, 4), QStringLiteral("abc\u2026 (22 more bytes)"));
    const QString huge(3 * 1024 * 1024, QLatin1Char('y'));
    // The default cap is outsideTextLimit; 32 bytes leave room for the ellipsis and the count.
    EXPECT_LE(outsideText(huge).toUtf8().size(), outsideTextLimit + 32);
}

// The line of a long text costs the line, not a copy of the text.
TEST(OutsideText, LongTextIsNotEncodedWhole)
{
    // 32 Mi euro signs are 96 MiB as UTF-8, so a growth under 16 MiB shows that the whole text was
    // never encoded.
    const QString huge(32 * 1024 * 1024, QChar(0x20ac));
    QString line;
    const long long growth = peakMemoryGrowth([&] { line = outsideText(huge); });
    ASSERT_GE(growth, 0) << "the kernel tells no peak memory";
    EXPECT_LT(growth, 16 * 1024 * 1024);
    EXPECT_TRUE(line.endsWith(QStringLiteral(" more bytes)")));
}

// A text is capped as its UTF-8 bytes are, whatever the width of its characters, and the characters around
// the cut and in the part left out are counted whole.
TEST(OutsideText, TextIsCappedAsItsBytes)
{
    // Characters of each UTF-8 width, so that every limit below falls inside a character in some
    // of the texts.
    const QString wide = QString::fromUtf8("\u00fc\u20ac\U0001F600a");   // 2, 3, 4 and 1 bytes
    for (const QString& text :
         {QString(20, QLatin1Char('a')), wide.repeated(3), QString(9, QChar(0x20ac)), QString(4, QLatin1Char('a')) + wide.repeated(5),
          wide.repeated(2) + QString(30, QLatin1Char('a')), QString(3, QLatin1Char('a')) + QString::fromUtf8("\U0001F600").repeated(6)}) {
        for (int limit : {7, 8, 9, 10, 11, 12, 16}) {
            // The QString overload must cut and count exactly as the byte overload does on the
            // same text's UTF-8.
            EXPECT_EQ(outsideText(text, limit), outsideText(text.toUtf8(), limit))
                << text.toStdString() << " at " << limit;
        }
    }
}

} // namespace
