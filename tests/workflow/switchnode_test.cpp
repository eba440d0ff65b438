/*
 * Checks the Switch workflow node: parsing its element, and running the Case whose value equals
 * the job's chosen field, or else the Default. Parse cases go through expectBranchParse, which
 * finds the case's lines as a consecutive run anywhere in the new log and checks the final success
 * or failure line. Execute cases build one element with duplicate Case values and an optional
 * Default, then run it with a fixture job. They compare the traced actions, the opening log lines
 * and the closing line.
 */
#include "workflow/switchnode.h"

#include "workflowfixture.h"

namespace {

// First line and failing last line of a Switch parse; CASE_A is a minimal valid Case matching host
// ws1.
#define SWITCH_BEGIN "[INFO       ] : Parsing `Switch' element. \n"
#define SWITCH_FAILED "[ERROR      ] : Parsing `Switch' element failed. \n"
#define CASE_A "<Case value=\"ws1\"><Perform action=\"A\"/></Case>"

class SwitchParseTest : public ::testing::TestWithParam<BranchParseCase> {};

TEST_P(SwitchParseTest, ReadsTheElementOrFailsWithItsReason)
{
    SwitchNode node;
    expectBranchParse(node, GetParam(), "Switch");
}

// Default may come before Case. Switch accepts only the host and printed-file-name fields,
// refusing QUERY_FOUND and TAG_VALUE even though If takes QUERY_FOUND. At least one Case is
// needed, so a lone Default parses its own list and still fails. An empty Case value, an Else
// child, or a Case with an empty list each fails the whole Switch, with parse errors citing line
// and column.
INSTANTIATE_TEST_SUITE_P(
    Elements, SwitchParseTest,
    ::testing::Values(
        BranchParseCase{"defaultBeforeCase",
                        "<Switch field=\"PRINTED_FILE_NAME\"><Default><Perform action=\"D\"/></Default>" CASE_A "</Switch>",
                        true,
                        SWITCH_BEGIN "[INFO       ] :   Setting matching field to: `PRINTED_FILE_NAME'. \n"
                        "[INFO       ] :   Parsing `Default' element. \n"
                        "[INFO       ] :   Parsing workflow list. \n"},
        BranchParseCase{"caseLine", "<Switch field=\"CLIENT_HOST_NAME\">" CASE_A "</Switch>", true,
                        "[INFO       ] :   Setting matching field to: `CLIENT_HOST_NAME'. \n"
                        "[INFO       ] :   Parsing `Case' element with value: `ws1'. \n"},
        BranchParseCase{"otherElement", "<If field=\"CLIENT_HOST_NAME\">" CASE_A "</If>", false,
                        SWITCH_BEGIN "[ERROR      ] :   Expected `Switch' element. \n" SWITCH_FAILED},
        BranchParseCase{"noField", "<Switch>" CASE_A "</Switch>", false,
                        SWITCH_BEGIN "[ERROR      ] :   No `field' attribute in `Switch' element. \n" SWITCH_FAILED},
        BranchParseCase{"queryFieldRefused", "<Switch field=\"QUERY_FOUND\">" CASE_A "</Switch>", false,
                        SWITCH_BEGIN "[ERROR      ] :   Unknown `field' attribute: `QUERY_FOUND' in `Switch' element. \n"
                        SWITCH_FAILED},
        BranchParseCase{"tagValueRefused", "<Switch field=\"TAG_VALUE(0010,0010)\">" CASE_A "</Switch>", false,
                        SWITCH_BEGIN "[ERROR      ] :   Unknown `field' attribute: `TAG_VALUE(0010,0010)' in `Switch' element. \n"
                        SWITCH_FAILED},
        BranchParseCase{"noChildElement", "<Switch field=\"CLIENT_HOST_NAME\"><!-- none --></Switch>", false,
                        SWITCH_BEGIN "[INFO       ] :   Setting matching field to: `CLIENT_HOST_NAME'. \n"
                        "[ERROR      ] :   Empty `Switch' element. \n" SWITCH_FAILED},
        BranchParseCase{"caseWithoutValue", "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"\"><Perform action=\"A\"/></Case></Switch>",
                        false,
                        "[INFO       ] :   Setting matching field to: `CLIENT_HOST_NAME'. \n"
                        "[ERROR      ] :   No `value' attribute in `Case' element. Line: 1, column: 48\n" SWITCH_FAILED},
        BranchParseCase{"unexpectedChild", "<Switch field=\"CLIENT_HOST_NAME\">" CASE_A "<Else/></Switch>", false,
                        "[ERROR      ] :   Unexpected tag: `Else'. Line: 1, column: 86\n" SWITCH_FAILED},
        BranchParseCase{"defaultAlone", "<Switch field=\"CLIENT_HOST_NAME\"><Default><Perform action=\"D\"/></Default></Switch>",
                        false,
                        "[SUCCESS    ] :   Parsing workflow list finished. \n"
                        "[ERROR      ] :   No `Case' element found. \n" SWITCH_FAILED},
        BranchParseCase{"emptyCase", "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"ws1\"/></Switch>", false,
                        "[INFO       ] :   Parsing `Case' element with value: `ws1'. \n"
                        "[INFO       ] :   Parsing workflow list. \n"
                        "[ERROR      ] :     Empty element. Line: 1, column: 52\n"
                        "[ERROR      ] :   Parsing workflow list failed. \n" SWITCH_FAILED}));

// An execute case: the field the Switch matches on, the job's client host, whether a Default
// running D is appended, the traced actions, and the log lines that must follow the opening line.
struct SwitchRunCase {
    const char* name;
    const char* field;
    const char* clientHost;
    bool withDefault;
    const char* trace;      // actions run, '\n' after each
    const char* lines;      // after "Executing `Switch' element."; the end line follows them
};

void PrintTo(const SwitchRunCase& c, std::ostream* os) { *os << c.name; }

class SwitchExecuteTest : public WorkflowTest, public ::testing::WithParamInterface<SwitchRunCase> {};

TEST_P(SwitchExecuteTest, RunsTheMatchingCaseOrTheDefault)
{
    const SwitchRunCase& c = GetParam();
    SwitchNode node;
    // Two cases of the same value: the later one counts.
    const QString xml = QStringLiteral("<Switch field=\"%1\"><Case value=\"ws1\"><Perform action=\"A\"/></Case>"
                                       "<Case value=\"Report.pdf\"><Perform action=\"B\"/></Case>"
                                       "<Case value=\"ws1\"><Perform action=\"C\"/></Case><Case value=\"ws2\"><Discard/></Case>%2</Switch>")
                            .arg(QLatin1String(c.field),
                                 c.withDefault ? QStringLiteral("<Default><Perform action=\"D\"/></Default>") : QString());
    ASSERT_TRUE(node.parse(xmlDocument(xml).documentElement()));
    // The fixture job's printed file name is Report.pdf, so switching on PRINTED_FILE_NAME picks
    // the Case running B whatever the host.
    Job run = job(c.clientHost);
    // Marked after parsing, so the first new line is the execution's opening line.
    log.mark();
    node.execute(run, actions);

    EXPECT_EQ(trace, splitLines(c.trace));
    const QStringList lines = log.newLines();
    const QStringList expected = QStringList{QStringLiteral("[INFO       ] : Executing `Switch' element. ")}
                                 + splitLines(c.lines);
    // Only the head and the last line are fixed, so a case may omit the lines its chosen
    // statements write.
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    EXPECT_EQ(lines.last(), QStringLiteral("[INFO       ] : Executing `Switch' element finished. "));
}

// Host ws1 matches two Cases and only C runs. Matching is exact, so WS1 and an empty host fall to
// the Default. Without a Default, ws9 only warns and runs nothing. Host ws2 runs a Case holding
// only Discard: its list logs the discard one level deeper and terminates, and the Switch still
// writes its finished line.
INSTANTIATE_TEST_SUITE_P(
    Values, SwitchExecuteTest,
    ::testing::Values(
        SwitchRunCase{"laterCaseOfTheSameValue", "CLIENT_HOST_NAME", "ws1", true, "C\n",
                      "[INFO       ] :   Matching value: `ws1'. \n"
                      "[INFO       ] :   Executing `Case' statements matching `ws1' value. \n"},
        SwitchRunCase{"printedFileName", "PRINTED_FILE_NAME", "ws1", true, "B\n",
                      "[INFO       ] :   Matching value: `Report.pdf'. \n"
                      "[INFO       ] :   Executing `Case' statements matching `Report.pdf' value. \n"},
        SwitchRunCase{"differsInCaseRunsDefault", "CLIENT_HOST_NAME", "WS1", true, "D\n",
                      "[INFO       ] :   Matching value: `WS1'. \n"
                      "[INFO       ] :   Executing `Deafult' statements. \n"},
        SwitchRunCase{"emptyHostRunsDefault", "CLIENT_HOST_NAME", "", true, "D\n",
                      "[INFO       ] :   Matching value: `'. \n"
                      "[INFO       ] :   Executing `Deafult' statements. \n"},
        SwitchRunCase{"noMatchNoDefault", "CLIENT_HOST_NAME", "ws9", false, "",
                      "[INFO       ] :   Matching value: `ws9'. \n"
                      "[WARNING    ] :   `Switch' node doesn't contain either matching `Case' element nor `Default' one. \n"},
        SwitchRunCase{"caseWithoutActionRunsNone", "CLIENT_HOST_NAME", "ws2", true, "",
                      "[INFO       ] :   Matching value: `ws2'. \n"
                      "[INFO       ] :   Executing `Case' statements matching `ws2' value. \n"
                      "[INFO       ] :   Executing workflow list. \n"
                      "[INFO       ] :     Discarding job. \n"
                      "[INFO       ] :     Done. \n"
                      "[INFO       ] :   Job is discarded. Terminating processing. \n"}));

} // namespace
