#include "actions/run.h"
#include "actions/settag.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "spool/job.h"
#include "workflow/performnode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <sys/wait.h>

namespace {

const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `Run' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `Run' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `Run' action failed."));
const QString noInputs = logLine("INFO", 1, QStringLiteral("None input tags specified."));
const QString noOutputs = logLine("INFO", 1, QStringLiteral("None output tags specified."));

QString info1(const char* text)
{
    return logLine("INFO", 1, QString::fromUtf8(text));
}

// ---- Reading the configuration ----

using RunParseTest = ActionParseTest<Run>;

TEST_P(RunParseTest, LogsAndDecides)
{
    parseAndCompare();
}

INSTANTIATE_TEST_SUITE_P(
    Elements, RunParseTest,
    ::testing::Values(
        ParseCase{"commandOnly", "<Run name='r'><Command>/bin/true</Command></Run>", true,
                  {parsing, info1("Setting command name to: `/bin/true'."), noInputs, noOutputs, parsed}},
        ParseCase{"everyChild",
                  "<Run><Timeout>-1</Timeout><Command>plugin.sh</Command><Arguments>a||b</Arguments>"
                  "<Input tag='(0010,0020)'/><Input tag='0010, 0010'/><Output tag='(0010,0030)' type='Unique'/>"
                  "<Output tag='(0010,0040)' type='Global'/><Output tag='(0008,0050)'/><Extra/></Run>",
                  true,
                  {parsing, info1("Setting timeout value to: `-1'."), info1("Setting command name to: `plugin.sh'."),
                   info1("Setting command arguments to: `a||b'."), info1("Adding input tag: `PatientID'."),
                   info1("Adding input tag: `PatientName'."), info1("Adding unique output tag: `PatientBirthDate'."),
                   info1("Adding global output tag: `PatientSex'."), info1("Adding output tag: `AccessionNumber'."),
                   logLine("WARNING", 1, QStringLiteral("Unrecognized tag: `Extra'.")), parsed}},
        ParseCase{"timeoutNotANumber", "<Run><Timeout>abc</Timeout><Command>x</Command></Run>", true,
                  {parsing, info1("Setting timeout value to: `abc'."),
                   logLine("WARNING", 1, QStringLiteral("Invalid timeout value. Setting to default: `3000'.")),
                   info1("Setting command name to: `x'."), noInputs, noOutputs, parsed}},
        ParseCase{"typeInLowerCase", "<Run><Command>x</Command><Output tag='(0010,0020)' type='unique'/></Run>", true,
                  {parsing, info1("Setting command name to: `x'."),
                   logLine("WARNING", 1, QStringLiteral("Unkown output tag type: `unique'. Assuming global.")),
                   noInputs, parsed}},
        ParseCase{"typeWithLeadingBlank", "<Run><Command>x</Command><Output tag='(0010,0020)' type=' Unique'/></Run>",
                  true,
                  {parsing, info1("Setting command name to: `x'."),
                   logLine("WARNING", 1, QStringLiteral("Unkown output tag type: ` Unique'. Assuming global.")),
                   noInputs, parsed}},
        ParseCase{"noCommand", "<Run><Input tag='(0010,0020)'/></Run>", false,
                  {parsing, info1("Adding input tag: `PatientID'."),
                   logLine("ERROR", 1, QStringLiteral("Empty or no command specified.")), parseFailed}},
        ParseCase{"emptyCommand", "<Run><Command></Command></Run>", false,
                  {parsing, info1("Setting command name to: `'."),
                   logLine("ERROR", 1, QStringLiteral("Empty or no command specified.")), parseFailed}},
        ParseCase{"inputWithoutTag", "<Run><Command>x</Command><Input/><Input tag='(0010,0020)'/></Run>", false,
                  {parsing, info1("Setting command name to: `x'."),
                   logLine("ERROR", 1, QStringLiteral("No `tag' attribute found in `Input' element.")), parseFailed}},
        ParseCase{"outputWithEmptyTag", "<Run><Command>x</Command><Output tag='' type='Global'/></Run>", false,
                  {parsing, info1("Setting command name to: `x'."),
                   logLine("ERROR", 1, QStringLiteral("No `tag' attribute found in `Output' element.")), parseFailed}},
        ParseCase{"semicolon", "<Run><Input tag='(0010;0020)'/><Command>x</Command></Run>", false,
                  {parsing,
                   logLine("ERROR", 1,
                           QStringLiteral("Tag: `(0010;0020)' doesn't match standard DICOM tag notation: "
                                          "`(group, element)'.")),
                   parseFailed}},
        ParseCase{"groupNotHexadecimal", "<Run><Output tag='(\xd9\xa1,0010)'/></Run>", false,
                  {parsing,
                   logLine("ERROR", 1,
                           QStringLiteral("Unable to Capture DICOM tag group. Regexp group 1 value: `\u0661'.")),
                   parseFailed}},
        ParseCase{"elementNotHexadecimal", "<Run><Input tag='(0010,\xd9\xa1)'/></Run>", false,
                  {parsing,
                   logLine("ERROR", 1,
                           QStringLiteral("Unable to Capture DICOM tag element. Regexp group 2 value: `\u0661'.")),
                   parseFailed}}),
    CaseName());

class RunTest : public ActionTest<Run> {
protected:
    // Writes an executable shell script into the temporary directory and returns its path.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString file = path(name);
        EXPECT_TRUE(writeFile(file, "#!/bin/sh\n" + body + "\n"));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return file;
    }

    // Configures a Run of the command with further child elements.
    std::unique_ptr<::Run> runOf(const QString& command, const QString& children = QString())
    {
        auto run = configure(QStringLiteral("<Run><Command>%1</Command>%2</Run>").arg(command, children));
        log.mark();
        return run;
    }

    // The text of a tag in the job's dataset (image 0 and up: in that page's dataset), "<none>" without one.
    QString text(const DcmTagKey& tag, int image = -1)
    {
        QString value;
        DcmDataset* dataset = image < 0 ? job.dataset() : job.imageDataset(image);
        return readTagText(*dataset, tag, value) ? value : QStringLiteral("<none>");
    }

    // Blank files standing for the page images: the command only gets their paths.
    void pages(const QStringList& names)
    {
        for (const QString& name : names)
            ASSERT_TRUE(writeFile(path(name), "page"));
        // A job file names at least one file: a text file that does not exist is skipped.
        jobOf(names.isEmpty() ? QStringList{QStringLiteral("none.txt")} : names);
    }
};

TEST_F(RunTest, SettingsAfterParse)
{
    auto defaults = configure(QStringLiteral("<Run><Command>x</Command></Run>"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->timeout(), 3000);
    EXPECT_EQ(defaults->arguments(), QString());

    auto run = configure(QStringLiteral(
        "<Run><Timeout>5</Timeout><Timeout>-1</Timeout><Command> a\n</Command><Arguments>x</Arguments>"
        "<Arguments>|y|</Arguments><Input tag='(0010,0020)'/><Input tag='(0010,0020)'/>"
        "<Output tag='(0010,0030)' type='Unique'/><Output tag='(0010,0030)' type='unique'/></Run>"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->timeout(), -1);
    EXPECT_EQ(run->command(), QStringLiteral(" a\n"));
    EXPECT_EQ(run->arguments(), QStringLiteral("|y|"));
    ASSERT_EQ(run->inputTags().size(), 2);
    EXPECT_EQ(DcmTagKey(run->inputTags().at(1)), DCM_PatientID);
    ASSERT_EQ(run->outputTags().size(), 2);
    EXPECT_TRUE(run->outputTags().at(0).unique);
    EXPECT_FALSE(run->outputTags().at(1).unique);
}

// An odd-group input tag carries the private creator and so finds the entry SetTag defined; the same tag as
// an output tag carries none and stays unknown.
TEST_F(RunTest, PrivateTagsOnlyOnInput)
{
    SetTag setTag;
    ASSERT_TRUE(setTag.parse(xmlDocument(QStringLiteral("<SetTag tag='(0041,1001)' tagName='OrvelloRunIn'>v</SetTag>"))
                                 .documentElement()));
    log.mark();
    auto run = configure(QStringLiteral(
        "<Run><Command>x</Command><Input tag='(0041,1001)'/><Output tag='(0041,1001)' type='Global'/></Run>"));
    ASSERT_TRUE(run);
    EXPECT_EQ(log.newLines(), (QStringList{parsing, info1("Setting command name to: `x'."),
                                           info1("Adding input tag: `OrvelloRunIn'."),
                                           info1("Adding global output tag: `Unknown Tag & Data'."), parsed}));
    EXPECT_EQ(run->inputTags().at(0).getEVR(), EVR_LO);
    EXPECT_EQ(run->outputTags().at(0).tag.getEVR(), EVR_UNKNOWN);
}

// ---- Running the command ----

const QString performing = logLine("INFO", 0, QStringLiteral("Performing `Run' action."));
const QString performed = logLine("INFO", 0, QStringLiteral("Performing `Run' action finished."));
const QString performFailed = logLine("ERROR", 0, QStringLiteral("Performing `Run' action failed."));
const QString preparing = info1("Preparing environmental variables.");

QString executing(const QString& command)
{
    return logLine("INFO", 1, QStringLiteral("Executing command: `%1'.").arg(command));
}

struct ExitCase {
    const char* name;
    const char* body;   // the script after its shebang line
    bool ok;
    int flags;          // the job's flags afterwards
    QStringList tail;   // the lines after "Executing command"
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunExitTest : public RunTest, public ::testing::WithParamInterface<ExitCase> {};

// The job comes with a resume action name of its own: a suspension by the command empties it, so that the
// perform node names itself.
TEST_P(RunExitTest, ExitCodeDecides)
{
    const ExitCase& c = GetParam();
    pages({QStringLiteral("p1.png")});
    job.setResumeActionName(QStringLiteral("earlier"));
    const QString command = script(QStringLiteral("plugin.sh"), c.body);
    auto run = runOf(command, QStringLiteral("<Output tag='(0010,0020)'/>"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->perform(job), c.ok);
    EXPECT_EQ(job.flags(), c.flags);
    EXPECT_EQ(job.resumeActionName(), c.flags == JobFlag::Suspended ? QString() : QStringLiteral("earlier"));
    EXPECT_EQ(log.newLines(), QStringList({performing, preparing, executing(command)}) + c.tail);
    // Output is read only after exit code 0.
    EXPECT_EQ(text(DCM_PatientID), c.ok && c.flags == 0 ? QStringLiteral("out") : QStringLiteral("<none>"));
}

const QStringList readOne{info1("External tool exited noramlly."), info1("Setting tag values."),
                          logLine("INFO", 2, QStringLiteral("Setting global tag: `PatientID'. Value: `out'.")),
                          info1("Done."), performed};

QStringList failure(const char* code, const QString& errorOutput)
{
    return {logLine("ERROR", 1,
                    QStringLiteral("External tool returned with error code: %1.Standard error output: `%2'.")
                        .arg(QLatin1String(code), errorOutput)),
            performFailed};
}

QStringList failure(const char* code, const char* errorOutput)
{
    return failure(code, QString::fromUtf8(errorOutput));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RunExitTest,
    ::testing::Values(
        ExitCase{"zero", "echo out", true, 0, readOne},
        ExitCase{"suspend", "echo out; exit 253", true, JobFlag::Suspended,
                 {info1("Suspending job on plug-in request."), performed}},
        ExitCase{"discard", "echo out; exit 254", true, JobFlag::Discarded,
                 {info1("Discarding job on plug-in request."), performed}},
        ExitCase{"one", "echo out; printf 'went wrong' >&2; exit 1", false, 0, failure("1", "went wrong")},
        ExitCase{"lastCode", "exit 255", false, 0, failure("255", "")},
        ExitCase{"errorOutputUpToZeroByte", "printf 'a\\000b' >&2; exit 3", false, 0, failure("3", "a")},
        ExitCase{"crash", "echo out; printf 'dying' >&2; kill -SEGV $$", false, 0, failure("11", "dying")},
        // Only the first 4 KiB of standard error reach the log.
        ExitCase{"errorOutputCapped", "head -c 10000 /dev/zero | tr '\\000' e >&2; exit 1", false, 0,
                 failure("1", QString(4096, QLatin1Char('e')) + QStringLiteral("\u2026 (5904 more bytes)"))},
        // The mark counts every byte the command wrote and the log leaves out, up to the first zero byte.
        ExitCase{"errorOutputCountedWhole", "head -c 30000000 /dev/zero | tr '\\000' e >&2; exit 1", false, 0,
                 failure("1", QString(4096, QLatin1Char('e')) + QStringLiteral("\u2026 (29995904 more bytes)"))},
        ExitCase{"errorOutputCountedUpToZeroByte",
                 "{ head -c 2000000 /dev/zero | tr '\\000' e; printf '\\000more'; } >&2; exit 1", false, 0,
                 failure("1", QString(4096, QLatin1Char('e')) + QStringLiteral("\u2026 (1995904 more bytes)"))},
        // An 8-bit byte takes two bytes in the log: 2048 of them are shown, the rest counted as written.
        ExitCase{"errorOutputCountedInBytesWritten", "head -c 5000 /dev/zero | tr '\\000' '\\351' >&2; exit 1", false, 0,
                 failure("1", QString(2048, QChar(0xE9)) + QStringLiteral("\u2026 (2952 more bytes)"))}),
    CaseName());

// The environment holds the job's variables and nothing of the test's own; the job's file names reach the
// command as data only.
TEST_F(RunTest, EnvironmentDescribesTheJob)
{
    const QString odd = QStringLiteral("a;$(touch pwned)`touch pwned2` b.png");
    ASSERT_TRUE(writeFile(path(QStringLiteral("notes.txt")), "text"));
    pages({QStringLiteral("p1.png"), odd, QStringLiteral("notes.txt")});
    const QString record = path(QStringLiteral("env.txt"));
    auto run = runOf(script(QStringLiteral("plugin.sh"), "exec /usr/bin/env > \"$1\""),
                     QStringLiteral("<Arguments>%1</Arguments>").arg(record));
    ASSERT_TRUE(run);
    qputenv("ORVELLO_RUN_TEST_MARK", "1");
    EXPECT_TRUE(run->perform(job));
    qunsetenv("ORVELLO_RUN_TEST_MARK");

    QStringList variables = QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The shell that runs the script adds its own PWD.
    variables.removeIf([](const QString& v) { return v.startsWith(QLatin1String("PWD=")); });
    variables.sort();
    EXPECT_EQ(variables, (QStringList{QStringLiteral("CLIENT_HOST_NAME=client"),
                                      QStringLiteral("CONTENTS_FILE=") + path(QStringLiteral("notes.txt")),
                                      QStringLiteral("FILE1=") + path(QStringLiteral("p1.png")),
                                      QStringLiteral("FILE2=") + path(odd), QStringLiteral("NOFILES=2")}));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("pwned2"))));
}

TEST_F(RunTest, JobWithoutPagesOrContents)
{
    pages({});
    const QString record = path(QStringLiteral("env.txt"));
    auto run = runOf(script(QStringLiteral("plugin.sh"), "/usr/bin/env > \"$1\"; echo global; echo extra"),
                     QStringLiteral("<Arguments>%1</Arguments><Output tag='(0008,0050)' type='Unique'/>"
                                    "<Output tag='(0010,0020)'/>")
                         .arg(record));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    const QByteArray variables = readFile(record);
    EXPECT_TRUE(variables.contains("\nNOFILES=0\n") || variables.startsWith("NOFILES=0\n")) << variables.data();
    EXPECT_TRUE(variables.contains("CONTENTS_FILE=\n")) << variables.data();
    EXPECT_FALSE(variables.contains("FILE1")) << variables.data();
    // The unique tag takes no line.
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("global"));
}

// The arguments are split at every bar, empty parts kept, and reach the program unchanged.
TEST_F(RunTest, ArgumentsSplitAtBars)
{
    pages({});
    const QByteArray body = "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$3\"";
    const QString children = QStringLiteral(
        "<Output tag='(0010,0020)'/><Output tag='(0010,0010)'/><Output tag='(0008,0050)'/><Output tag='(0010,0030)'/>");
    auto run = runOf(script(QStringLiteral("plugin.sh"), body),
                     QStringLiteral("<Arguments>a||b $HOME;c</Arguments>") + children);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("3"));
    EXPECT_EQ(text(DCM_PatientName), QStringLiteral("a"));
    EXPECT_EQ(text(DCM_AccessionNumber), QStringLiteral("<none>"));  // an empty argument stores an empty value
    EXPECT_EQ(text(DCM_PatientBirthDate), QStringLiteral("b $HOME;c"));

    auto noArguments = runOf(script(QStringLiteral("plugin.sh"), body), children);
    ASSERT_TRUE(noArguments);
    EXPECT_TRUE(noArguments->perform(job));
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("1"));
}

// Input lines: the first value of each tag, a blank for a missing one, Latin-1 values in the locale's
// encoding, and a line break inside a value turned into a blank so that it cannot shift the lines.
TEST_F(RunTest, ExchangesTagValues)
{
    pages({QStringLiteral("p1.png"), QStringLiteral("p2.png")});
    DcmDataset& data = *job.dataset();
    data.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
    data.putAndInsertString(DCM_PatientName, "M\xfcller^Hans");
    data.putAndInsertString(DCM_PatientComments, "line 1\r\nline 2");
    data.putAndInsertString(DCM_StudyDescription, "old");
    job.imageDataset(1)->putAndInsertString(DCM_SeriesDescription, "old");
    const QString received = path(QStringLiteral("stdin.txt"));
    const QByteArray body = "IFS= read -r a; IFS= read -r b; IFS= read -r c; IFS= read -r d\n"
                            "printf '%s\\n' \"$a\" \"$b\" \"$c\" \"$d\" > \"$1\"\n"
                            "printf '%s\\r\\n' \"$b\" \"$a\" \"$d\" p1\n"
                            "printf 'p2'\n";
    auto run = runOf(script(QStringLiteral("plugin.sh"), body),
                     QStringLiteral("<Arguments>%1</Arguments><Input tag='(0008,0008)'/><Input tag='(0010,0010)'/>"
                                    "<Input tag='(0008,0050)'/><Input tag='(0010,4000)'/>"
                                    "<Output tag='(0010,0020)'/><Output tag='(0010,0020)'/>"
                                    "<Output tag='(0008,1030)' type='Global'/><Output tag='(0008,103E)' type='Unique'/>"
                                    "<Output tag='(0011,1001)'/><Output tag='(0008,1030)'/>")
                         .arg(received));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));

    EXPECT_EQ(readFile(received), QByteArray("ORIGINAL\nM\xc3\xbcller^Hans\n\nline 1  line 2\n"));
    // The same tag twice: the second line wins.
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("ORIGINAL"));
    // Lines after the output ran out store empty values, replacing what was there.
    EXPECT_EQ(text(DCM_StudyDescription), QStringLiteral("<none>"));
    EXPECT_TRUE(job.dataset()->tagExists(DCM_StudyDescription));
    EXPECT_EQ(text(DCM_SeriesDescription, 0), QStringLiteral("p1"));
    EXPECT_EQ(text(DCM_SeriesDescription, 1), QStringLiteral("p2"));
    EXPECT_EQ(text(DCM_SeriesDescription), QStringLiteral("<none>"));

    const QStringList lines = log.newLines();
    const QString command = path(QStringLiteral("plugin.sh"));
    EXPECT_EQ(lines.mid(3),
              (QStringList{
                  info1("Writing tag values to standard input."),
                  logLine("INFO", 2, QStringLiteral("Tag: `ImageType'. Value: `ORIGINAL'.")),
                  logLine("INFO", 2, QString::fromUtf8("Tag: `PatientName'. Value: `M\xc3\xbcller^Hans'.")),
                  logLine("WARNING", 2, QStringLiteral("Unable to get tag: `AccessionNumber' value. Inserting blank.")),
                  logLine("INFO", 2, QStringLiteral("Tag: `PatientComments'. Value: `line 1  line 2'.")),
                  info1("Done."),
                  info1("External tool exited noramlly."),
                  info1("Setting tag values."),
                  logLine("INFO", 2, QString::fromUtf8("Setting global tag: `PatientID'. Value: `M\xc3\xbcller^Hans'.")),
                  moveLine(2, "PatientID", "", "ISO_IR 100"),
                  logLine("INFO", 2, QStringLiteral("Setting global tag: `PatientID'. Value: `ORIGINAL'.")),
                  logLine("INFO", 2, QStringLiteral("Setting global tag: `StudyDescription'. Value: `line 1  line 2'.")),
                  logLine("INFO", 2, QStringLiteral("Setting unique tag: `SeriesDescription' for image 1. Value: `p1'.")),
                  logLine("INFO", 2, QStringLiteral("Setting unique tag: `SeriesDescription' for image 2. Value: `p2'.")),
                  logLine("INFO", 2, QStringLiteral("Setting global tag: `Unknown Tag & Data'. Value: `'.")),
                  logLine("ERROR", 2, QStringLiteral("Failed to set global tag: `Unknown Tag & Data' value.")),
                  logLine("INFO", 2, QStringLiteral("Setting global tag: `StudyDescription'. Value: `'.")),
                  info1("Done."), performed}));
}

// Each output line is read as the driver's text is: UTF-8 when valid, otherwise Windows-1252; a value ends at
// a NUL, and the line shows the value stored.
TEST_F(RunTest, OutputLinesAreDecodedEachOnItsOwn)
{
    pages({});
    auto run = runOf(script(QStringLiteral("plugin.sh"), "printf 'M\\374ller \\200\\r\\nM\\303\\274ller\\nA\\000B\\n'"),
                     QStringLiteral("<Output tag='(0010,0010)'/><Output tag='(0010,0020)'/>"
                                    "<Output tag='(0008,0050)'/>"));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    EXPECT_EQ(text(DCM_PatientName), QString::fromUtf8("M\xc3\xbcller \xe2\x82\xac"));
    EXPECT_EQ(text(DCM_PatientID), QString::fromUtf8("M\xc3\xbcller"));
    EXPECT_EQ(text(DCM_AccessionNumber), QStringLiteral("A"));
    const QStringList lines = log.newLines();
    EXPECT_NE(indexOfRun(lines, {logLine("INFO", 2, QString::fromUtf8("Setting global tag: `PatientName'. Value: "
                                                                      "`M\xc3\xbcller \xe2\x82\xac'.")),
                                 moveLine(2, "PatientName", "", "ISO_IR 192"),
                                 logLine("INFO", 2, QString::fromUtf8("Setting global tag: `PatientID'. Value: "
                                                                      "`M\xc3\xbcller'.")),
                                 logLine("INFO", 2, QStringLiteral("Setting global tag: `AccessionNumber'. Value: `A'."))}),
              -1)
        << lines.join('\n').toStdString();
}

TEST_F(RunTest, UniqueTagThatCannotBeStored)
{
    pages({QStringLiteral("p1.png")});
    auto run = runOf(script(QStringLiteral("plugin.sh"), "echo v"), QStringLiteral("<Output tag='(0013,1001)' type='Unique'/>"));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    EXPECT_TRUE(log.newLines().contains(
        logLine("ERROR", 2, QStringLiteral("Failed to set unique tag: `Unknown Tag & Data' value for 1 image."))));
}

// The command file must exist; the line joins the working directory and the command as written.
TEST_F(RunTest, MissingCommand)
{
    pages({});
    const QString missing = path(QStringLiteral("missing.sh"));
    for (const QString& command : {QStringLiteral("tools/missing.sh"), missing}) {
        auto run = runOf(command);
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->perform(job));
        EXPECT_EQ(log.newLines(),
                  (QStringList{performing,
                               logLine("ERROR", 1, QStringLiteral("File: `%1/%2' does not exist.")
                                                       .arg(QDir::currentPath(), command)),
                               performFailed}));
    }
}

// A command without a slash is the file in the working directory, never one found through the search path.
TEST_F(RunTest, RelativeCommandIsTakenFromTheWorkingDirectory)
{
    pages({});
    script(QStringLiteral("ls"), "echo local");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    auto run = runOf(QStringLiteral("ls"), QStringLiteral("<Output tag='(0010,0020)'/>"));
    const bool ok = run && run->perform(job);
    QDir::setCurrent(previous);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("local"));
}

// A command that cannot be started fails the action; the system's reason is the detail of the ERROR line.
struct StartCase {
    const char* name;
    bool program;        // an executable script, or a data file
    int argumentLength;  // the length of its one argument
    const char* reason;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunStartTest : public RunTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RunStartTest, ReasonIsLogged)
{
    const StartCase& c = GetParam();
    pages({});
    QString file = path(QStringLiteral("data.txt"));
    if (c.program)
        file = script(QStringLiteral("plugin.sh"), "exit 0");
    else
        ASSERT_TRUE(writeFile(file, "not a program"));
    auto run = runOf(file, QStringLiteral("<Arguments>%1</Arguments>").arg(QString(c.argumentLength, QLatin1Char('a'))));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->perform(job));
    EXPECT_EQ(log.newLines(),
              (QStringList{performing, preparing, executing(file),
                           logLine("ERROR", 1, QStringLiteral("Timeout. Failed to start the command."))
                               + QString::fromUtf8(c.reason),
                           performFailed}));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunStartTest,
    ::testing::Values(StartCase{"fileThatIsNoProgram", false, 0, "execve: Permission denied"},
                      // One argument over the system's limit of 128 KiB.
                      StartCase{"argumentTooLong", true, 200000, "execve: Argument list too long"}),
    CaseName());

// A command that outlives the time-out fails the action and is killed before perform returns.
struct TimeoutCase {
    const char* name;
    const char* body;      // the script; it writes its process id first
    bool bigInput;         // an input value larger than a pipe holds
    const char* message;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunTimeoutTest : public RunTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(RunTimeoutTest, CommandIsKilled)
{
    const TimeoutCase& c = GetParam();
    pages({});
    const QByteArray value = c.bigInput ? QByteArray(200000, 'x') : QByteArray("value");
    job.dataset()->putAndInsertString(DCM_PatientComments, value.constData());
    const QString pidFile = path(QStringLiteral("pid"));
    auto run = runOf(script(QStringLiteral("plugin.sh"), "echo $$ > \"$1\"\n" + QByteArray(c.body)),
                     QStringLiteral("<Timeout>1000</Timeout><Arguments>%1</Arguments><Input tag='(0010,4000)'/>")
                         .arg(pidFile));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->perform(job));
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{logLine("ERROR", 1, QString::fromLatin1(c.message)), performFailed}));
    const pid_t pid = pid_t(QString::fromLatin1(readFile(pidFile)).trimmed().toInt());
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RunTimeoutTest,
    ::testing::Values(TimeoutCase{"runsTooLong", "exec sleep 60", false, "Timeout. Failed to execute command."},
                      TimeoutCase{"waitsForEndOfInput", "exec /bin/cat > /dev/null", false,
                                  "Timeout. Failed to execute command."},
                      TimeoutCase{"readsNoInput", "exec sleep 60", true, "Timeout. Failed to write tag values."}),
    CaseName());

// A process that has ended: gone, or a zombie left to whoever reaps orphans.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "Z";
}

// What the command starts in the background ends with it at the time-out.
TEST_F(RunTest, BackgroundProcessEndsWithTheCommand)
{
    pages({});
    const QString pidFile = path(QStringLiteral("pid"));
    auto run = runOf(script(QStringLiteral("plugin.sh"), "sleep 300 &\necho $! > \"$1\"\nwait"),
                     QStringLiteral("<Timeout>1000</Timeout><Arguments>%1</Arguments>").arg(pidFile));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->perform(job));
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{logLine("ERROR", 1, QStringLiteral("Timeout. Failed to execute command.")), performFailed}));
    const pid_t pid = pid_t(QString::fromLatin1(readFile(pidFile)).trimmed().toInt());
    ASSERT_GT(pid, 0);
    // The kill is sent before perform returns; the orphan is reaped by another process, so allow it a moment.
    QDeadlineTimer deadline(10000);
    while (!hasEnded(pid) && !deadline.hasExpired())
        QThread::msleep(10);
    EXPECT_TRUE(hasEnded(pid));
    if (!hasEnded(pid))
        ::kill(pid, SIGKILL);
}

// Whether the process is gone altogether: neither running nor a zombie.
bool isGone(qint64 pid)
{
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The process ids that a file lists, one per line.
QList<qint64> pidsIn(const QString& file)
{
    QList<qint64> pids;
    for (const QByteArray& line : readFile(file).split('\n')) {
        if (!line.trimmed().isEmpty())
            pids.append(line.trimmed().toLongLong());
    }
    return pids;
}

// Whatever the command started is ended and reaped before perform returns, whether it stayed in the command's
// process group, left it for a session of its own, or was orphaned by a process that ended first; the command
// itself may end by its exit or at the time-out. Each script writes the ids of the processes it leaves behind
// into the file $1, and ends once they are written.
struct LeftoverCase {
    const char* name;
    const char* body;
    int processes; // how many ids the script writes
    bool ok;
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLeftoverTest : public RunTest, public ::testing::WithParamInterface<LeftoverCase> {};

// Waits until the file lists n lines: the body of the scripts below.
#define WAIT_FOR_PIDS(n) "while [ \"$(wc -l < \"$1\")\" -lt " #n " ]; do sleep 0.01; done\n"

TEST_P(RunLeftoverTest, NothingIsLeftBehind)
{
    const LeftoverCase& c = GetParam();
    pages({});
    // A child of this process that the command has nothing to do with, and an orphan it adopted before the
    // command ran: both stay.
    auto warmUp = runOf(script(QStringLiteral("true.sh"), "exit 0"));
    ASSERT_TRUE(warmUp && warmUp->perform(job));
    QProcess own;
    own.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(own.waitForStarted());
    QProcess parent;
    parent.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 300 & echo $!")});
    ASSERT_TRUE(parent.waitForFinished());
    const qint64 adopted = parent.readAllStandardOutput().trimmed().toLongLong();
    ASSERT_GT(adopted, 0);

    const QString pidFile = path(QStringLiteral("pids"));
    ASSERT_TRUE(writeFile(pidFile, ""));
    auto run = runOf(script(QStringLiteral("plugin.sh"), c.body),
                     QStringLiteral("<Timeout>2000</Timeout><Arguments>%1</Arguments>").arg(pidFile));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->perform(job), c.ok);
    const QList<qint64> pids = pidsIn(pidFile);
    EXPECT_EQ(pids.size(), c.processes);
    for (const qint64 pid : pids) {
        EXPECT_TRUE(isGone(pid)) << "process " << pid << " is left";
        if (!isGone(pid))
            ::kill(pid_t(pid), SIGKILL);
    }

    EXPECT_EQ(own.state(), QProcess::Running);
    EXPECT_FALSE(isGone(adopted));
    EXPECT_EQ(::kill(pid_t(adopted), 0), 0);
    own.kill();
    own.waitForFinished();
    ::kill(pid_t(adopted), SIGKILL);
    ::waitpid(pid_t(adopted), nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, RunLeftoverTest,
    ::testing::Values(
        LeftoverCase{"backgroundAfterExit", "sleep 300 &\necho $! >> \"$1\"\nexit 0", 1, true},
        LeftoverCase{"backgroundAfterFailure", "sleep 300 &\necho $! >> \"$1\"\nexit 1", 1, false},
        LeftoverCase{"ownSessionAfterExit", "setsid sleep 300 &\necho $! >> \"$1\"\nexit 0", 1, true},
        LeftoverCase{"grandchildInOwnSessionAfterExit",
                     "sh -c 'setsid sleep 300 & echo $! >> \"$0\"; wait' \"$1\" &\necho $! >> \"$1\"\n"
                     WAIT_FOR_PIDS(2) "exit 0",
                     2, true},
        LeftoverCase{"grandchildInOwnSessionAtTimeout",
                     "sh -c 'setsid sleep 300 & echo $! >> \"$0\"; wait' \"$1\" &\necho $! >> \"$1\"\n"
                     WAIT_FOR_PIDS(2) "wait",
                     2, false},
        // A daemon: its session's leader ends at once, leaving its own child an orphan of no one of the command.
        LeftoverCase{"orphanOfAnEndedSession",
                     "setsid sh -c 'sleep 300 & echo $! >> \"$0\"' \"$1\"\n" WAIT_FOR_PIDS(1) "exit 0", 1, true}),
    CaseName());

// Standard output is read up to a bound, and only when output tags want it: a command that writes more is
// killed at once, whatever its time-out.
struct OutputCase {
    const char* name;
    const char* body;
    bool outputTag;
    bool ok;
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunOutputTest : public RunTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(RunOutputTest, IsBounded)
{
    const OutputCase& c = GetParam();
    pages({});
    auto run = runOf(script(QStringLiteral("plugin.sh"), c.body),
                     QStringLiteral("<Timeout>60000</Timeout>")
                         + (c.outputTag ? QStringLiteral("<Output tag='(0010,0020)'/>") : QString()));
    ASSERT_TRUE(run);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(run->perform(job), c.ok);
    EXPECT_LT(timer.elapsed(), 30000);
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    if (c.ok) {
        EXPECT_EQ(lines.last(), performed);
        EXPECT_EQ(text(DCM_PatientID), c.outputTag ? QStringLiteral("v") : QStringLiteral("<none>"));
    } else {
        EXPECT_EQ(lines.mid(lines.size() - 2),
                  (QStringList{logLine("ERROR", 1,
                                       QStringLiteral("The command wrote more than `1048576' bytes to standard output.")),
                               performFailed}));
        EXPECT_EQ(text(DCM_PatientID), QStringLiteral("<none>"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, RunOutputTest,
    ::testing::Values(OutputCase{"endless", "exec cat /dev/zero", true, false},
                      OutputCase{"overTheBoundThenExit", "printf 'v\\n'; head -c 1048575 /dev/zero", true, false},
                      OutputCase{"atTheBound", "printf 'v\\n'; head -c 1048574 /dev/zero", true, true},
                      OutputCase{"notWantedWithoutOutputTags", "head -c 3000000 /dev/zero", false, true}),
    CaseName());

// An input tag of any value representation hands over the text form of its first value; a sequence or a
// missing element gives a blank line and the WARNING.
TEST_F(RunTest, InputTagsOfNumericValueRepresentations)
{
    pages({});
    DcmDataset& data = *job.dataset();
    ASSERT_TRUE(data.putAndInsertUint16(DCM_Rows, 512).good());
    ASSERT_TRUE(data.putAndInsertString(DCM_AcquisitionMatrix, "256\\0\\0\\192").good());
    ASSERT_TRUE(data.putAndInsertString(DCM_ImagerPixelSpacing, " 0.5\\0.25").good());
    DcmItem* item = nullptr;
    ASSERT_TRUE(data.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
    const QString received = path(QStringLiteral("stdin.txt"));
    auto run = runOf(script(QStringLiteral("plugin.sh"),
                            "for n in 1 2 3 4 5; do IFS= read -r v; printf '%s\\n' \"$v\"; done > \"$1\""),
                     QStringLiteral("<Arguments>%1</Arguments><Input tag='(0028,0010)'/><Input tag='(0018,1310)'/>"
                                    "<Input tag='(0018,1164)'/><Input tag='(0008,1140)'/><Input tag='(0028,0011)'/>")
                         .arg(received));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    EXPECT_EQ(readFile(received), QByteArray("512\n256\n0.5\n\n\n"));
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.mid(4, 5),
              (QStringList{
                  logLine("INFO", 2, QStringLiteral("Tag: `Rows'. Value: `512'.")),
                  logLine("INFO", 2, QStringLiteral("Tag: `AcquisitionMatrix'. Value: `256'.")),
                  logLine("INFO", 2, QStringLiteral("Tag: `ImagerPixelSpacing'. Value: `0.5'.")),
                  logLine("WARNING", 2,
                          QStringLiteral("Unable to get tag: `ReferencedImageSequence' value. Inserting blank.")),
                  logLine("WARNING", 2, QStringLiteral("Unable to get tag: `Columns' value. Inserting blank."))}));
}

// A command that ends without reading its input is no time-out: its exit code decides.
TEST_F(RunTest, CommandEndsWithoutReadingInput)
{
    pages({});
    job.dataset()->putAndInsertString(DCM_PatientComments, QByteArray(200000, 'x').constData());
    auto run = runOf(script(QStringLiteral("plugin.sh"), "echo done"),
                     QStringLiteral("<Input tag='(0010,4000)'/><Output tag='(0010,0020)'/>"));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->perform(job));
    EXPECT_EQ(text(DCM_PatientID), QStringLiteral("done"));
}

// In a workflow, the command's suspension makes the perform node the point of resumption; when the job is
// resumed there, the command runs again and may suspend it again at the same point.
TEST_F(RunTest, SuspensionResumesAtThePerformNode)
{
    pages({});
    auto run = runOf(script(QStringLiteral("plugin.sh"), "exit 253"));
    ASSERT_TRUE(run);
    PerformNode node;
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<Perform action='plugin' onError='Discard'/>")).documentElement()));
    ActionMap actions;
    actions[QStringLiteral("plugin")] = std::move(run);

    for (int pass = 0; pass < 2; ++pass) {
        log.mark();
        node.execute(job, actions);
        EXPECT_EQ(job.flags(), int(JobFlag::Suspended));
        EXPECT_EQ(job.resumeActionName(), QStringLiteral("plugin"));
        const QStringList lines = log.newLines();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.mid(lines.size() - 2),
                  (QStringList{info1("Setting resume action name to: `plugin'."),
                               logLine("INFO", 0, QStringLiteral("Performed."))}));
        // What the application does before it runs a suspended job again.
        job.setSuspended(false);
        job.setResumed(true);
    }
}

} // namespace
