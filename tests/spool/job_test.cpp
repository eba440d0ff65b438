/*
 * Tests Job, which reads a spool job file and removes a parsed job's files, and decodeDriverText,
 * which turns driver bytes into text. A job file has ten header lines followed by one path per
 * line; the paths name page images and optional .txt contents files. Each fixture test builds a
 * temporary spool directory and writes job.dxi through parse(). It then calls Job::parse or
 * Job::removeFiles and compares the Job's getters, the files left on disk and the captured log
 * lines with exact strings. Every parameterised suite runs a table of cases through one test body,
 * and each failing case also checks that nothing was deleted. Log lines have the form "[LEVEL
 * ] : text " with a trailing blank, and detail lines are indented by two more spaces.
 */
#include "common/testsupport.h"
#include "spool/job.h"
#include "core/log.h"

#include <QDir>
#include <QFile>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A spool directory with two page images and a contents file; tests write their own job files into it.
class JobFileTest : public ::testing::Test {
protected:
    // Lays out three files in the spool directory and, beside it in the temporary directory, two
    // files the job must never reach. Nothing here makes the spool directory itself, so the first
    // writeFile call has to create it, as it later creates "sub" for sub/page.png.
    void SetUp() override
    {
        spool = tmp.path() + QStringLiteral("/spool");
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/page1.png"), "p1"));
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/page2.png"), "p2"));
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/notes.txt"), "text"));
        // Files outside the spool directory, named directly or through a link inside it.
        ASSERT_TRUE(writeFile(tmp.path() + QStringLiteral("/outside.png"), "x"));
        ASSERT_TRUE(writeFile(tmp.path() + QStringLiteral("/outside.txt"), "x"));
        ASSERT_TRUE(QFile::link(tmp.path() + QStringLiteral("/outside.png"), spool + QStringLiteral("/link.png")));
    }

    // Builds an absolute path inside the spool directory. Steps such as ".." or "./" in name are
    // kept as written, so the parser sees them unnormalised.
    QString in(const char* name) const { return spool + QLatin1Char('/') + QLatin1String(name); }

    // The ten header lines, in order, are printed file name, date (month-day-year), time
    // (hour-minute-second), printer host, client host, printer user, client user, paper,
    // resolution and colour mode. The two parameters let cases vary the client host and resolution
    // lines, and each test appends its path lines after them.
    QByteArray header(const QByteArray& clientHost = "\\\\client",
                      const QByteArray& resolution = "600 x 600") const
    {
        return "Report.pdf\n12-31-2024\n23-59-58\nprinthost\n" + clientHost + "\nprintuser\nclientuser\nA4\n"
               + resolution + "\nColor\n";
    }

    // Every call overwrites the same job.dxi in the spool, so the job file path is always
    // in("job.dxi"). A test that parses twice reuses that one file.
    bool parse(const QByteArray& contents, Job& job)
    {
        const QString path = in("job.dxi");
        writeFile(path, contents);
        return job.parse(QFileInfo(path));
    }

    // Collects the lines the logger emits during the test. lines() gives all of them, and mark()
    // followed by newLines() gives those logged after the mark. That lets a test compare the exact
    // sequence one call produces.
    LogCapture log;
    // Removed with all its contents when the fixture is destroyed, so each test starts from a
    // fresh spool.
    QTemporaryDir tmp;
    QString spool;
};

// A full job with two pages and a .txt line between them. The .txt file becomes the contents file
// rather than a page, so imageFiles holds two entries. The final CR LF is stripped from the last
// path, and the header's "\\client" arrives without its leading backslashes.
TEST_F(JobFileTest, GoodJobFillsEveryField)
{
    Job job;
    const QByteArray body = header() + in("page1.png").toUtf8() + "\n" + in("notes.txt").toUtf8() + "\n"
                            + in("page2.png").toUtf8() + "\r\n";
    ASSERT_TRUE(parse(body, job));
    EXPECT_EQ(job.printedFileName(), QStringLiteral("Report.pdf"));
    EXPECT_EQ(job.dateTime(), QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58)));
    EXPECT_TRUE(job.hasValidTime());
    EXPECT_EQ(job.printerHostName(), QStringLiteral("printhost"));
    EXPECT_EQ(job.clientHostName(), QStringLiteral("client"));
    EXPECT_EQ(job.printerUserName(), QStringLiteral("printuser"));
    EXPECT_EQ(job.clientUserName(), QStringLiteral("clientuser"));
    EXPECT_EQ(job.paperName(), QStringLiteral("A4"));
    EXPECT_EQ(job.horizontalResolution(), 600u);
    EXPECT_EQ(job.verticalResolution(), 600u);
    EXPECT_EQ(job.colorModeName(), QStringLiteral("Color"));
    ASSERT_EQ(job.imageFiles().size(), 2);
    EXPECT_EQ(job.imageFiles().at(1).filePath(), in("page2.png"));
    // Each page gets a dataset of its own, so editing one page's attributes does not reach
    // another.
    EXPECT_NE(job.imageDataset(0), job.imageDataset(1));
    EXPECT_EQ(job.contentsFile().filePath(), in("notes.txt"));
    EXPECT_EQ(job.jobFile().filePath(), in("job.dxi"));

    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] : Parsing job file contents. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Printed file name: `Report.pdf'. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Resolution: 600 x 600. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Adding image file: `%1'. ").arg(in("page1.png"))));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Adding contents file: `%1'. ").arg(in("notes.txt"))));
    // The SUCCESS line must be the very last one logged, after all the per-field INFO lines.
    EXPECT_EQ(lines.last(), QStringLiteral("[SUCCESS    ] : Parsing job file finished. "));
}

// One combination of client host and resolution lines, the outcome it must give, and the values
// the parsed job must then report.
struct FieldCase {
    const char* name;
    QByteArray clientHost;
    QByteArray resolution;
    bool ok;
    const char* expectedHost;
    quint32 horizontal;
    quint32 vertical;
    const char* logLine;        // a line the log must hold (without time stamp), or empty
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class JobFieldTest : public JobFileTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(JobFieldTest, HostAndResolutionRules)
{
    const FieldCase& c = GetParam();
    Job job;
    const bool ok = parse(header(c.clientHost, c.resolution) + in("page1.png").toUtf8() + "\n", job);
    EXPECT_EQ(ok, c.ok);
    // Field values are checked only when the parse should succeed. A failing parse must instead
    // end with the ERROR summary line.
    if (c.ok) {
        EXPECT_EQ(job.clientHostName().toStdString(), std::string(c.expectedHost));
        EXPECT_EQ(job.horizontalResolution(), c.horizontal);
        EXPECT_EQ(job.verticalResolution(), c.vertical);
    } else {
        EXPECT_EQ(log.lines().last(), QStringLiteral("[ERROR      ] : Parsing job file failed. "));
    }
    if (*c.logLine) {
        EXPECT_TRUE(log.lines().contains(QString::fromUtf8(c.logLine))) << log.lines().join('\n').toStdString();
    }
}

// A leading "\\" or "//" is removed from the client host. "[%RComputerName]" is replaced by the
// printer host, with a WARNING, only when its case matches exactly. The resolution is found as
// "<number> x <number>" even amid other text, but it needs blanks around a lower-case x. Each
// number must fit in 32 bits: 4294967295, the largest quint32, parses, while 4294967296 is one
// more and fails.
INSTANTIATE_TEST_SUITE_P(
    Lines, JobFieldTest,
    ::testing::Values(
        FieldCase{"backslashes", "\\\\ws7", "600 x 600", true, "ws7", 600, 600, ""},
        FieldCase{"slashes", "//ws7", "600 x 600", true, "ws7", 600, 600, ""},
        FieldCase{"placeholder", "[%RComputerName]", "600 x 600", true, "printhost", 600, 600,
                  "[WARNING    ] :   Printer driver hasn't set client host name properly. Overriding with printer host. "},
        FieldCase{"placeholderOtherCase", "[%rcomputername]", "600 x 600", true, "[%rcomputername]", 600, 600, ""},
        FieldCase{"resolutionWithText", "ws", "Resolution 300 x 200 dpi", true, "ws", 300, 200,
                  "[INFO       ] :   Resolution: 300 x 200. "},
        FieldCase{"resolutionNoBlanks", "ws", "600x600", false, "", 0, 0,
                  "[ERROR      ] :   Failed to parse resolution from the string: `600x600'. "},
        FieldCase{"resolutionCapitalX", "ws", "600 X 600", false, "", 0, 0, ""},
        FieldCase{"resolutionTooLarge", "ws", "4294967296 x 600", false, "", 0, 0,
                  "[ERROR      ] :   Failed to parse resolution from the string: `4294967296 x 600'. "},
        FieldCase{"resolutionLargest", "ws", "4294967295 x 1", true, "ws", 4294967295u, 1, ""}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// The client user placeholder is replaced by the printer user, with a WARNING. header() holds
// "clientuser" exactly once, so the replace changes only the client user line.
TEST_F(JobFileTest, UserPlaceholderTakesPrinterUser)
{
    Job job;
    QByteArray body = header();
    body.replace("clientuser", "[%RUserName]");
    ASSERT_TRUE(parse(body + in("page1.png").toUtf8() + "\n", job));
    EXPECT_EQ(job.clientUserName(), QStringLiteral("printuser"));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[WARNING    ] :   Printer driver hasn't set client user name properly. Overriding with printer user.")));
}

// A job file that must fail to parse, with the detail ERROR line it must log just before the
// summary.
struct FailureCase {
    const char* name;
    QByteArray contents;     // "%S" stands for the spool directory
    const char* errorLine;   // expected ERROR line, "%S" for the spool directory
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class JobFailureTest : public JobFileTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JobFailureTest, FailsWithItsMessageAndDeletesNothing)
{
    const FailureCase& c = GetParam();
    Job job;
    QByteArray contents = c.contents;
    contents.replace("%S", spool.toUtf8());
    EXPECT_FALSE(parse(contents, job));
    QString error = QString::fromUtf8(c.errorLine);
    error.replace(QStringLiteral("%S"), spool);
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    // The detail ERROR line must sit directly before the summary, so the parser stops at the first
    // error and logs nothing else after it.
    EXPECT_EQ(lines.at(lines.size() - 2), QStringLiteral("[ERROR      ] :   ") + error + QLatin1Char(' '));
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Parsing job file failed. "));
    // When parsing fails, neither a file named by the job nor the job file itself is removed.
    for (const char* name : {"page1.png", "page2.png", "notes.txt", "job.dxi"})
        EXPECT_TRUE(QFile::exists(in(name))) << name;
}

// Ten header lines with no path line fail with "Unexpected end of file", and so do nine. A
// two-line file instead fails on the resolution, read as an empty string, so a missing header line
// counts as empty. One bad path fails the whole job even after a good page, and an empty trailing
// line counts as a path naming nothing. A path reaching outside the spool, through ".." or through
// link.png, gets the outside message.
INSTANTIATE_TEST_SUITE_P(
    Files, JobFailureTest,
    ::testing::Values(
        FailureCase{"tenLines", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n", "Unexpected end of file."},
        FailureCase{"nineLinesWithResolution", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\n",
                    "Unexpected end of file."},
        FailureCase{"fewerThanNine", "a\n01-01-2024\n", "Failed to parse resolution from the string: `'."},
        FailureCase{"missingPageAfterGoodOne",
                    "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n%S/page1.png\n%S/gone.png\n",
                    "File: `%S/gone.png' does not exist. Job file is corrupted."},
        FailureCase{"trailingEmptyLine", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n%S/page1.png\n\n",
                    "File: `' does not exist. Job file is corrupted."},
        FailureCase{"pathOutsideSpool", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n%S/../outside.png\n",
                    "File: `%S/../outside.png' lies outside the spool directory. Job file is corrupted."},
        FailureCase{"textOutsideSpool", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n%S/../outside.txt\n",
                    "File: `%S/../outside.txt' lies outside the spool directory. Job file is corrupted."},
        FailureCase{"linkPointingOutside", "a\n01-01-2024\n10-00-00\nh\nc\nu\nv\nA4\n1 x 1\nGray\n%S/link.png\n",
                    "File: `%S/link.png' lies outside the spool directory. Job file is corrupted."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Parsing a job file path that does not exist fails with a detail line saying the job file cannot
// be opened.
TEST_F(JobFileTest, MissingJobFileCannotBeOpened)
{
    Job job;
    EXPECT_FALSE(job.parse(QFileInfo(in("absent.dxi"))));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[ERROR      ] :   Unable to open job file. ")));
}

// Only a lower-case ".txt" suffix marks a contents file, so scan.TXT becomes a page. A missing
// .txt file is skipped with a note instead of failing the job. When several existing .txt files
// are named, the last one, second.txt, replaces notes.txt.
TEST_F(JobFileTest, ContentsFileRules)
{
    ASSERT_TRUE(writeFile(in("second.txt"), "t2"));
    ASSERT_TRUE(writeFile(in("scan.TXT"), "image"));
    Job job;
    const QByteArray body = header() + in("notes.txt").toUtf8() + "\n" + in("missing.txt").toUtf8() + "\n"
                            + in("scan.TXT").toUtf8() + "\n" + in("second.txt").toUtf8() + "\n";
    ASSERT_TRUE(parse(body, job));
    EXPECT_EQ(job.contentsFile().filePath(), in("second.txt"));
    ASSERT_EQ(job.imageFiles().size(), 1);
    EXPECT_EQ(job.imageFiles().first().filePath(), in("scan.TXT"));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "File: `%1' does not exist. But as this is txt it will be just skipped.").arg(in("missing.txt"))));

    // Only the contents file that counts goes with the job.
    job.removeFiles();
    EXPECT_TRUE(QFile::exists(in("notes.txt")));
    EXPECT_FALSE(QFile::exists(in("second.txt")));
}

// removeFiles logs one line per file between a "Deleting files" header and a SUCCESS line, pages
// first and the job file last. notes.txt was never named, so it stays.
TEST_F(JobFileTest, RemoveFilesWithoutContentsFile)
{
    Job job;
    ASSERT_TRUE(parse(header() + in("page1.png").toUtf8() + "\n", job));
    log.mark();
    job.removeFiles();
    const QStringList expected{
        QStringLiteral("[INFO       ] : Deleting files. "),
        QStringLiteral("[INFO       ] :   Removed: `%1'. ").arg(in("page1.png")),
        QStringLiteral("[INFO       ] :   Removed: `%1'. ").arg(in("job.dxi")),
        QStringLiteral("[SUCCESS    ] : Done. "),
    };
    EXPECT_EQ(log.newLines(), expected);
    EXPECT_TRUE(QFile::exists(in("notes.txt")));
}

// A job whose only path line names a missing .txt file still parses, unlike a job with no path
// line at all. It ends with no pages and an empty QFileInfo as contents file.
TEST_F(JobFileTest, OnlyMissingContentsFileGivesNoPagesAndNoContents)
{
    Job job;
    ASSERT_TRUE(parse(header() + in("missing.txt").toUtf8() + "\n", job));
    EXPECT_TRUE(job.imageFiles().isEmpty());
    EXPECT_TRUE(job.contentsFile().filePath().isEmpty());
    EXPECT_FALSE(job.contentsFile().exists());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[INFO       ] :   No contents file provided. ")));
}

// Date and time are judged separately, and neither fails the parse. Month 13 and day 45 make the
// date invalid, and it is logged as empty. Hour 25 keeps the date, leaves the time at midnight and
// sets hasValidTime false.
TEST_F(JobFileTest, DateAndTimeValidityKeptApart)
{
    Job badDate;
    QByteArray body = header();
    body.replace("12-31-2024", "13-45-2021");
    ASSERT_TRUE(parse(body + in("page1.png").toUtf8() + "\n", badDate));
    EXPECT_FALSE(badDate.hasValidDate());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[INFO       ] :   Date: `'. ")));

    Job badTime;
    body = header();
    body.replace("23-59-58", "25-00-00");
    ASSERT_TRUE(parse(body + in("page1.png").toUtf8() + "\n", badTime));
    EXPECT_TRUE(badTime.hasValidDate());
    EXPECT_FALSE(badTime.hasValidTime());
    EXPECT_EQ(badTime.dateTime(), QDateTime(QDate(2024, 12, 31), QTime(0, 0)));
}

TEST_F(JobFileTest, Utf8TextAndByteOrderMark)
{
    Job job;
    QByteArray body = header();
    body.replace("Report.pdf", "Bericht \xc3\xbc.pdf");
    ASSERT_TRUE(parse("\xef\xbb\xbf" + body + in("page1.png").toUtf8() + "\n", job));
    EXPECT_EQ(job.printedFileName(), QStringLiteral("Bericht \u00fc.pdf"));
}

TEST_F(JobFileTest, Windows1252TextAndLoneCarriageReturn)
{
    // Not valid UTF-8: read as Windows-1252. A lone CR stays part of its line; CR LF ends one.
    Job job;
    QByteArray body = header();
    body.replace("Report.pdf\n", "M\xfcller\rBericht.pdf\r\n");
    ASSERT_TRUE(parse(body + in("page1.png").toUtf8() + "\r\n", job));
    EXPECT_EQ(job.printedFileName(), QStringLiteral("M\u00fcller\rBericht.pdf"));
    EXPECT_EQ(job.imageFiles().size(), 1);
    // The log writes the kept CR as the two characters backslash and r, not as a raw CR.
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[INFO       ] :   Printed file name: `M\u00fcller\\rBericht.pdf'. ")));
}

// A path is a file's name in bytes. A path line that is valid UTF-8 names the file of those bytes, even in a job
// file read as Windows-1252; one that is not is read as the file is, and where that names nothing while a file
// stands under its bytes, the line says the path is not valid UTF-8 (no later step could open the file by a
// name read as text), showing the bytes.
struct PathBytesCase {
    const char* name;
    QByteArray printedName;   // line 1: Windows-1252 makes the whole job file no UTF-8
    QByteArray onDisk;        // the file in the spool directory, by its name's bytes; empty: none
    QByteArray pathLine;      // the path line, below the spool directory
    // Whether the parse must succeed for this case.
    bool ok;
    const char* logLine;      // %1 the spool directory
};

void PrintTo(const PathBytesCase& c, std::ostream* os) { *os << c.name; }

class PathBytesTest : public JobFileTest, public ::testing::WithParamInterface<PathBytesCase> {};

TEST_P(PathBytesTest, NamesTheFileOfItsBytesOrSaysWhy)
{
    const PathBytesCase& c = GetParam();
    // File names on disk are bytes, so the spool path is turned into bytes with QFile's local
    // encoding and joined with the raw name bytes.
    const QByteArray spoolBytes = QFile::encodeName(spool);
    if (!c.onDisk.isEmpty()) {
        // POSIX open() on the byte name makes the on-disk name exactly onDisk. O_EXCL makes the
        // call fail if that name already exists.
        const int fd = ::open((spoolBytes + '/' + c.onDisk).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "page", 4), 4);
        ::close(fd);
    }
    QByteArray body = header();
    body.replace("Report.pdf", c.printedName);
    Job job;
    // The path line is the spool directory's bytes, a slash and the case's raw bytes, with no text
    // conversion in between.
    EXPECT_EQ(parse(body + spoolBytes + '/' + c.pathLine + "\n", job), c.ok);
    EXPECT_TRUE(log.lines().contains(QString::fromUtf8(c.logLine).arg(spool))) << log.lines().join('\n').toStdString();
    // No log line may hold U+FFFD, so bytes that are not valid UTF-8 show up as escaped "\x.."
    // text, as the expected lines spell out.
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QChar(0xFFFD))) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathBytesTest,
    ::testing::Values(
        PathBytesCase{"pageNotUtf8", "Report.pdf", "caf\xe9.png", "caf\xe9.png", false,
                      "[ERROR      ] :   File: `%1/caf\\xe9.png' has a path that is not valid UTF-8. Job file is corrupted. "},
        PathBytesCase{"contentsFileNotUtf8", "Report.pdf", "notes\xe9.txt", "notes\xe9.txt", true,
                      "[WARNING    ] :   File: `%1/notes\\xe9.txt' has a path that is not valid UTF-8. But as this is txt "
                      "it will be just skipped. "},
        PathBytesCase{"pageNotUtf8Missing", "Report.pdf", "", "caf\xe9.png", false,
                      "[ERROR      ] :   File: `%1/caf\\xe9.png' does not exist. Job file is corrupted. "},
        PathBytesCase{"utf8PageInWindows1252File", "M\xfcller", "M\xc3\xbcller.png", "M\xc3\xbcller.png", true,
                      "[INFO       ] :   Adding image file: `%1/M\xc3\xbcller.png'. "},
        PathBytesCase{"windows1252PageOfAUtf8Name", "Report.pdf", "caf\xc3\xa9.png", "caf\xe9.png", true,
                      "[INFO       ] :   Adding image file: `%1/caf\xc3\xa9.png'. "}),
    [](const ::testing::TestParamInfo<PathBytesCase>& info) { return std::string(info.param.name); });

// --- Page images and contents files that are no regular files reached without links ---------------------

struct EntryCase {
    const char* name;
    const char* entry;       // the path line, below the spool directory
    const char* reason;      // part of the reason in the ERROR line's detail
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class NonRegularEntryTest : public JobFileTest, public ::testing::WithParamInterface<EntryCase> {
protected:
    // Adds entries inside the spool that are not regular files reached without links. They are two
    // FIFOs, a directory with a page name, a link to page1.png, a link to the sub directory, and a
    // socket.
    void SetUp() override
    {
        JobFileTest::SetUp();
        for (const char* fifo : {"fifo.png", "fifo.txt"})
            ASSERT_EQ(::mkfifo(QFile::encodeName(in(fifo)).constData(), 0600), 0);
        ASSERT_TRUE(QDir(spool).mkpath(QStringLiteral("folder.png")));
        ASSERT_TRUE(writeFile(in("sub/page.png"), "sub page"));
        ASSERT_TRUE(QFile::link(in("page1.png"), in("inner.png")));
        ASSERT_TRUE(QFile::link(in("sub"), in("sublink")));
        // A socket, as a page image.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(in("socket.png"));
        // sun_path has a fixed size and strcpy also writes the terminating NUL, so the path must
        // be strictly shorter than the buffer. A long temporary path stops the test here.
        ASSERT_LT(size_t(socketPath.size()), sizeof(address.sun_path));
        std::strcpy(address.sun_path, socketPath.constData());
        // bind creates socket.png as a file system entry. Closing the descriptor leaves that entry
        // in place, which is all the test needs.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
};

TEST_P(NonRegularEntryTest, FailsTheParseNamingTheFileAndDeletesNothing)
{
    const EntryCase& c = GetParam();
    const QString entry = in(c.entry);
    Job job;
    // A good page comes before the bad line, so the refusal happens after a page was accepted, and
    // nothing may be deleted all the same.
    EXPECT_FALSE(parse(header() + in("page1.png").toUtf8() + "\n" + entry.toUtf8() + "\n", job));
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    const QString error = QStringLiteral(
        "[ERROR      ] :   File: `%1' is not a regular file inside the spool directory. Job file is corrupted. ").arg(entry);
    // The reason text after the fixed message is only partly known, so the line is checked with
    // startsWith for the fixed part and contains for the case's reason.
    EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(error)) << lines.at(lines.size() - 2).toStdString();
    EXPECT_TRUE(lines.at(lines.size() - 2).contains(QString::fromUtf8(c.reason))) << lines.at(lines.size() - 2).toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Parsing job file failed. "));
    for (const QString& path : {in("page1.png"), in("job.dxi"), entry})
        EXPECT_TRUE(QFileInfo(path).exists() || QFileInfo(path).isSymLink()) << path.toStdString();
}

// FIFOs, a directory and a socket give "not a regular file". A link to a valid page inside the
// spool is refused as a "symbolic link". A linked directory in the middle of the path is named by
// its step.
INSTANTIATE_TEST_SUITE_P(
    Entries, NonRegularEntryTest,
    ::testing::Values(EntryCase{"fifoPage", "fifo.png", "not a regular file"},
                      EntryCase{"fifoContentsFile", "fifo.txt", "not a regular file"},
                      EntryCase{"directoryPage", "folder.png", "not a regular file"},
                      EntryCase{"socketPage", "socket.png", "not a regular file"},
                      EntryCase{"linkToAPageInside", "inner.png", "symbolic link"},
                      EntryCase{"linkedDirectoryOnThePath", "sublink/page.png", "`sublink' on its path"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// --- One file named on two path lines ---------------------------------------------------------------------

struct NamedTwiceCase {
    const char* name;
    const char* first;       // the first path line, below the spool directory
    const char* second;      // the path line that names the same file again, and that the ERROR line names
};

void PrintTo(const NamedTwiceCase& c, std::ostream* os) { *os << c.name; }

class NamedTwiceTest : public JobFileTest, public ::testing::WithParamInterface<NamedTwiceCase> {
protected:
    void SetUp() override
    {
        JobFileTest::SetUp();
        // Makes sub so that "sub/../page1.png" runs through a real directory.
        ASSERT_TRUE(QDir(spool).mkpath(QStringLiteral("sub")));
        // hard.png is a second name for page1.png's file, made with link(2). Its path text shares
        // nothing with page1.png, yet it must be caught as the same file.
        ASSERT_EQ(::link(QFile::encodeName(in("page1.png")).constData(), QFile::encodeName(in("hard.png")).constData()), 0);
    }
};

// A file named twice would be edited twice (a quarter turn stored as a half turn) and stored twice, however
// the second line reaches it.
TEST_P(NamedTwiceTest, FailsTheParseNamingTheFileAndDeletesNothing)
{
    const NamedTwiceCase& c = GetParam();
    Job job;
    // page2.png comes first, so the repeated pair follows an already accepted page.
    EXPECT_FALSE(parse(header() + in("page2.png").toUtf8() + "\n" + in(c.first).toUtf8() + "\n"
                           + in(c.second).toUtf8() + "\n",
                       job));
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    // The ERROR line names the second path exactly as written in the job file, not a resolved
    // form.
    EXPECT_EQ(lines.at(lines.size() - 2),
              QStringLiteral("[ERROR      ] :   File: `%1' is named twice in the job file. Job file is corrupted. ")
                  .arg(in(c.second)));
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Parsing job file failed. "));
    for (const char* name : {"page1.png", "page2.png", "hard.png", "notes.txt", "job.dxi"})
        EXPECT_TRUE(QFile::exists(in(name))) << name;
}

// The cases repeat the same line, reach the file again through a ".." step, name a hard link
// beside its target, and name the contents file twice through "./".
INSTANTIATE_TEST_SUITE_P(
    Paths, NamedTwiceTest,
    ::testing::Values(NamedTwiceCase{"sameLineTwice", "page1.png", "page1.png"},
                      NamedTwiceCase{"throughAParentStep", "page1.png", "sub/../page1.png"},
                      NamedTwiceCase{"hardLinkBesideItsTarget", "page1.png", "hard.png"},
                      NamedTwiceCase{"contentsFileTwice", "notes.txt", "./notes.txt"}),
    [](const ::testing::TestParamInfo<NamedTwiceCase>& info) { return std::string(info.param.name); });

TEST_F(JobFileTest, PagesNamedThroughALinkToTheSpoolDirectoryAreTaken)
{
    // The spool directory itself may be named through a link; the page is then known by its canonical path.
    const QString alias = tmp.path() + QStringLiteral("/alias");
    ASSERT_TRUE(QFile::link(spool, alias));
    Job job;
    ASSERT_TRUE(parse(header() + alias.toUtf8() + "/page1.png\n", job));
    ASSERT_EQ(job.imageFiles().size(), 1);
    // canonicalPath resolves the alias and any link in the temporary directory's own path, so the
    // comparison holds wherever that directory lives.
    EXPECT_EQ(job.imageFiles().first().filePath(), QDir(spool).canonicalPath() + QStringLiteral("/page1.png"));
}

// --- The job file itself ----------------------------------------------------------------------------------

struct JobFileCase {
    const char* name;
    const char* target;      // what the link job.dxi points to: "%T" the temporary directory, "%S" the spool
};

void PrintTo(const JobFileCase& c, std::ostream* os) { *os << c.name; }

class LinkedJobFileTest : public JobFileTest, public ::testing::WithParamInterface<JobFileCase> {};

TEST_P(LinkedJobFileTest, IsRefusedWithoutReadingItsTarget)
{
    // A readable file that looks like a job: its lines must not reach the log.
    const QByteArray secret = "root:x:0:0:secret\n" + header().mid(11) + in("page1.png").toUtf8() + "\n";
    ASSERT_TRUE(writeFile(tmp.path() + QStringLiteral("/passwd"), secret));
    ASSERT_TRUE(writeFile(in("real.dxi"), secret));
    QString target = QString::fromUtf8(GetParam().target);
    target.replace(QStringLiteral("%T"), tmp.path()).replace(QStringLiteral("%S"), spool);
    // job.dxi is itself the link. Its target is either a file outside the spool or a real job file
    // inside it.
    ASSERT_TRUE(QFile::link(target, in("job.dxi")));

    Job job;
    log.mark();
    EXPECT_FALSE(job.parse(QFileInfo(in("job.dxi"))));
    const QStringList expected{
        QStringLiteral("[INFO       ] : Parsing job file contents. "),
        QStringLiteral("[ERROR      ] :   Job file: `%1' is not a regular file inside the spool directory. "
                       "it is a symbolic link").arg(in("job.dxi")),
        QStringLiteral("[ERROR      ] : Parsing job file failed. "),
    };
    // Exactly these three lines are expected. The absence of a "Printed file name" line shows the
    // target's contents were never logged.
    EXPECT_EQ(log.newLines(), expected);
    // The refused link, its target and the page all stay in place.
    EXPECT_TRUE(QFileInfo(in("job.dxi")).isSymLink());
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(QFile::exists(in("page1.png")));
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedJobFileTest,
                         ::testing::Values(JobFileCase{"toAFileOutside", "%T/passwd"},
                                           JobFileCase{"toAJobFileInside", "%S/real.dxi"}),
                         [](const ::testing::TestParamInfo<JobFileCase>& info) { return std::string(info.param.name); });

// --- Limits ---------------------------------------------------------------------------------------------

struct LimitCase {
    const char* name;
    int printedNameBytes;    // length of line 1
    int pageLineBytes;       // length of the one page line (padded with "/./" steps), 0: page1.png as it is
    int missingTextLines;    // lines naming missing contents files after the page
    const char* errorLine;   // nullptr: the file is read
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class JobFileLimitTest : public JobFileTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(JobFileLimitTest, OneErrorLineAndFilesKept)
{
    const LimitCase& c = GetParam();
    QByteArray body = header();
    // CR LF ends line 1: the CR is not counted.
    body.replace("Report.pdf\n", QByteArray(c.printedNameBytes, 'r') + "\r\n");
    QByteArray page = in("page1.png").toUtf8();
    if (c.pageLineBytes > 0) {
        // The same page, its path stretched with "./" steps (and one more slash) to the length wanted.
        const QByteArray prefix = spool.toUtf8() + '/';
        QByteArray steps;
        // page1.png is 9 bytes and each "./" adds 2, so the loop pads while the path stays within
        // the target. For a 21-byte prefix and target 4097, steps end at 4066 bytes, giving 4096.
        // The check below then adds one slash to reach 4097.
        while (prefix.size() + steps.size() + 2 + 9 <= c.pageLineBytes)
            steps += "./";
        if (prefix.size() + steps.size() + 9 < c.pageLineBytes)
            steps += '/';
        page = prefix + steps + "page1.png";
        ASSERT_EQ(page.size(), c.pageLineBytes);
    }
    body += page + "\r\n";
    for (int i = 0; i < c.missingTextLines; ++i)
        body += in("m").toUtf8() + QByteArray::number(i) + ".txt\n";

    Job job;
    log.mark();
    const bool parsed = parse(body, job);
    // A null errorLine means the parse must succeed. Otherwise it must fail.
    EXPECT_EQ(parsed, c.errorLine == nullptr);
    if (c.errorLine != nullptr) {
        const QStringList expected{
            QStringLiteral("[INFO       ] : Parsing job file contents. "),
            QStringLiteral("[ERROR      ] :   %1 ").arg(QString::fromUtf8(c.errorLine)),
            QStringLiteral("[ERROR      ] : Parsing job file failed. "),
        };
        // A failing limit logs exactly one detail line between the start line and the summary.
        EXPECT_EQ(log.newLines(), expected);
    } else {
        EXPECT_EQ(job.imageFiles().size(), 1);
        // 'r' is one byte in both UTF-8 and Windows-1252, so 4096 bytes give a name of 4096
        // characters.
        EXPECT_EQ(job.printedFileName().size(), c.printedNameBytes);
    }
    // Whatever the outcome, the page and the job file remain.
    for (const char* name : {"page1.png", "job.dxi"})
        EXPECT_TRUE(QFile::exists(in(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, JobFileLimitTest,
    ::testing::Values(LimitCase{"fileTooLarge", 2 * 1024 * 1024, 0, 0, "Job file is larger than 1048576 bytes."},
                      LimitCase{"firstLineTooLong", 4097, 0, 0, "Line 1 of the job file is longer than 4096 bytes."},
                      LimitCase{"firstLineAtTheLimit", 4096, 0, 0, nullptr},
                      LimitCase{"pageLineTooLong", 10, 4097, 0, "Line 11 of the job file is longer than 4096 bytes."},
                      LimitCase{"tooManyPathLines", 10, 0, 10000, "Job file names more than 10000 files."},
                      LimitCase{"pathLinesAtTheLimit", 10, 0, 9999, nullptr}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// --- Removal ------------------------------------------------------------------------------------------------

struct SwapCase {
    const char* name;
    const char* swapped;     // the file (or directory) of the parsed job replaced by a link to one outside
    const char* refused;     // the file whose removal is refused
    const char* reason;      // part of the reason
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedFileRemovalTest : public JobFileTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedFileRemovalTest, RemovesNothingOutsideTheSpool)
{
    // Outside: a directory laid out like the spool's, whose files must survive.
    const SwapCase& c = GetParam();
    // A directory outside the spool that repeats the names used inside it, so each swapped link
    // has a live target whose loss the test would see.
    const QString outside = tmp.path() + QStringLiteral("/elsewhere");
    for (const char* name : {"sub/page.png", "page2.png", "job.dxi"})
        ASSERT_TRUE(writeFile(outside + QLatin1Char('/') + QLatin1String(name), "outside"));
    ASSERT_TRUE(writeFile(in("sub/page.png"), "sub page"));

    Job job;
    // Parsing happens before the swap, so the job holds paths that were valid when parsed.
    ASSERT_TRUE(parse(header() + in("sub/page.png").toUtf8() + "\n" + in("page2.png").toUtf8() + "\n", job));
    const QString swapped = in(c.swapped);
    // Removes the real entry, recursively if it is a directory, and puts a link to its outside
    // twin under the same name.
    ASSERT_TRUE(QFileInfo(swapped).isDir() ? QDir(swapped).removeRecursively() : QFile::remove(swapped));
    ASSERT_TRUE(QFile::link(outside + QLatin1Char('/') + QLatin1String(c.swapped), swapped));

    log.mark();
    job.removeFiles();
    const QString refused = QStringLiteral("[ERROR      ] :   Unable to remove: `%1'. ").arg(in(c.refused));
    int refusals = 0;
    for (const QString& line : log.newLines()) {
        if (line.startsWith(refused)) {
            ++refusals;
            EXPECT_TRUE(line.contains(QString::fromUtf8(c.reason))) << line.toStdString();
        }
    }
    // Only the swapped entry is refused, and exactly once. The run still ends with the SUCCESS
    // line.
    EXPECT_EQ(refusals, 1) << log.newLines().join('\n').toStdString();
    EXPECT_EQ(log.newLines().last(), QStringLiteral("[SUCCESS    ] : Done. "));
    for (const char* name : {"sub/page.png", "page2.png", "job.dxi"})
        EXPECT_TRUE(QFile::exists(outside + QLatin1Char('/') + QLatin1String(name))) << name;
    // The refused link is left in place, not removed.
    EXPECT_TRUE(QFileInfo(swapped).isSymLink());
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedFileRemovalTest,
    ::testing::Values(SwapCase{"pageBecomesALink", "page2.png", "page2.png", "symbolic link"},
                      SwapCase{"directoryOnThePathBecomesALink", "sub", "sub/page.png", "`sub' on its path"},
                      SwapCase{"jobFileBecomesALink", "job.dxi", "job.dxi", "symbolic link"}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// --- Daylight saving time ---------------------------------------------------------------------------------

struct GapCase {
    const char* name;
    const char* zone;
    const char* date;
    const char* time;
    QDate expectedDate;      // the wall-clock reading expected in that zone
    QTime expectedTime;
    bool timeValid;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in a time zone with daylight saving time; the process's zone is restored afterwards.
class SkippedTimeTest : public JobFileTest, public ::testing::WithParamInterface<GapCase> {
protected:
    void SetUp() override
    {
        // Saves TZ before changing it, so TearDown can restore the old value or unset it if there
        // was none.
        hadZone_ = qEnvironmentVariableIsSet("TZ");
        zone_ = qgetenv("TZ");
        JobFileTest::SetUp();
        // tzset makes the C library reread TZ, so later local-time conversions use the case's
        // zone.
        qputenv("TZ", GetParam().zone);
        ::tzset();
    }
    void TearDown() override
    {
        // Restores the saved zone and calls tzset again, so later tests run in the process's
        // original zone.
        if (hadZone_)
            qputenv("TZ", zone_);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    bool hadZone_ = false;
    QByteArray zone_;
};

TEST_P(SkippedTimeTest, ReadsAsTheFirstValidTimeAfterIt)
{
    const GapCase& c = GetParam();
    QByteArray body = header();
    body.replace("12-31-2024", c.date).replace("23-59-58", c.time);
    Job job;
    ASSERT_TRUE(parse(body + in("page1.png").toUtf8() + "\n", job));
    EXPECT_TRUE(job.hasValidDate());
    EXPECT_EQ(job.hasValidTime(), c.timeValid);
    EXPECT_EQ(job.dateTime().date(), c.expectedDate);
    EXPECT_EQ(job.dateTime().time(), c.expectedTime);
    // A time in a skipped interval never makes the date invalid. When the time itself is valid,
    // the date is also not logged as empty.
    EXPECT_FALSE(log.contains(QStringLiteral("has no valid date")));
    if (c.timeValid) {
        EXPECT_FALSE(log.contains(QStringLiteral("Date: `'.")));
    }
}

// In Berlin, 02:30:15 and 02:00:00 on the skipped day both read as 03:00:00, the first valid time,
// not 03:30:15 one hour on. 01:59:59, just before the gap, is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Gaps, SkippedTimeTest,
    ::testing::Values(
        GapCase{"inTheSkippedHour", "Europe/Berlin", "03-31-2024", "02-30-15", QDate(2024, 3, 31), QTime(3, 0), true},
        GapCase{"atTheStartOfTheSkippedHour", "Europe/Berlin", "03-31-2024", "02-00-00", QDate(2024, 3, 31), QTime(3, 0),
                true},
        GapCase{"justBeforeTheSkippedHour", "Europe/Berlin", "03-31-2024", "01-59-59", QDate(2024, 3, 31),
                QTime(1, 59, 59), true},
        // Clocks there go from 00:00 to 01:00: a job without a readable time stands at the first valid time.
        GapCase{"skippedMidnight", "America/Santiago", "09-08-2024", "no time", QDate(2024, 9, 8), QTime(1, 0), false}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// A default job has an empty dataset object rather than a null one. It has no pages, zero
// resolution, an invalid date time and no flags.
TEST(JobRecordTest, DefaultJob)
{
    Job job;
    ASSERT_NE(job.dataset(), nullptr);
    EXPECT_EQ(job.dataset()->card(), 0u);
    EXPECT_TRUE(job.imageFiles().isEmpty());
    EXPECT_EQ(job.horizontalResolution(), 0u);
    EXPECT_FALSE(job.dateTime().isValid());
    EXPECT_EQ(job.flags(), 0);
}

TEST(JobRecordTest, FlagsAndQueryResult)
{
    Job job;
    job.setHeld(true);
    job.setSuspended(false);
    EXPECT_EQ(job.flags(), int(JobFlag::Held));
    // testFlag is true when any of the given bits is set: Held alone satisfies Held | Discarded.
    EXPECT_TRUE(job.testFlag(JobFlag::Held | JobFlag::Discarded));
    EXPECT_FALSE(job.testFlag(JobFlag::Suspended | JobFlag::Discarded));

    job.setFlag(JobFlag::QueryPartial, true);
    // Per these checks, setQueryResult(false, ...) leaves QueryPartial as it was.
    // setQueryResult(true, partial) sets it to partial. Neither call touches Held.
    job.setQueryResult(false, false);
    EXPECT_FALSE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    job.setQueryResult(true, false);
    EXPECT_TRUE(job.queryFound());
    EXPECT_FALSE(job.queryPartial());
    job.setQueryResult(true, true);
    EXPECT_TRUE(job.queryPartial());
    job.setQueryResult(false, false);
    EXPECT_TRUE(job.queryPartial());
    EXPECT_TRUE(job.isHeld());
}

// Copy construction and assignment duplicate both the job dataset and each page dataset, so
// changes to a copy leave the source unchanged. Plain values such as the resume action name are
// copied as well.
TEST_F(JobFileTest, CopiesAreDeepAndIndependent)
{
    Job job;
    ASSERT_TRUE(parse(header() + in("page1.png").toUtf8() + "\n", job));
    job.dataset()->putAndInsertString(DCM_PatientID, "P1");
    job.imageDataset(0)->putAndInsertString(DCM_PatientID, "IMG");
    job.setResumeActionName(QStringLiteral("store"));

    Job copy(job);
    copy.dataset()->putAndInsertString(DCM_PatientName, "Copy^Only");
    copy.imageDataset(0)->putAndInsertString(DCM_PatientID, "CHANGED");
    EXPECT_NE(copy.dataset(), job.dataset());
    EXPECT_FALSE(job.dataset()->tagExists(DCM_PatientName));
    OFString value;
    // The page dataset of the source still holds "IMG", though the copy's page was set to
    // "CHANGED".
    job.imageDataset(0)->findAndGetOFString(DCM_PatientID, value);
    EXPECT_EQ(value, "IMG");
    copy.dataset()->findAndGetOFString(DCM_PatientID, value);
    EXPECT_EQ(value, "P1");
    EXPECT_EQ(copy.resumeActionName(), QStringLiteral("store"));

    Job assigned;
    assigned = copy;
    EXPECT_NE(assigned.dataset(), copy.dataset());
    EXPECT_TRUE(assigned.dataset()->tagExists(DCM_PatientName));
    EXPECT_EQ(assigned.imageFiles().size(), 1);
}

// A page already gone is told and the others are removed.
TEST_F(JobFileTest, RemoveFilesGoesOnPastAFileAlreadyGone)
{
    Job job;
    ASSERT_TRUE(parse(header() + in("page1.png").toUtf8() + "\n" + in("page2.png").toUtf8() + "\n"
                          + in("notes.txt").toUtf8() + "\n",
                      job));
    // page1.png is deleted behind the job's back between parsing and removal.
    ASSERT_TRUE(QFile::remove(in("page1.png")));
    log.mark();
    job.removeFiles();
    const QStringList lines = log.newLines();
    // Files are removed in the order pages, contents file, job file. A missing file is reported at
    // INFO level and does not stop the run.
    const QStringList expected{
        QStringLiteral("[INFO       ] : Deleting files. "),
        QStringLiteral("[INFO       ] :   Not removed: `%1'. It is gone already. ").arg(in("page1.png")),
        QStringLiteral("[INFO       ] :   Removed: `%1'. ").arg(in("page2.png")),
        QStringLiteral("[INFO       ] :   Removed: `%1'. ").arg(in("notes.txt")),
        QStringLiteral("[INFO       ] :   Removed: `%1'. ").arg(in("job.dxi")),
        QStringLiteral("[SUCCESS    ] : Done. "),
    };
    EXPECT_EQ(lines, expected);
    for (const char* name : {"page2.png", "notes.txt", "job.dxi"})
        EXPECT_FALSE(QFile::exists(in(name))) << name;
}

} // namespace

#include "spool/drivertext.h"

namespace {

struct DriverTextCase {
    const char* name;
    QByteArray bytes;
    QString expected;
};

void PrintTo(const DriverTextCase& c, std::ostream* os) { *os << c.name; }

class DriverTextTest : public ::testing::TestWithParam<DriverTextCase> {};

TEST_P(DriverTextTest, ReadsUtf8OrWindows1252)
{
    // decodeDriverText reads bytes as UTF-8 if they are valid UTF-8 and otherwise as Windows-1252.
    EXPECT_EQ(decodeDriverText(GetParam().bytes), GetParam().expected);
}

// A UTF-8 byte order mark is dropped. Invalid UTF-8 anywhere, including a lead byte cut off at the
// end, makes the whole string read as Windows-1252. That encoding maps bytes 0x80 to 0x9F to
// printable characters, not control codes.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverTextTest,
    ::testing::Values(
        DriverTextCase{"Ascii", QByteArray("Report.pdf"), QStringLiteral("Report.pdf")},
        DriverTextCase{"Utf8", QByteArray("M\xC3\xBCller caf\xC3\xA9"), QString::fromUtf8("M\u00fcller caf\u00e9")},
        DriverTextCase{"Utf8WithBom", QByteArray("\xEF\xBB\xBFM\xC3\xBCller"), QString::fromUtf8("M\u00fcller")},
        DriverTextCase{"Windows1252", QByteArray("M\xFCller caf\xE9"), QString::fromUtf8("M\u00fcller caf\u00e9")},
        DriverTextCase{"Windows1252High", QByteArray("\x80 \x93quoted\x94 \x9F"), QString::fromUtf8("\u20ac \u201cquoted\u201d \u0178")},
        DriverTextCase{"TruncatedUtf8", QByteArray("abc\xC3"), QString::fromUtf8("abc\u00c3")}));

} // namespace
