/*
 * Tests two job-parsing actions. The first pulls DICOM values out of the job's printed file name
 * with regular-expression DcmTag rules. The second matches the same kind of rules line by line
 * against the job's contents text file and rewrites each matching line through a replace pattern.
 * Parse cases feed one XML element to an action and compare its accept or refuse result and its
 * log lines. Perform cases build a job in a fixture, configure the action, mark the log, run
 * perform, then check the new log lines, the job's top-level dataset and that the first image
 * dataset gained nothing. Further tests cover read limits, matching budgets, text encodings, and
 * contents files that vanish or are swapped, with dictionary-less checks run in child processes.
 */
#include "actions/parsejobfilename.h"
#include "actions/parsejobtextfile.h"
#include "actions/settag.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "spool/job.h"

#include <QFile>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

// The data dictionary is process-wide: private groups 0071 to 0077 belong to these tests.

// One expected top-level element of the job's dataset.
struct TagValue {
    // The tag key split in two so case tables can list it as plain hexadecimal numbers, e.g.
    // {0x0010, 0x0020, "12345"}.
    quint16 group;
    quint16 element;
    const char* text; // the value; "<none>" when absent, "<empty>" when present without a value
};

QString elementText(DcmItem& item, quint16 group, quint16 element)
{
    DcmElement* found = nullptr;
    if (item.findAndGetElement(DcmTagKey(group, element), found, OFFalse).bad() || found == nullptr)
        return QStringLiteral("<none>");
    // Checked before reading the value, so an element written with no value (e.g. by a rule whose
    // capture took part in nothing) is told apart from one never written.
    if (found->getLength() == 0)
        return QStringLiteral("<empty>");
    QString value;
    // The marker keeps a value that readTagText reports as unreadable from ever comparing equal to
    // an expected text.
    return readTagText(item, DcmTagKey(group, element), value) ? value : QStringLiteral("<not text>");
}

// Uses EXPECT rather than ASSERT so every listed tag is checked even after a mismatch.
void expectValues(DcmItem& item, const QList<TagValue>& values)
{
    // The failure message names the tag with both halves padded to four hex digits, e.g.
    // "(0010,0020)", so the failing row of a case table is easy to find.
    for (const TagValue& v : values)
        EXPECT_EQ(elementText(item, v.group, v.element), QString::fromUtf8(v.text))
            << QStringLiteral("(%1,%2)").arg(v.group, 4, 16, QLatin1Char('0')).arg(v.element, 4, 16, QLatin1Char('0')).toStdString();
}

// These helpers build expected log lines through logLine at a level and a depth: depth 0 holds an
// action's begin and end lines, depth 1 holds the lines about single rules and files.
QString infoLine(int depth, const char* text) { return logLine("INFO", depth, QString::fromUtf8(text)); }
QString errorLine(int depth, const char* text) { return logLine("ERROR", depth, QString::fromUtf8(text)); }
QString warningLine(int depth, const char* text) { return logLine("WARNING", depth, QString::fromUtf8(text)); }
QString successLine(int depth, const char* text) { return logLine("SUCCESS", depth, QString::fromUtf8(text)); }

// ---- Reading the rules of ParseJobFileName

using ParseJobFileNameParseTest = ActionParseTest<ParseJobFileName>;

// Each ParseCase gives a name, the XML element, whether parse must accept it, and the full list of
// log lines expected from it.
TEST_P(ParseJobFileNameParseTest, LogsAndDecides)
{
    parseAndCompare();
}

// These begin, finished and failed lines frame every ParseJobFileName parse case. The failed line
// always comes last, after the ERROR that caused it.
const QString nameBegin = infoLine(0, "Parsing `ParseJobFileName' action.");
const QString nameFinished = successLine(0, "Parsing `ParseJobFileName' action finished.");
const QString nameFailed = errorLine(0, "Parsing `ParseJobFileName' action failed.");
// Logged at depth 1 when reading ends with no DcmTag rule accepted, just before the failed line.
// It follows the warnings for children that were skipped.
const QString noneValid = errorLine(1, "None valid `DcmTag' element found.");

// The cases show the parse rules. Text between children is ignored, and the tag notation takes
// optional spaces after the comma. Other children, including a lower-case "dcmtag", are only
// warned about. Tags missing from the dictionary are still accepted under the name "Unknown Tag &
// Data". The first bad DcmTag fails the whole parse and ends reading, so the "never read" rule
// logs nothing. Group or element characters that pass the notation check but are not hexadecimal
// digits fail at the conversion step, which reports the captured text.
INSTANTIATE_TEST_SUITE_P(
    Elements, ParseJobFileNameParseTest,
    ::testing::Values(
        ParseCase{"twoRules",
                  "<ParseJobFileName name='n'>ignored text<DcmTag tag='(0010,0020)'>^(\\d+)_</DcmTag>"
                  "<DcmTag tag='0008, 0050'>_([A-Z0-9]+)\\.</DcmTag></ParseJobFileName>",
                  true,
                  {nameBegin, infoLine(1, "Adding tag: `PatientID' with coresponding regexp: `^(\\d+)_'."),
                   infoLine(1, "Adding tag: `AccessionNumber' with coresponding regexp: `_([A-Z0-9]+)\\.'."),
                   nameFinished}},
        // The value is the first capture: an expression without one would set its tag empty.
        ParseCase{"expressionWithoutGroup",
                  "<ParseJobFileName><DcmTag tag='(0010,0020)'>PDF</DcmTag>"
                  "<DcmTag tag='(0008,0050)'>(?:ACC)(\\d+)</DcmTag></ParseJobFileName>",
                  true,
                  {nameBegin, infoLine(1, "Adding tag: `PatientID' with coresponding regexp: `PDF'."),
                   warningLine(1, "The expression: `PDF' has no capture group: its tag is set to an empty value "
                                  "whenever it matches."),
                   infoLine(1, "Adding tag: `AccessionNumber' with coresponding regexp: `(?:ACC)(\\d+)'."),
                   nameFinished}},
        ParseCase{"otherChildrenWarnedAbout",
                  "<ParseJobFileName><Note/><DcmTag tag='(0010,0020)'> (\\d+) </DcmTag><dcmtag/></ParseJobFileName>",
                  true,
                  {nameBegin, warningLine(1, "Unrecognized tag: `Note'."),
                   infoLine(1, "Adding tag: `PatientID' with coresponding regexp: ` (\\d+) '."),
                   warningLine(1, "Unrecognized tag: `dcmtag'."), nameFinished}},
        ParseCase{"onlyOtherChildren", "<ParseJobFileName><A/><B>x</B></ParseJobFileName>", false,
                  {nameBegin, warningLine(1, "Unrecognized tag: `A'."), warningLine(1, "Unrecognized tag: `B'."), noneValid,
                   nameFailed}},
        ParseCase{"noChildren", "<ParseJobFileName name='n'/>", false, {nameBegin, noneValid, nameFailed}},
        ParseCase{"unknownTagsAccepted",
                  "<ParseJobFileName><DcmTag tag='(0010,9999)'>a</DcmTag><DcmTag tag='(0077,1001)'>b</DcmTag>"
                  "</ParseJobFileName>",
                  true,
                  {nameBegin, infoLine(1, "Adding tag: `Unknown Tag & Data' with coresponding regexp: `a'."),
                   warningLine(1, "The expression: `a' has no capture group: its tag is set to an empty value "
                                  "whenever it matches."),
                   infoLine(1, "Adding tag: `Unknown Tag & Data' with coresponding regexp: `b'."),
                   warningLine(1, "The expression: `b' has no capture group: its tag is set to an empty value "
                                  "whenever it matches."),
                   nameFinished}},
        ParseCase{"noTagAttribute", "<ParseJobFileName><DcmTag>a</DcmTag></ParseJobFileName>", false,
                  {nameBegin, errorLine(1, "No `tag' attribute found in `DcmTag' element."), nameFailed}},
        ParseCase{"emptyExpression",
                  "<ParseJobFileName><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag><DcmTag tag='(0010,0020)'/>"
                  "<DcmTag tag='(0010,0020)'>never read</DcmTag></ParseJobFileName>",
                  false,
                  {nameBegin, infoLine(1, "Adding tag: `PatientID' with coresponding regexp: `(\\d+)'."),
                   errorLine(1, "Empty `DcmTag' element found. You have to provide a regular expression for matching."),
                   nameFailed}},
        ParseCase{"invalidExpression", "<ParseJobFileName><DcmTag tag='(0010,0020)'>(</DcmTag></ParseJobFileName>",
                  false, {nameBegin, errorLine(1, "Invalid regular expression :`(' provided."), nameFailed}},
        ParseCase{"notationMismatch", "<ParseJobFileName><DcmTag tag='(0010;0020)'>a</DcmTag></ParseJobFileName>",
                  false,
                  {nameBegin,
                   errorLine(1, "Tag: `(0010;0020)' doesn't match standard DICOM tag notation: `(group, element)'."),
                   nameFailed}},
        ParseCase{"groupNotHexadecimal",
                  "<ParseJobFileName><DcmTag tag='(\xd9\xa1\xd9\xa2,0010)'>a</DcmTag></ParseJobFileName>", false,
                  {nameBegin, errorLine(1, "Unable to Capture DICOM tag group. Regexp group 1 value: `\xd9\xa1\xd9\xa2'."),
                   nameFailed}},
        ParseCase{"elementNotHexadecimal",
                  "<ParseJobFileName><DcmTag tag='(0010,\xd9\xa1)'>a</DcmTag></ParseJobFileName>", false,
                  {nameBegin, errorLine(1, "Unable to Capture DICOM tag element. Regexp group 2 value: `\xd9\xa1'."),
                   nameFailed}}),
    CaseName());

// Without a data dictionary ParseJobFileName refuses its rules, while ParseJobTextFile takes them with unknown
// tags. The dictionary loads once per process, so each check runs in a fresh process of its own whose exit code
// says whether result and log were as expected.
int parseWithoutDictionary(bool fileName)
{
    // A dictionary path that does not exist leaves DCMTK's data dictionary without entries once
    // this child process loads it. Tag names then cannot be looked up.
    qputenv("DCMDICTPATH", "/nonexistent/dicom.dic");
    // Starts false, so any path that skips the checks below still exits with code 1.
    bool asExpected = false;
    {
        // The inner block lets LogCapture's destructor run before std::_Exit, which runs no
        // destructors of its own.
        LogCapture log;
        // Marks the log so newLines returns only the lines logged by the parse below.
        log.mark();
        const QDomElement element = xmlDocument(fileName
            ? QStringLiteral("<ParseJobFileName><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobFileName>")
            : QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobTextFile>"))
                                        .documentElement();
        if (fileName) {
            ParseJobFileName action;
            // Without a dictionary ParseJobFileName refuses the rule, and it logs neither an
            // "Adding tag" line nor a rule-level ERROR, only the begin and failed lines.
            asExpected = !action.parse(element) && log.newLines() == QStringList{nameBegin, nameFailed};
        } else {
            ParseJobTextFile action;
            // ParseJobTextFile still accepts the rule. PatientID's name comes from the dictionary,
            // so here it is logged as "Unknown Tag & Data", after the default replace pattern
            // line.
            asExpected = action.parse(element)
                && log.newLines()
                    == QStringList{infoLine(0, "Parsing `ParseJobTextFile' action."),
                                   infoLine(1, "Setting replace pattern to: `\\1'."),
                                   infoLine(1, "Adding tag: `Unknown Tag & Data' with coresponding regexp: `(\\d+)'."),
                                   successLine(0, "Parsing `ParseJobTextFile' action finished.")};
        }
    }
    // std::_Exit ends the child at once with the code, skipping atexit handlers and static
    // destructors, so the exit code alone carries the verdict back to EXPECT_EXIT.
    std::_Exit(asExpected ? 0 : 1);
}

// Both checks expect exit code 0, meaning the result and the log matched inside the child. Any
// other outcome shows up as a failed exit expectation.
TEST(ParseJobWithoutDictionaryTest, FileNameRulesAreRefusedTextFileRulesAccepted)
{
    // The threadsafe style re-executes the test binary for each death test instead of forking this
    // process. The child therefore starts with no dictionary loaded and reads the DCMDICTPATH set
    // above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the child writes to stderr; only the exit code is judged.
    EXPECT_EXIT(parseWithoutDictionary(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parseWithoutDictionary(false), ::testing::ExitedWithCode(0), "");
}

// ---- Running ParseJobFileName

struct NameCase {
    const char* name;
    // The printed file name given to jobOf; the action matches its rules against this name.
    const char* printedFileName;
    const char* setTag; // a SetTag element configured (not run) before the rules, or nullptr
    const char* xml;
    QList<TagValue> values;
    QStringList lines; // the log of the run between its first line and its end line
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ParseJobFileNamePerformTest : public ActionTest<ParseJobFileName>,
                                    public ::testing::WithParamInterface<NameCase> {};

// A case passes only when perform succeeds, the whole new log equals the expected frame around the
// case's lines, and the expected values sit in the job's top-level dataset.
TEST_P(ParseJobFileNamePerformTest, FillsTheJobDataset)
{
    const NameCase& c = GetParam();
    // The job needs one page. Its contents do not matter, since only the printed name is matched.
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
    jobOf({QStringLiteral("page.png")}, QString::fromUtf8(c.printedFileName));
    // Only parsed, never performed. The privateTagDefinedBySetTag case shows that parsing a SetTag
    // with tagName and vr is enough to let ParseJobFileName write that private tag under that
    // name.
    if (c.setTag) {
        SetTag setTag;
        ASSERT_TRUE(setTag.parse(xmlDocument(QString::fromUtf8(c.setTag)).documentElement()));
    }
    // Configured after the job and any SetTag exist. A null action means parse refused the XML,
    // and the test stops there.
    auto action = configure(QString::fromUtf8(c.xml));
    ASSERT_TRUE(action);
    // Marking here leaves the parse lines out, so only the lines of perform are compared.
    log.mark();
    EXPECT_TRUE(action->perform(job));
    // Every run starts with these two lines, the second echoing the printed file name, before any
    // per-rule line.
    QStringList expected{infoLine(0, "Parsing job name."),
                         logLine("INFO", 1, QStringLiteral("Job file name: `%1'.").arg(QString::fromUtf8(c.printedFileName)))};
    expected << c.lines << successLine(0, "Parsing finished.");
    EXPECT_EQ(log.newLines(), expected);
    expectValues(*job.dataset(), c.values);
    // Values go only into the job's dataset: the first image dataset must stay with zero elements.
    EXPECT_EQ(job.imageDataset(0)->card(), 0u);
}

// The cases show how perform behaves. The first capture group becomes the value. With no capture
// group, or when group 1 took no part in the match (as in the "(ABC)" branch of the alternation),
// an empty value is written. A later rule on the same tag overwrites an earlier one. A rule that
// does not match logs an ERROR, yet perform still returns true. Matching is case-sensitive. A
// write refused for an undefined private tag logs an ERROR and the later rules still run. A value
// outside Latin-1 adds a moveLine entry naming ISO_IR 192, the DICOM term for UTF-8. The private
// creator element (0071,0010) is never added.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseJobFileNamePerformTest,
    ::testing::Values(
        NameCase{"patientAndAccession", "12345_ACC987.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0010,0020)'>^(\\d+)_</DcmTag>"
                 "<DcmTag tag='(0008,0050)'>_([A-Z0-9]+)\\.</DcmTag></ParseJobFileName>",
                 {{0x0010, 0x0020, "12345"}, {0x0008, 0x0050, "ACC987"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `12345'."),
                  infoLine(1, "Setting tag's: `AccessionNumber' value to: `ACC987'.")}},
        NameCase{"noCaptureGroupGivesEmptyValue", "report.PDF", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0008,0050)'>PDF</DcmTag></ParseJobFileName>",
                 {{0x0008, 0x0050, "<empty>"}}, {infoLine(1, "Setting tag's: `AccessionNumber' value to: `'.")}},
        NameCase{"groupOutsideTheMatchGivesEmptyValue", "ABC.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0010,0020)'>(\\d+)|(ABC)</DcmTag></ParseJobFileName>",
                 {{0x0010, 0x0020, "<empty>"}}, {infoLine(1, "Setting tag's: `PatientID' value to: `'.")}},
        NameCase{"laterRuleWins", "12345_ACC987.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag>"
                 "<DcmTag tag='(0010,0020)'>_(\\w+)\\.</DcmTag></ParseJobFileName>",
                 {{0x0010, 0x0020, "ACC987"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `12345'."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `ACC987'.")}},
        NameCase{"noRuleMatches", "Report.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0010,0020)'>^(\\d+)</DcmTag>"
                 "<DcmTag tag='(0008,0050)'>acc(\\d+)</DcmTag></ParseJobFileName>",
                 {{0x0010, 0x0020, "<none>"}, {0x0008, 0x0050, "<none>"}},
                 {errorLine(1, "The expression: `^(\\d+)' does not match job name."),
                  errorLine(1, "The expression: `acc(\\d+)' does not match job name.")}},
        NameCase{"matchingIsCaseSensitive", "ACC123.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0008,0050)'>acc(\\d+)</DcmTag></ParseJobFileName>",
                 {{0x0008, 0x0050, "<none>"}}, {errorLine(1, "The expression: `acc(\\d+)' does not match job name.")}},
        NameCase{"undefinedPrivateTagRefusedOthersWritten", "12345.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0073,1001)'>(\\d+)</DcmTag>"
                 "<DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobFileName>",
                 {{0x0073, 0x1001, "<none>"}, {0x0010, 0x0020, "12345"}},
                 {infoLine(1, "Setting tag's: `Unknown Tag & Data' value to: `12345'."),
                  errorLine(1, "Setting tag's value failed for unknown reasons."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `12345'.")}},
        NameCase{"privateTagDefinedBySetTag", "12345.pdf",
                 "<SetTag tag='(0071,1001)' tagName='OrvelloFileKey' vr='SH'>x</SetTag>",
                 "<ParseJobFileName><DcmTag tag='(0071,1001)'>(\\d+)</DcmTag></ParseJobFileName>",
                 {{0x0071, 0x1001, "12345"}, {0x0071, 0x0010, "<none>"}},
                 {infoLine(1, "Setting tag's: `OrvelloFileKey' value to: `12345'.")}},
        NameCase{"outsideLatin1Kept", "M\xc3\xbcller\xe2\x86\x92X.pdf", nullptr,
                 "<ParseJobFileName><DcmTag tag='(0010,0010)'>^([^.]+)</DcmTag></ParseJobFileName>",
                 {{0x0010, 0x0010, "M\xc3\xbcller\xe2\x86\x92X"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller\xe2\x86\x92X'."),
                  moveLine(1, "PatientName", "", "ISO_IR 192")}}),
    CaseName());

// A value already in the dataset is replaced rather than kept or appended to.
TEST_F(ParseJobFileNamePerformTest, ReplacesAnExistingValue)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
    jobOf({QStringLiteral("page.png")}, QStringLiteral("777.pdf"));
    // Pre-fills PatientID before configure and perform, so the rule has an existing element to
    // overwrite.
    job.dataset()->putAndInsertString(DCM_PatientID, "old");
    auto action = configure(QStringLiteral("<ParseJobFileName><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobFileName>"));
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->perform(job));
    // Only "777" is expected, so no trace of the "old" value is left.
    EXPECT_EQ(elementText(*job.dataset(), 0x0010, 0x0020), QStringLiteral("777"));
}

// A printed file name as long as a job file's line may be is matched whole, without a warning.
TEST_F(ParseJobFileNamePerformTest, NameAtTheLineLimitIsMatchedWhole)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
    const QString tail = QStringLiteral("_ACC987.pdf");
    // Builds a name exactly jobFileLineLimit characters long: "12345_" is 6 characters, the tail
    // is 11, and the x filler makes up the rest. For a limit L the filler is L − 17 characters.
    const QString name = QStringLiteral("12345_") + QString(jobFileLineLimit - 6 - tail.size(), QLatin1Char('x')) + tail;
    // Guards the arithmetic above: if the name were not exactly at the limit, the test would no
    // longer cover the boundary.
    ASSERT_EQ(name.size(), jobFileLineLimit);
    jobOf({QStringLiteral("page.png")}, name);
    auto action = configure(QStringLiteral("<ParseJobFileName><DcmTag tag='(0010,0020)'>^(\\d+)_</DcmTag>"
                                           "<DcmTag tag='(0008,0050)'>_(ACC\\d+)</DcmTag></ParseJobFileName>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    // No WARNING appears. The AccessionNumber rule finds the tail at the very end of the name,
    // which shows the whole name was matched.
    EXPECT_EQ(log.newLines(),
              (QStringList{infoLine(0, "Parsing job name."),
                           logLine("INFO", 1, QStringLiteral("Job file name: `%1'.").arg(name)),
                           infoLine(1, "Setting tag's: `PatientID' value to: `12345'."),
                           infoLine(1, "Setting tag's: `AccessionNumber' value to: `ACC987'."),
                           successLine(0, "Parsing finished.")}));
    expectValues(*job.dataset(), {{0x0010, 0x0020, "12345"}, {0x0008, 0x0050, "ACC987"}});
}

// ---- Reading the rules of ParseJobTextFile

using ParseJobTextFileParseTest = ActionParseTest<ParseJobTextFile>;

// Same parse-and-compare harness, fed with ParseJobTextFile elements.
TEST_P(ParseJobTextFileParseTest, LogsAndDecides)
{
    parseAndCompare();
}

const QString textBegin = infoLine(0, "Parsing `ParseJobTextFile' action.");
const QString textFinished = successLine(0, "Parsing `ParseJobTextFile' action finished.");
const QString textFailed = errorLine(0, "Parsing `ParseJobTextFile' action failed.");
// With no ReplacePattern attribute the pattern is "\1". It is logged before any child is read, so
// it also appears in the cases that fail.
const QString defaultPattern = infoLine(1, "Setting replace pattern to: `\\1'.");

// These cases differ from the file-name action in three ways. An empty ReplacePattern is accepted.
// Other children are warned about as an "Unrecognized element". An expression without a capture
// group draws no warning. Notation, expression and missing-rule errors end the parse the same way.
INSTANTIATE_TEST_SUITE_P(
    Elements, ParseJobTextFileParseTest,
    ::testing::Values(
        ParseCase{"defaultReplacePattern",
                  "<ParseJobTextFile name='t'><DcmTag tag='(0010,0020)'>^ID: (\\d+)$</DcmTag></ParseJobTextFile>", true,
                  {textBegin, defaultPattern, infoLine(1, "Adding tag: `PatientID' with coresponding regexp: `^ID: (\\d+)$'."),
                   textFinished}},
        ParseCase{"emptyReplacePattern",
                  "<ParseJobTextFile ReplacePattern=''><DcmTag tag='(0077,1001)'>x</DcmTag></ParseJobTextFile>", true,
                  {textBegin, infoLine(1, "Setting replace pattern to: `'."),
                   infoLine(1, "Adding tag: `Unknown Tag & Data' with coresponding regexp: `x'."), textFinished}},
        ParseCase{"otherChildren",
                  "<ParseJobTextFile ReplacePattern='\\2^\\1'><Rule/><DcmTag tag='(0010,0010)'>a</DcmTag>"
                  "</ParseJobTextFile>",
                  true,
                  {textBegin, infoLine(1, "Setting replace pattern to: `\\2^\\1'."), warningLine(1, "Unrecognized element: `Rule'."),
                   infoLine(1, "Adding tag: `PatientName' with coresponding regexp: `a'."), textFinished}},
        ParseCase{"onlyOtherChildren", "<ParseJobTextFile><Rule/></ParseJobTextFile>", false,
                  {textBegin, defaultPattern, warningLine(1, "Unrecognized element: `Rule'."), noneValid, textFailed}},
        ParseCase{"invalidExpression", "<ParseJobTextFile><DcmTag tag='(0010,0020)'>[a</DcmTag></ParseJobTextFile>",
                  false, {textBegin, defaultPattern, errorLine(1, "Invalid regular expression :`[a' provided."), textFailed}},
        ParseCase{"notationMismatch", "<ParseJobTextFile><DcmTag tag='PatientID'>a</DcmTag></ParseJobTextFile>", false,
                  {textBegin, defaultPattern,
                   errorLine(1, "Tag: `PatientID' doesn't match standard DICOM tag notation: `(group, element)'."),
                   textFailed}}),
    CaseName());

// ---- Running ParseJobTextFile

struct TextCase {
    const char* name;
    // Bytes written as the job's contents file, kept as QByteArray so cases can hold a NUL or a
    // byte order mark.
    QByteArray contents; // the contents file
    const char* xml;
    QList<TagValue> values;
    QStringList lines; // the log of the run between the file's line and the end line
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The text in UTF-16 (little endian) behind its byte order mark, as a Windows program writes "Unicode" text.
QByteArray utf16WithByteOrderMark(const char16_t* text)
{
    // The code units are copied as the QString holds them in memory. Each is two bytes, hence 2 *
    // size, e.g. "Name" gives the 2 mark bytes plus 8.
    const QString string = QString::fromUtf16(text);
    return QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(string.utf16()), 2 * string.size());
}

// Fixture shared by the ParseJobTextFile perform tests: it builds a two-file job and the expected
// log line naming the contents file.
class ParseJobTextFileTest : public ActionTest<ParseJobTextFile> {
protected:
    // A job of one page and the contents file "contents.txt".
    void jobWithContents(const QByteArray& contents)
    {
        ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
        ASSERT_TRUE(writeFile(path(QStringLiteral("contents.txt")), contents));
        // A job listing the page and contents.txt. The action finds its contents file among the
        // job's files.
        jobOf({QStringLiteral("page.png"), QStringLiteral("contents.txt")});
    }

    // The file line carries the full path from path(), the same text the action logs after its
    // begin line.
    QString fileLine() const { return logLine("INFO", 1, QStringLiteral("File: `%1'.").arg(path(QStringLiteral("contents.txt")))); }
};

class ParseJobTextFilePerformTest : public ParseJobTextFileTest, public ::testing::WithParamInterface<TextCase> {};

// A case passes only when perform succeeds, the new log equals the frame around the case's lines,
// and the expected values sit in the job's top-level dataset.
TEST_P(ParseJobTextFilePerformTest, FillsTheJobDataset)
{
    const TextCase& c = GetParam();
    jobWithContents(c.contents);
    auto action = configure(QString::fromUtf8(c.xml));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    QStringList expected{infoLine(0, "Parsing job text file."), fileLine()};
    expected << c.lines << successLine(0, "Parsing finished.");
    EXPECT_EQ(log.newLines(), expected);
    expectValues(*job.dataset(), c.values);
    // The contents file fills only the job's dataset: the first image dataset must stay with zero
    // elements.
    EXPECT_EQ(job.imageDataset(0)->card(), 0u);
}

// Each line gets every rule in order, and a matching line is rewritten whole with all matches
// replaced. Text outside the match stays: "Patient ID: 12345" under "ID: (\d+)" gives "Patient
// 12345". With an empty pattern " ID: 12345" goes first, then " ID: 6", leaving "Patient end". A
// "\1" with no group stays literal, and its backslash splits the value in two. Carriage returns
// are dropped, so "ID: 1\rX" reads "ID: 1X". The trailing newline of "\n\nID: 1\n\n" makes no
// extra line, leaving three empty lines. A NUL ends the value. A line that is not valid UTF-8 is
// decoded on its own as Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseJobTextFilePerformTest,
    ::testing::Values(
        TextCase{"anchoredLine", "Report\nPatient ID: 12345\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>^Patient ID: (\\d+)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "12345"}}, {infoLine(1, "Setting tag's: `PatientID' value to: `12345'.")}},
        TextCase{"textOutsideTheMatchStays", "Patient ID: 12345\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>ID: (\\d+)</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "Patient 12345"}}, {infoLine(1, "Setting tag's: `PatientID' value to: `Patient 12345'.")}},
        TextCase{"capturesSwapped", "Name: Alpha Beta\n",
                 "<ParseJobTextFile ReplacePattern='\\2^\\1'><DcmTag tag='(0010,0010)'>^Name: (\\w+) (\\w+)$</DcmTag>"
                 "</ParseJobTextFile>",
                 {{0x0010, 0x0010, "Beta^Alpha"}}, {infoLine(1, "Setting tag's: `PatientName' value to: `Beta^Alpha'.")}},
        TextCase{"emptyPatternRemovesTheMatches", "Patient ID: 12345 end ID: 6\n",
                 "<ParseJobTextFile ReplacePattern=''><DcmTag tag='(0010,0020)'> ?ID: \\d+</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "Patient end"}}, {infoLine(1, "Setting tag's: `PatientID' value to: `Patient end'.")}},
        TextCase{"noCaptureGroupLeavesBackReference", "Patient ID: 12345\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>Patient</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "\\1 ID: 12345"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `\\1 ID: 12345'."),
                  logLine("WARNING", 1, QStringLiteral("Value `\\1 ID: 12345' of `PatientID' has 2 values; the tag allows 1."))}},
        TextCase{"lastMatchingLineWins", "a\nb\nID: 333\nc\nd\ne\nID: 777\nf\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>^ID: (\\d+)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "777"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `333'."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `777'.")}},
        TextCase{"rulesInOrderWithinALine", "ID: 5 ACC: 9\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>^ID: (\\d+).*$</DcmTag>"
                 "<DcmTag tag='(0008,0050)'>^.*ACC: (\\d+)$</DcmTag><DcmTag tag='(0010,0020)'>^.*ACC: (\\d+)$</DcmTag>"
                 "</ParseJobTextFile>",
                 {{0x0010, 0x0020, "9"}, {0x0008, 0x0050, "9"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `5'."),
                  infoLine(1, "Setting tag's: `AccessionNumber' value to: `9'."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `9'.")}},
        TextCase{"noLineMatches", "one\ntwo\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>ID: (\\d+)</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "<none>"}}, {}},
        TextCase{"windowsLineEnds", "Patient ID: 12345\r\nName: Alpha Beta\r\n",
                 "<ParseJobTextFile ReplacePattern='\\2^\\1'><DcmTag tag='(0010,0020)'>^Patient (ID): (\\d+)$</DcmTag>"
                 "<DcmTag tag='(0010,0010)'>^Name: (\\w+) (\\w+)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "12345^ID"}, {0x0010, 0x0010, "Beta^Alpha"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `12345^ID'."),
                  infoLine(1, "Setting tag's: `PatientName' value to: `Beta^Alpha'.")}},
        TextCase{"lastLineWithoutLineEnd", "a\nID: 42",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>^ID: (\\d+)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "42"}}, {infoLine(1, "Setting tag's: `PatientID' value to: `42'.")}},
        TextCase{"undefinedPrivateTagRefused", "ID: 1\nID: 2\n",
                 "<ParseJobTextFile><DcmTag tag='(0075,1001)'>^ID: (\\d+)$</DcmTag>"
                 "<DcmTag tag='(0010,0020)'>^ID: (\\d+)$</DcmTag></ParseJobTextFile>",
                 {{0x0075, 0x1001, "<none>"}, {0x0010, 0x0020, "2"}},
                 {infoLine(1, "Setting tag's: `Unknown Tag & Data' value to: `1'."),
                  errorLine(1, "Setting tag's value failed for unknown reason."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `1'."),
                  infoLine(1, "Setting tag's: `Unknown Tag & Data' value to: `2'."),
                  errorLine(1, "Setting tag's value failed for unknown reason."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `2'.")}},
        TextCase{"windows1252", "Name: M\xfcller caf\xe9 \x80\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "M\xc3\xbcller caf\xc3\xa9 \xe2\x82\xac"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller caf\xc3\xa9 \xe2\x82\xac'."),
                  moveLine(1, "PatientName", "", "ISO_IR 192")}},
        TextCase{"utf8WithByteOrderMark", "\xef\xbb\xbfName: M\xc3\xbcller\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "M\xc3\xbcller"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller'."),
                  moveLine(1, "PatientName", "", "ISO_IR 100")}},
        TextCase{"utf16WithByteOrderMark", utf16WithByteOrderMark(u"Name: M\u00fcller\r\nID: 7\r\n"),
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag>"
                 "<DcmTag tag='(0010,0020)'>^ID: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "M\xc3\xbcller"}, {0x0010, 0x0020, "7"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller'."),
                  moveLine(1, "PatientName", "", "ISO_IR 100"),
                  infoLine(1, "Setting tag's: `PatientID' value to: `7'.")}},
        TextCase{"loneCarriageReturnsDropped", "ID: 1\rX\r\n\rName: A\r\r\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0020)'>^ID: (.*)$</DcmTag>"
                 "<DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "1X"}, {0x0010, 0x0010, "A"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `1X'."),
                  infoLine(1, "Setting tag's: `PatientName' value to: `A'.")}},
        TextCase{"emptyLinesCount", "\n\nID: 1\n\n",
                 "<ParseJobTextFile ReplacePattern='empty'><DcmTag tag='(0010,0020)'>^$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0020, "empty"}},
                 {infoLine(1, "Setting tag's: `PatientID' value to: `empty'."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `empty'."),
                  infoLine(1, "Setting tag's: `PatientID' value to: `empty'.")}},
        // Each line is decoded on its own: one line in Windows-1252 leaves the UTF-8 lines around it as they are.
        TextCase{"eachLineDecodedOnItsOwn", "Name: M\xc3\xbcller\nID: M\xfcller \x80\nName: \xc3\xa9\xe2\x82\xac\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag>"
                 "<DcmTag tag='(0010,0020)'>^ID: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "\xc3\xa9\xe2\x82\xac"}, {0x0010, 0x0020, "M\xc3\xbcller \xe2\x82\xac"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller'."),
                  moveLine(1, "PatientName", "", "ISO_IR 100"),
                  infoLine(1, "Setting tag's: `PatientID' value to: `M\xc3\xbcller \xe2\x82\xac'."),
                  moveLine(1, "PatientID", "ISO_IR 100", "ISO_IR 192"),
                  infoLine(1, "Setting tag's: `PatientName' value to: `\xc3\xa9\xe2\x82\xac'.")}},
        // A DICOM value ends at a NUL: the line shows the value the dataset gets.
        TextCase{"nulEndsTheValue", QByteArray("Name: A\0B\n", 10),
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "A"}}, {infoLine(1, "Setting tag's: `PatientName' value to: `A'.")}},
        TextCase{"outsideLatin1Kept", "Name: M\xc3\xbcller\xe2\x86\x92X\n",
                 "<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag></ParseJobTextFile>",
                 {{0x0010, 0x0010, "M\xc3\xbcller\xe2\x86\x92X"}},
                 {infoLine(1, "Setting tag's: `PatientName' value to: `M\xc3\xbcller\xe2\x86\x92X'."),
                  moveLine(1, "PatientName", "", "ISO_IR 192")}}),
    CaseName());

// A line longer than the bound is matched on its first part only, with one WARNING naming the file and the
// line; the lines around it are matched whole.
TEST_F(ParseJobTextFileTest, LongLineIsMatchedOnItsFirstPart)
{
    jobWithContents("first\nID: 42" + QByteArray(10000, 'x') + " ACC: 7\nACC: 8 " + QByteArray(4000, 'y') + "\n");
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>^ID: (\\d+)x*$</DcmTag>"
                                           "<DcmTag tag='(0008,0050)'>^.*ACC: (\\d+).*$</DcmTag></ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    EXPECT_EQ(log.newLines(),
              (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                           logLine("WARNING", 1,
                                   QStringLiteral("Line `2' of file `%1' is longer than `4096' characters. Only its "
                                                  "first `4096' characters are matched.")
                                       .arg(path(QStringLiteral("contents.txt")))),
                           infoLine(1, "Setting tag's: `PatientID' value to: `42'."),
                           infoLine(1, "Setting tag's: `AccessionNumber' value to: `8'."),
                           successLine(0, "Parsing finished.")}));
    expectValues(*job.dataset(), {{0x0010, 0x0020, "42"}, {0x0008, 0x0050, "8"}});
}

// A contents file larger than the part that is read is matched on its first part, cut after its last whole
// line, with one WARNING; the action goes on.
TEST_F(ParseJobTextFileTest, LargeFileIsMatchedOnItsFirstPart)
{
    // 14 000 ordinary lines of 80 characters: the first names the patient, one past the first MiB another.
    const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.")
                                  .leftJustified(80, ' ') + '\n';
    // Every line is 81 bytes: 80 padded characters plus the newline.
    QByteArray contents = QByteArray("Patient ID: 12345").leftJustified(80, ' ') + '\n';
    contents += filler.repeated(13000);
    contents += QByteArray("Patient ID: 99999").leftJustified(80, ' ') + '\n';
    contents += filler.repeated(998);
    // Checks the size: 1 + 13000 + 1 + 998 = 14000 lines of 81 bytes each gives 1134000. The
    // second patient line starts at byte 13001 × 81 = 1053081, past the 1048576 that is read.
    ASSERT_EQ(contents.size(), 1134000);
    jobWithContents(contents);
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>^Patient ID: (\\d+) *$</DcmTag>"
                                           "</ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    // Truncation only warns: perform still succeeds with the values found in the part read.
    EXPECT_TRUE(action->perform(job));
    // The read part is cut after its last whole line: 1048576 / 81 gives 12945 whole lines, and
    // 12945 × 81 = 1048545 bytes, the count in the warning.
    EXPECT_EQ(log.newLines(),
              (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                           logLine("WARNING", 1,
                                   QStringLiteral("File `%1' holds `1134000' bytes, more than `1048576'. Only its "
                                                  "first `1048545' bytes are matched.")
                                       .arg(path(QStringLiteral("contents.txt")))),
                           infoLine(1, "Setting tag's: `PatientID' value to: `12345'."),
                           successLine(0, "Parsing finished.")}));
    // Only the first patient ID is set, since the line with 99999 lies past the cut.
    expectValues(*job.dataset(), {{0x0010, 0x0020, "12345"}});
}

// The expressions' work on one job is counted before each search, in the unit of searchWork, and bounded per
// rule and per job: a file of long lines spends the budget, and matching stops there with one WARNING naming
// the file and the line; the values found before stay and the action goes on. The rules here are cheap to
// run: the count does not depend on the expression, so a costly one stops at the same line.
struct BudgetCase {
    // Name of the case, printed by googletest when the case fails.
    const char* name;
    int rules;        // the first fills the Patient Name; the others match nothing
    int stopLine;     // where matching stops
    qint64 budget;    // the budget that binds
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class ParseJobTextFileBudgetTest : public ParseJobTextFileTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(ParseJobTextFileBudgetTest, StopsWhenTheMatchingWorkIsSpent)
{
    const BudgetCase& c = GetParam();
    // A first line that matches, then 255 lines of 4096 characters, then one that would match: 1 MiB in all.
    jobWithContents("Name: first\n" + (QByteArray(matchedTextLimit, 'x') + '\n').repeated(255) + "Name: last\n");
    QString xml = QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag>");
    // The extra rules write PatientID and look for "ID1:", "ID2:" and so on, which no line holds.
    // They only add matching work.
    for (int rule = 1; rule < c.rules; ++rule)
        xml += QStringLiteral("<DcmTag tag='(0010,0020)'>^ID%1: (.*)$</DcmTag>").arg(rule);
    auto action = configure(xml + QStringLiteral("</ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    EXPECT_EQ(log.newLines(),
              (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                           infoLine(1, "Setting tag's: `PatientName' value to: `first'."),
                           logLine("WARNING", 1,
                                   QStringLiteral("Matching file `%1' stopped at line `%2': the matching work allowed "
                                                  "for one job is spent.")
                                       .arg(path(QStringLiteral("contents.txt")), QString::number(c.stopLine))),
                           successLine(0, "Parsing finished.")}));
    // PatientName is still "first", so the value found before the stop stays and "last" was never
    // reached. PatientID is absent, so the extra rules never matched.
    expectValues(*job.dataset(), {{0x0010, 0x0010, "first"}, {0x0010, 0x0020, "<none>"}});
    // The budget was spent up to less than one more search of a long line.
    EXPECT_LE(action->matchingWork(), c.budget);
    EXPECT_GT(action->matchingWork(), c.budget - searchWork(matchedTextLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseJobTextFileBudgetTest,
    ::testing::Values(BudgetCase{"oneRuleSpendsItsOwn", 1, 9, ruleMatchingBudget},
                      BudgetCase{"fiveRulesSpendTheJobs", 5, 8, jobMatchingBudget}),
    CaseName());

// The budget bounds work, not the files that can be read: an ordinary file as large as the part that is read
// is matched whole by several rules.
TEST_F(ParseJobTextFileTest, OrdinaryFileOfTheReadLimitIsMatchedWhole)
{
    const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet, consectetur adipiscing elit.").leftJustified(80, ' ') + '\n';
    // One filler line fewer than fits, plus the 18-byte patient line, keeps the file within
    // contentsFileLimit. For a limit of 1048576 that is 12944 × 81 + 18 = 1048482 bytes.
    const QByteArray contents = filler.repeated(int(ParseJobTextFile::contentsFileLimit / filler.size()) - 1)
        + "Patient ID: 12345\n";
    jobWithContents(contents);
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>^Patient ID: (\\d+)$</DcmTag>"
                                           "<DcmTag tag='(0010,0010)'>^Name: (.*)$</DcmTag>"
                                           "<DcmTag tag='(0008,0050)'>^Accession: (.*)$</DcmTag>"
                                           "<DcmTag tag='(0010,0030)'>^Born: (.*)$</DcmTag></ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    // Four rules over the whole file stay within both budgets, so no read-limit or budget warning
    // appears.
    EXPECT_TRUE(action->perform(job));
    // Only PatientID is set; the three other rules match no line and log nothing.
    EXPECT_EQ(log.newLines(), (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                                           infoLine(1, "Setting tag's: `PatientID' value to: `12345'."),
                                           successLine(0, "Parsing finished.")}));
}

// A job with no contents file is a success, not a failure: the action logs a SUCCESS line that
// explains it and does nothing more.
TEST_F(ParseJobTextFileTest, JobWithoutContentsFileIsLeftAlone)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
    jobOf({QStringLiteral("page.png")});
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    EXPECT_EQ(log.newLines(), (QStringList{infoLine(0, "Parsing job text file."),
                                           successLine(0, "Job contains no contents file. Parsing contents file not possible.")}));
    // The dataset stays with zero elements because no file was read.
    EXPECT_EQ(job.dataset()->card(), 0u);
}

// A contents file that is gone, or not a regular file inside the spool fails the action; the reason
// is the detail of the ERROR line.
struct RefusedCase {
    const char* name;
    std::function<bool(const QString& file)> replace; // what becomes of contents.txt once the job is read
    // The text expected right after "Unable to open job text file." in the depth-1 ERROR line.
    const char* reason;
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ParseJobTextFileRefusedTest : public ParseJobTextFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each case sets up a contents file the action must refuse. Perform returns false, the log ends
// with the depth-0 failed line, and the dataset is left untouched.
TEST_P(ParseJobTextFileRefusedTest, FailsTheAction)
{
    const RefusedCase& c = GetParam();
    jobWithContents("ID: 1\n");
    // The file is replaced after the job has listed it, so the job still names contents.txt when
    // the action tries to open it.
    ASSERT_TRUE(c.replace(path(QStringLiteral("contents.txt"))));
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_FALSE(action->perform(job));
    // The reason is appended to the message with nothing between them.
    EXPECT_EQ(log.newLines(), (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                                           errorLine(1, "Unable to open job text file.") + QString::fromUtf8(c.reason),
                                           errorLine(0, "Parsing job text file failed.")}));
    // The dataset stays with zero elements because nothing was read.
    EXPECT_EQ(job.dataset()->card(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseJobTextFileRefusedTest,
    ::testing::Values(
        RefusedCase{"vanished", [](const QString& file) { return QFile::remove(file); }, "No such file or directory"},
        RefusedCase{"linkToOutside",
                    [](const QString& file) {
                        // Removes the file, then puts a symbolic link to a file outside the spool
                        // under its name. The link is refused as a link, whatever it points to.
                        return QFile::remove(file) && QFile::link(QStringLiteral("/etc/hostname"), file);
                    },
                    "it is a symbolic link"},
        RefusedCase{"fifo",
                    [](const QString& file) {
                        // Removes the file, then puts a named pipe with mode 0600 under its name.
                        // The pipe is refused because it is not a regular file.
                        return QFile::remove(file) && ::mkfifo(QFile::encodeName(file).constData(), 0600) == 0;
                    },
                    "it is not a regular file"}),
    CaseName());

// A contents file put under the name once the job was read (a new file renamed over it) is not the job's: the
// job is held and nothing of the other file is matched.
TEST_F(ParseJobTextFileTest, ContentsFileReplacedAfterParsingHoldsTheJob)
{
    // The job reads contents.txt, and only then is another file put under that name.
    jobWithContents("ID: 1\n");
    const QString contents = path(QStringLiteral("contents.txt"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("next.txt")), "ID: 2\n"));
    // rename makes the name point to the other file in one step, so contents.txt exists and is
    // regular but is not the file the job read.
    ASSERT_EQ(::rename(QFile::encodeName(path(QStringLiteral("next.txt"))).constData(), QFile::encodeName(contents).constData()), 0);
    auto action = configure(QStringLiteral("<ParseJobTextFile><DcmTag tag='(0010,0020)'>(\\d+)</DcmTag></ParseJobTextFile>"));
    ASSERT_TRUE(action);
    log.mark();
    // Perform fails: the mismatch is found and logged before any line of the other file is
    // matched.
    EXPECT_FALSE(action->perform(job));
    EXPECT_EQ(log.newLines(),
              (QStringList{infoLine(0, "Parsing job text file."), fileLine(),
                           logLine("ERROR", 1, QStringLiteral("Contents file: `%1' is not the file the job read. Holding job.").arg(contents)),
                           errorLine(0, "Parsing job text file failed.")}));
    // Besides failing, the action holds the job.
    EXPECT_TRUE(job.isHeld());
    // The dataset stays with zero elements, so the "ID: 2" of the other file was never matched.
    EXPECT_EQ(job.dataset()->card(), 0u);
}

} // namespace
