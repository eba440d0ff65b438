/*
 * Checks IfNode, which reads an `If' element naming a field and a value and runs either its
 * `Statements' or its `Else' list depending on whether the job matches. Parsing cases feed XML to
 * IfNode::parse and compare the log text it writes, so the exact wording and order of log lines is
 * part of what is tested. Execution cases build a job from the WorkflowTest fixture, set host,
 * flags and dataset tags, run execute and compare the names of the actions performed with the log
 * lines between the start and end markers. The last group checks how very long tag values are
 * logged and whether they are searched.
 */
#include "workflow/ifnode.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "workflowfixture.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

#define IF_BEGIN "[INFO       ] : Parsing `If' element. \n"
#define IF_FAILED "[ERROR      ] : Parsing `If' element failed. \n"
// The shortest valid `Then' branch, a single Perform of "Then"; many cases append their own
// elements after it.
#define BRANCHES "<Statements><Perform action=\"Then\"/></Statements>"

// Each parameter bundles the XML, whether parsing should succeed and the log text expected from
// it.
class IfParseTest : public ::testing::TestWithParam<BranchParseCase> {};

TEST_P(IfParseTest, ReadsTheElementOrFailsWithItsReason)
{
    IfNode node;
    // Several cases list only the lines around the point they test and leave out IF_BEGIN, so a
    // case's text need not start at the first log line.
    expectBranchParse(node, GetParam(), "If");
}

// Column 90 in the two last cases is where the bad child ends: the opening `If' tag is 34
// characters, BRANCHES 49, and `<Then/>' or `<Else/>' 7, so 34 + 49 + 7 = 90. The first case shows
// that `Else' may come before `Statements', that comments between children are skipped, and that
// the value is logged before the field. An empty field attribute is reported as missing, and a
// trailing blank in the field name is rejected. An invalid expression is only rejected when a tag
// follows TAG_VALUE.
INSTANTIATE_TEST_SUITE_P(
    Elements, IfParseTest,
    ::testing::Values(
        BranchParseCase{"hostWithBothBranchesElseFirst",
                        "<If field=\"CLIENT_HOST_NAME\" value=\"ws1\"><Else><Perform action=\"Else\"/></Else>"
                        "<!-- c --><Statements><Perform action=\"Then\"/></Statements></If>",
                        true,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `ws1'. \n"
                        "[INFO       ] :   Setting matching field to: `CLIENT_HOST_NAME'. \n"
                        "[INFO       ] :   Parsing `Else' element. \n"
                        "[INFO       ] :   Parsing workflow list. \n"
                        "[INFO       ] :     `Perform' element found. \n"},
        BranchParseCase{"tagValue", "<If field=\"TAG_VALUE(0010,0010)\" value=\"^TEST\">" BRANCHES "</If>", true,
                        "[INFO       ] :   Setting matching field to: `TAG_VALUE'. \n"
                        "[INFO       ] :   Compared tag: `PatientName'. \n"
                        "[INFO       ] :   Parsing `Statements' element. \n"},
        BranchParseCase{"tagValueWithoutTagSkipsTheExpressionCheck", "<If field=\"TAG_VALUE\" value=\"(\">" BRANCHES "</If>",
                        true,
                        "[INFO       ] :   Setting matching field to: `TAG_VALUE'. \n"
                        "[INFO       ] :   Parsing `Statements' element. \n"},
        BranchParseCase{"invalidExpression", "<If field=\"TAG_VALUE(0010,0010)\" value=\"(\">" BRANCHES "</If>", false,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `('. \n"
                        "[INFO       ] :   Setting matching field to: `TAG_VALUE'. \n"
                        "[ERROR      ] :   Character data: `(' is not a valid regular expression. \n" IF_FAILED},
        BranchParseCase{"groupNotHexadecimal", "<If field=\"TAG_VALUE(\xd9\xa1\xd9\xa2,0010)\" value=\"x\">" BRANCHES "</If>",
                        false,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `x'. \n"
                        "[INFO       ] :   Setting matching field to: `TAG_VALUE'. \n"
                        "[ERROR      ] :   Unable to Capture DICOM tag group. Regexp group 1 value: `\xd9\xa1\xd9\xa2'. \n" IF_FAILED},
        BranchParseCase{"noValue", "<If field=\"QUERY_FOUND\">" BRANCHES "</If>", false,
                        IF_BEGIN "[ERROR      ] :   No `value' attribute in `If' element. \n" IF_FAILED},
        BranchParseCase{"noField", "<If value=\"1\" field=\"\">" BRANCHES "</If>", false,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `1'. \n"
                        "[ERROR      ] :   No `field' attribute in `If' element. \n" IF_FAILED},
        BranchParseCase{"fieldWithTrailingBlank", "<If field=\"CLIENT_HOST_NAME \" value=\"1\">" BRANCHES "</If>", false,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `1'. \n"
                        "[ERROR      ] :   Unknown `field' attribute: `CLIENT_HOST_NAME ' in `If' element. \n" IF_FAILED},
        BranchParseCase{"otherElement", "<Switch field=\"QUERY_FOUND\" value=\"1\">" BRANCHES "</Switch>", false,
                        IF_BEGIN "[ERROR      ] :   Expected `If' element. \n" IF_FAILED},
        BranchParseCase{"noChildElement", "<If field=\"QUERY_PARTIAL\" value=\"1\">text</If>", false,
                        IF_BEGIN "[INFO       ] :   Setting matching value to: `1'. \n"
                        "[INFO       ] :   Setting matching field to: `QUERY_PARTIAL'. \n"
                        "[ERROR      ] :   Empty `If' element. \n" IF_FAILED},
        BranchParseCase{"elseOnly", "<If field=\"PRINTED_FILE_NAME\" value=\"a\"><Else><Perform action=\"Else\"/></Else></If>",
                        false,
                        "[SUCCESS    ] :   Parsing workflow list finished. \n"
                        "[ERROR      ] :   No `Statements' element found. \n" IF_FAILED},
        BranchParseCase{"unexpectedChild", "<If field=\"QUERY_FOUND\" value=\"1\">" BRANCHES "<Then/></If>", false,
                        "[SUCCESS    ] :   Parsing workflow list finished. \n"
                        "[ERROR      ] :   Unexpected tag: `Then'. Line: 1, column: 90\n" IF_FAILED},
        BranchParseCase{"emptyElse", "<If field=\"QUERY_FOUND\" value=\"1\">" BRANCHES "<Else/></If>", false,
                        "[INFO       ] :   Parsing `Else' element. \n"
                        "[INFO       ] :   Parsing workflow list. \n"
                        "[ERROR      ] :     Empty element. Line: 1, column: 90\n"
                        "[ERROR      ] :   Parsing workflow list failed. \n" IF_FAILED}));

// A blank between TAG_VALUE and the tag is accepted here, unlike the blank after CLIENT_HOST_NAME
// that the parsing cases reject.
TEST(IfTagTest, OddGroupCarriesThePrivateCreatorAndTagsStayUnsetWithoutNotation)
{
    LogCapture log;
    IfNode privateTag;
    ASSERT_TRUE(privateTag.parse(
        xmlDocument(QStringLiteral("<If field=\"TAG_VALUE (0009,1010)\" value=\"x\">" BRANCHES "</If>")).documentElement()));
    // Group 0x0009 is odd, so the tag is private and must carry the private creator for a dataset
    // lookup to find it.
    EXPECT_EQ(privateTag.tag().getGroup(), 0x0009);
    EXPECT_EQ(privateTag.tag().getElement(), 0x1010);
    ASSERT_NE(privateTag.tag().getPrivateCreator(), nullptr);
    EXPECT_STREQ(privateTag.tag().getPrivateCreator(), PRIVATE_CREATOR);

    IfNode noTag;
    ASSERT_TRUE(noTag.parse(xmlDocument(QStringLiteral("<If field=\"TAG_VALUE\" value=\"x\">" BRANCHES "</If>")).documentElement()));
    EXPECT_EQ(noTag.field(), MatchField::TagValue);
    // With no tag notation the tag keeps the DCMTK default key (ffff,ffff), which later logs as
    // `Unknown Tag & Data'.
    EXPECT_EQ(noTag.tag().getGroup(), 0xffff);
    EXPECT_EQ(noTag.tag().getElement(), 0xffff);
}

// Parsing does not merge repeated `Statements' elements: only the last one's single Perform is
// kept, and no `Else' list is made.
TEST(IfReplaceTest, SecondStatementsReplacesTheFirst)
{
    LogCapture log;
    IfNode node;
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<If field=\"QUERY_FOUND\" value=\"1\">"
                                                      "<Statements><Perform action=\"A\"/><Perform action=\"B\"/></Statements>"
                                                      "<Statements><Perform action=\"C\"/></Statements></If>"))
                               .documentElement()));
    EXPECT_EQ(node.statements()->nodes().size(), 1u);
    EXPECT_EQ(node.elseStatements(), nullptr);
}

// Which action list the test expects to run: `Then' and `Else' each name the single Perform in
// that list, and None means neither ran.
enum class Branch { Then, Else, None };

// One execution case: the If element's field and value, and the job state the field is compared
// against.
struct IfRunCase {
    const char* name;
    const char* field;
    const char* value;
    const char* clientHost;
    // Job flag bits set on the job before running; 0 sets none.
    int queryFlags;
    const char* patientName;   // nullptr: absent
    // Whether to append an `Else' list performing "Else" to the parsed element.
    bool withElse;
    Branch branch;
    const char* lines;         // between "Executing `If' element." and the branch's lines
    const char* characterSet = nullptr;  // (0008,0005) of the job's dataset, which the name's bytes are in
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
void PrintTo(const IfRunCase& c, std::ostream* os) { *os << c.name; }

class IfExecuteTest : public WorkflowTest, public ::testing::WithParamInterface<IfRunCase> {};

TEST_P(IfExecuteTest, RunsTheBranchThatTheFieldChooses)
{
    const IfRunCase& c = GetParam();
    IfNode node;
    // Without `Else' the %3 placeholder is filled with an empty string, so the element holds only
    // BRANCHES.
    const QString elseBranch = c.withElse ? QStringLiteral("<Else><Perform action=\"Else\"/></Else>") : QString();
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<If field=\"%1\" value=\"%2\">" BRANCHES "%3</If>")
                                           .arg(QString::fromUtf8(c.field), QString::fromUtf8(c.value), elseBranch))
                               .documentElement()));
    // The client host name is the value CLIENT_HOST_NAME is compared with.
    Job run = job(c.clientHost);
    run.setFlag(c.queryFlags, true);
    if (c.patientName != nullptr)
        run.dataset()->putAndInsertString(DCM_PatientName, c.patientName);
    // The character set is inserted after the name, so the name's raw bytes are stored as given
    // and only decoded when the node reads them.
    if (c.characterSet != nullptr)
        run.dataset()->putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    // The mark drops the parse lines from what newLines returns, so the first new line must be the
    // execution start.
    log.mark();
    node.execute(run, actions);

    // trace holds the actions that ran, so a case with no match and no `Else' expects an empty
    // list.
    const QStringList expectedTrace = c.branch == Branch::Then   ? QStringList{"Then"}
                                      : c.branch == Branch::Else ? QStringList{"Else"}
                                                                 : QStringList();
    EXPECT_EQ(trace, expectedTrace);
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Executing `If' element. "));
    const QStringList expected = splitLines(c.lines);
    // Only the lines right after the start marker are compared, as many as the case gives; the
    // branch's own lines after them are not checked.
    EXPECT_EQ(lines.mid(1, expected.size()), expected);
    EXPECT_EQ(lines.last(), QStringLiteral("[INFO       ] : Executing `If' element finished. "));
}

#define MATCHES "[INFO       ] :   Value matches. Executing `If' statements. \n"
#define DIFFERS "[INFO       ] :   Value doesn't match. \n"
#define ELSE_RUNS DIFFERS "[INFO       ] :   Executing `Else' statements. \n"

// Host comparison is case sensitive (WS1 does not match ws1). QUERY_FOUND with value "1" follows
// the flag and with "0" matches when the flag is clear, while "true" does not match a set flag. A
// tag value is searched with the expression, not compared whole, and `^TEST' fails on `A^TEST'.
// With no character set declared, the one-byte name in tagLatin1 is read so that it equals the
// two-byte UTF-8 expression. An absent tag, an empty value and a missing tag all warn and take
// `Else', even for `.*'.
INSTANTIATE_TEST_SUITE_P(
    Fields, IfExecuteTest,
    ::testing::Values(
        IfRunCase{"hostEqual", "CLIENT_HOST_NAME", "ws1", "ws1", 0, nullptr, true, Branch::Then, MATCHES},
        IfRunCase{"hostDiffersInCase", "CLIENT_HOST_NAME", "ws1", "WS1", 0, nullptr, true, Branch::Else, ELSE_RUNS},
        IfRunCase{"hostDiffersNoElse", "CLIENT_HOST_NAME", "ws1", "ws2", 0, nullptr, false, Branch::None, DIFFERS},
        IfRunCase{"printedFileName", "PRINTED_FILE_NAME", "Report.pdf", "ws1", 0, nullptr, true, Branch::Then, MATCHES},
        IfRunCase{"queryFound", "QUERY_FOUND", "1", "ws1", JobFlag::QueryFound, nullptr, true, Branch::Then, MATCHES},
        IfRunCase{"queryNotFound", "QUERY_FOUND", "1", "ws1", JobFlag::QueryPartial, nullptr, true, Branch::Else, ELSE_RUNS},
        IfRunCase{"queryNotFoundAsZero", "QUERY_FOUND", "0", "ws1", 0, nullptr, true, Branch::Then, MATCHES},
        IfRunCase{"trueIsNotOne", "QUERY_FOUND", "true", "ws1", JobFlag::QueryFound, nullptr, true, Branch::Else, ELSE_RUNS},
        IfRunCase{"queryPartial", "QUERY_PARTIAL", "1", "ws1", JobFlag::QueryPartial, nullptr, true, Branch::Then, MATCHES},
        IfRunCase{"tagMatches", "TAG_VALUE(0010,0010)", "^TEST", "ws1", 0, "TEST^ONE", true, Branch::Then,
                  "[INFO       ] :   Matching tag `PatientName' value: `TEST^ONE' with regular expression: `^TEST'. \n"
                  "[INFO       ] :   It matches. \n" MATCHES},
        IfRunCase{"tagDoesNotMatch", "TAG_VALUE(0010,0010)", "^TEST", "ws1", 0, "A^TEST", true, Branch::Else,
                  "[INFO       ] :   Matching tag `PatientName' value: `A^TEST' with regular expression: `^TEST'. \n"
                  "[INFO       ] :   It does not match. \n" ELSE_RUNS},
        IfRunCase{"tagLatin1", "TAG_VALUE(0010,0010)", "M\xc3\xbcller", "ws1", 0, "M\xfcller", true, Branch::Then,
                  "[INFO       ] :   Matching tag `PatientName' value: `M\xc3\xbcller' with regular expression: `M\xc3\xbcller'. \n"
                  "[INFO       ] :   It matches. \n" MATCHES},
        // The value is decoded by the character set its dataset declares.
        IfRunCase{"tagUtf8", "TAG_VALUE(0010,0010)", "^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d", "ws1", 0,
                  "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92", true, Branch::Then,
                  "[INFO       ] :   Matching tag `PatientName' value: `\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92' "
                  "with regular expression: `^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d'. \n"
                  "[INFO       ] :   It matches. \n" MATCHES, "ISO_IR 192"},
        IfRunCase{"tagCyrillicSet", "TAG_VALUE(0010,0010)", "^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d", "ws1", 0,
                  "\xb8\xb2\xb0\xbd\xbe\xb2", true, Branch::Then,
                  "[INFO       ] :   Matching tag `PatientName' value: `\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92' "
                  "with regular expression: `^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d'. \n"
                  "[INFO       ] :   It matches. \n" MATCHES, "ISO_IR 144"},
        IfRunCase{"tagAbsentEvenForDotStar", "TAG_VALUE(0010,0010)", ".*", "ws1", 0, nullptr, true, Branch::Else,
                  "[WARNING    ] :   Failed to retrieve `PatientName' tag value. \n" ELSE_RUNS},
        IfRunCase{"tagEmpty", "TAG_VALUE(0010,0010)", ".*", "ws1", 0, "", true, Branch::Else,
                  "[WARNING    ] :   Failed to retrieve `PatientName' tag value. \n" ELSE_RUNS},
        IfRunCase{"noTag", "TAG_VALUE", ".*", "ws1", 0, "TEST", true, Branch::Else,
                  "[WARNING    ] :   Failed to retrieve `Unknown Tag & Data' tag value. \n" ELSE_RUNS}));

// Element (0009,0010) reserves block 10 of group 0009 for the creator, so (0009,1010) is that
// creator's element 10 and the node must look it up under the same creator.
TEST_F(WorkflowTest, IfTestsAPrivateTagUnderItsCreator)
{
    IfNode node;
    ASSERT_TRUE(node.parse(
        xmlDocument(QStringLiteral("<If field=\"TAG_VALUE(0009,1010)\" value=\"^ward\">" BRANCHES "</If>")).documentElement()));
    Job run = job();
    run.dataset()->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), PRIVATE_CREATOR);
    run.dataset()->putAndInsertString(DcmTag(0x0009, 0x1010, EVR_LO), "ward 7");
    node.execute(run, actions);
    EXPECT_EQ(trace, QStringList{"Then"});
}

// A value from outside (a Run command's output, a query answer) may be huge: its log line is capped like all
// outside text. The expression searches the whole value while the search's count fits one rule's matching
// budget, up to 11 584 characters; a longer value is not searched, with a WARNING, and does not match.
struct HugeValueCase {
    const char* name;
    int length;      // of the value: x's, then END
    // Whether the expression is expected to run over the value, which then matches and takes
    // `Then'.
    bool searched;
};

void PrintTo(const HugeValueCase& c, std::ostream* os) { *os << c.name; }

class IfHugeValueTest : public WorkflowTest, public ::testing::WithParamInterface<HugeValueCase> {};

// The expression `END$' only matches at the very end, so a match shows that the search reached the
// last characters of the value.
TEST_P(IfHugeValueTest, IsLoggedCappedAndSearchedOnlyWithinTheBudget)
{
    const HugeValueCase& c = GetParam();
    IfNode node;
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<If field=\"TAG_VALUE(0020,4000)\" value=\"END$\">" BRANCHES
                                                      "<Else><Perform action=\"Else\"/></Else></If>"))
                               .documentElement()));
    Job run = job();
    // For 11 584 characters this is 11 581 x's followed by END; the 1 MiB case has 1 048 573 x's.
    const QByteArray value = QByteArray(c.length - 3, 'x') + "END";
    ASSERT_TRUE(run.dataset()->putAndInsertString(DCM_ImageComments, value.constData()).good());
    log.mark();
    node.execute(run, actions);
    // A value that is not searched counts as not matching and takes `Else', even though it does
    // end with END.
    EXPECT_EQ(trace, QStringList{c.searched ? QStringLiteral("Then") : QStringLiteral("Else")});
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 3);
    // Only the start is checked because the logged value is capped, and the failure message shows
    // at most 200 characters of the line.
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("[INFO       ] :   Matching tag `ImageComments' value: `xxx")))
        << lines.at(1).left(200).toStdString();
    // The warning names the value's full length, 11 585 or 1 048 576, not the capped length shown
    // in the log.
    EXPECT_EQ(lines.at(2),
              c.searched ? QStringLiteral("[INFO       ] :   It matches. ")
                         : QStringLiteral("[WARNING    ] :   Tag `ImageComments' value is not searched: its `%1' "
                                          "characters are more than the `11584' that one search may take. It counts "
                                          "as not matching. ")
                               .arg(c.length));
    // Every log line, the capped value line included, must stay below the outside text limit plus
    // 200 bytes for the fixed wording around it.
    for (const QString& line : lines)
        EXPECT_LT(line.toUtf8().size(), outsideTextLimit + 200) << line.left(200).toStdString();
}

// 11 584 is the longest value searched and 11 585 the shortest that is refused, so the two cases
// pin the budget's edge; the name generator uses each case's name as the test suffix.
INSTANTIATE_TEST_SUITE_P(Lengths, IfHugeValueTest,
                         ::testing::Values(HugeValueCase{"longestSearched", 11584, true},
                                           HugeValueCase{"oneCharacterLonger", 11585, false},
                                           HugeValueCase{"runOutputOfOneMiB", 1024 * 1024, false}),
                         [](const ::testing::TestParamInfo<HugeValueCase>& info) { return std::string(info.param.name); });

} // namespace
