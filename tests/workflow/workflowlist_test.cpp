/*
 * Tests the parsing, action-name check, running and destruction of a workflow list, mostly by
 * comparing the log lines that each step writes. Parsing must fail on an element with no child
 * element, on a child tag that is no node, and on a node that fails, and must build one node for
 * each node element. The name check walks every nested list. The running tests use flag-setting
 * test nodes to show where a list stops and that a stop ends every enclosing list.
 */
#include "common/testsupport.h"
#include "common/testworkflow.h"
#include "workflow/workflowlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The first line a top-level list logs when it runs; nested lists log it indented two spaces more
// per level, as the nested-stop test expects.
const QString listBegin = QStringLiteral("[INFO       ] : Executing workflow list. ");

// Text and comments are not child elements, so both cases fail as empty; the positions are where
// the element's start tag ends: column 11 for the 11 characters of `<Workflow/>`, column 10 for
// `<Workflow>`.
TEST(WorkflowListParseTest, ElementWithoutChildElementsFails)
{
    // The text is no node, and told as such; the list then holds nothing.
    const struct {
        const char* xml;
        QStringList lines;
    } cases[] = {
        {"<Workflow/>", {QStringLiteral("[ERROR      ] :   Empty element. Line: 1, column: 11")}},
        {"<Workflow>only text<!-- and a comment --></Workflow>",
         {QStringLiteral("[WARNING    ] :   Text: `only text' in `Workflow' element is no workflow node. Ignoring. "
                         "Line: 1, column: 20"),
          QStringLiteral("[ERROR      ] :   Empty element. Line: 1, column: 10")}},
    };
    // A fresh list and mark for each case, so no lines from one case are compared in the next.
    for (const auto& c : cases) {
        LogCapture log;
        log.mark();
        WorkflowList list;
        EXPECT_FALSE(list.parse(xmlDocument(QString::fromLatin1(c.xml)).documentElement())) << c.xml;
        // The whole capture is compared, so any extra or missing line fails the case.
        const QStringList expected = QStringList{QStringLiteral("[INFO       ] : Parsing workflow list. ")} + c.lines
                                     + QStringList{QStringLiteral("[ERROR      ] : Parsing workflow list failed. ")};
        EXPECT_EQ(log.newLines(), expected) << c.xml;
    }
}

// A child element that is no node (a misspelt or lower-case tag) fails the list where it stands, naming it: skipped,
// it would leave every job with a workflow that does nothing.
TEST(WorkflowListParseTest, ChildOfAnotherTagFailsTheList)
{
    struct Case {
        const char* xml;
        const char* error;   // the ERROR line's text after its level and indent
    };
    for (const Case& c : {Case{"<Statements>text<Perform action=\"a\"/><perform action=\"a\"/><Discard/></Statements>",
                               "Unknown workflow node: `perform' in `Statements' element. Line: 1, column: 58"},
                          Case{"<Default>\n  <Perfom action=\"a\"/>\n</Default>",
                               "Unknown workflow node: `Perfom' in `Default' element. Line: 2, column: 22"}}) {
        LogCapture log;
        log.mark();
        WorkflowList list;
        EXPECT_FALSE(list.parse(xmlDocument(QString::fromLatin1(c.xml)).documentElement())) << c.xml;
        const QStringList lines = log.newLines();
        // Guards the two-line slice below against a shorter capture.
        ASSERT_GE(lines.size(), 2) << c.xml;
        // Only the last two lines are checked, since the lines before depend on what was parsed
        // ahead of the bad tag.
        EXPECT_EQ(lines.mid(lines.size() - 2),
                  (QStringList{QStringLiteral("[ERROR      ] :   %1").arg(QLatin1String(c.error)),
                               QStringLiteral("[ERROR      ] : Parsing workflow list failed. ")}))
            << c.xml;
        // The children after it are not read.
        EXPECT_FALSE(lines.contains(QStringLiteral("[INFO       ] :   `Discard' element found. "))) << c.xml;
    }
}

// Nested node elements belong to their own `If` or `Switch` node, so the list holds five nodes,
// not seven.
TEST(WorkflowListParseTest, BuildsOneNodePerNodeElement)
{
    LogCapture log;
    log.mark();
    WorkflowList list;
    ASSERT_TRUE(list.parse(xmlDocument(QStringLiteral(
                               "<Workflow><Perform action=\"A\"/><Suspend resumeAction=\"A\"/><Discard/>"
                               "<If field=\"QUERY_FOUND\" value=\"1\"><Statements><Discard/></Statements></If>"
                               "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"a\"><Discard/></Case></Switch></Workflow>"))
                               .documentElement()));
    EXPECT_EQ(list.nodes().size(), 5u);
    const QStringList lines = log.newLines();
    for (const char* tag : {"Perform", "Suspend", "Discard", "If", "Switch"})
        EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   `%1' element found. ").arg(QLatin1String(tag)))) << tag;
    EXPECT_EQ(lines.last(), QStringLiteral("[SUCCESS    ] : Parsing workflow list finished. "));
}

// The node parsed before the failure stays in the list; the failing one is not added and nothing
// after it is read.
TEST(WorkflowListParseTest, NodeThatFailsStopsTheList)
{
    LogCapture log;
    log.mark();
    WorkflowList list;
    EXPECT_FALSE(list.parse(
        xmlDocument(QStringLiteral("<Workflow><Perform action=\"A\"/><Perform/><Discard/></Workflow>")).documentElement()));
    EXPECT_EQ(list.nodes().size(), 1u);
    const QStringList lines = log.newLines();
    // Each level indents by two: four spaces for the node's own error, two for its failure, none
    // for the list's. Column 41 is 10 for `<Workflow>`, 21 for the first `Perform`, 10 for
    // `<Perform/>`.
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QStringLiteral("[ERROR      ] :     No `action' attribute found. Line: 1, column: 41"),
                           QStringLiteral("[ERROR      ] :   Parsing `Perform' node failed. "),
                           QStringLiteral("[ERROR      ] : Parsing workflow list failed. ")}));
    EXPECT_FALSE(lines.contains(QStringLiteral("[INFO       ] :   `Discard' element found. ")));
}

// The action names of the nodes, checked against the configured actions through every list of the tree: each
// name that is not there gets its ERROR line, in the order of the tree, and the check fails.
struct NamesCase {
    // Also the instance name given by the generator's last argument.
    const char* name;
    const char* xml;
    std::vector<const char*> errors;   // the ERROR lines' texts after their level
};

// Lets gtest print a failing case by its name rather than its bytes.
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class WorkflowListNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(WorkflowListNamesTest, TellsEveryNameThatNamesNoAction)
{
    const NamesCase& c = GetParam();
    LogCapture log;
    WorkflowList list;
    // Parsing must succeed; only the name check may fail here.
    ASSERT_TRUE(list.parse(xmlDocument(QString::fromLatin1(c.xml)).documentElement()));
    ActionMap actions;
    actions[QStringLiteral("Archive")] = passingAction();
    actions[QStringLiteral("Mark")] = passingAction();
    // Marked after parsing, so only the check's own lines are compared.
    log.mark();
    // True exactly when the case expects no error line.
    EXPECT_EQ(list.namesOnlyActionsIn(actions), c.errors.empty());
    QStringList expected;
    for (const char* error : c.errors)
        expected.append(QStringLiteral("[ERROR      ] : %1").arg(QLatin1String(error)));
    EXPECT_EQ(log.newLines(), expected);
}

// Column 27 in `letterCaseCounts` is `<Perform action="archive"/>`: 8 + 1 + 7 + 9 + 2. The third
// case shows that the check goes on past the first unknown name and reports Statements, Else,
// Case, Default, then the top list, in that order.
INSTANTIATE_TEST_SUITE_P(
    Workflows, WorkflowListNamesTest,
    ::testing::Values(
        NamesCase{"everyNameKnown",
                  "<Workflow>\n"
                  "<If field=\"QUERY_FOUND\" value=\"1\"><Statements><Perform action=\"Archive\"/></Statements>\n"
                  "<Else><Suspend resumeAction=\"Mark\"/></Else></If>\n"
                  "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"a\"><Suspend resumeAction=\"Archive\"/></Case>\n"
                  "<Default><Perform action=\"Mark\"/></Default></Switch>\n"
                  "<Discard/>\n"
                  "</Workflow>",
                  {}},
        NamesCase{"letterCaseCounts",
                  "<Workflow>\n<Perform action=\"archive\"/>\n<Suspend resumeAction=\"MARK\"/>\n</Workflow>",
                  {"Unknown action identifier: `archive' in `action' attribute of `Perform' element. Line: 2, column: 27",
                   "Unknown action identifier: `MARK' in `resumeAction' attribute of `Suspend' element. Line: 3, column: 30"}},
        NamesCase{"everyListIsLookedAt",
                  "<Workflow>\n"
                  "<If field=\"QUERY_FOUND\" value=\"1\"><Statements>\n<Perform action=\"S\"/></Statements>\n"
                  "<Else>\n<Suspend resumeAction=\"E\"/></Else></If>\n"
                  "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"a\">\n<Perform action=\"C\"/></Case>\n"
                  "<Default>\n<Suspend resumeAction=\"D\"/></Default></Switch>\n"
                  "<Perform action=\"Archive\"/>\n<Perform action=\"T\"/>\n"
                  "</Workflow>",
                  {"Unknown action identifier: `S' in `action' attribute of `Perform' element. Line: 3, column: 21",
                   "Unknown action identifier: `E' in `resumeAction' attribute of `Suspend' element. Line: 5, column: 27",
                   "Unknown action identifier: `C' in `action' attribute of `Perform' element. Line: 7, column: 21",
                   "Unknown action identifier: `D' in `resumeAction' attribute of `Suspend' element. Line: 9, column: 27",
                   "Unknown action identifier: `T' in `action' attribute of `Perform' element. Line: 11, column: 21"}}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.name); });

// Flags that each node of a three-node list sets, the flags the job enters with, what runs, what ends the list.
struct StopCase {
    const char* name;
    int entryFlags;
    // One entry per node, each the flags that node sets when it runs.
    std::vector<int> nodeFlags;
    // How many nodes, counted from the first, are expected to run.
    int nodesRun;
    const char* endLine;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WorkflowListStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(WorkflowListStopTest, StopsAfterTheFirstNodeThatStopsTheJob)
{
    const StopCase& c = GetParam();
    LogCapture log;
    WorkflowList list;
    std::vector<TestNode*> nodes;
    // The list owns each node through its unique_ptr; the raw pointers stay only to read
    // `executed`, valid while the list lives.
    for (int flags : c.nodeFlags) {
        nodes.push_back(flagNode(flags));
        list.append(std::unique_ptr<WorkflowNode>(nodes.back()));
    }
    Job job;
    job.setFlag(c.entryFlags, true);
    log.mark();
    list.execute(job, ActionMap());

    for (int i = 0; i < int(nodes.size()); ++i)
        EXPECT_EQ(nodes[i]->executed, i < c.nodesRun ? 1 : 0) << "node " << i;
    // Exactly two lines: the list's begin and its end line, so neither the flags nor the nodes may
    // add others.
    EXPECT_EQ(log.newLines(), (QStringList{listBegin, QStringLiteral("[INFO       ] : %1 ").arg(QLatin1String(c.endLine))}));
}

// The mixed cases show the order of the checks after a node: discarded before suspended before
// held; QueryFound and Resumed never stop the list. The flags are checked after each node, so a
// job entering held still runs the first one.
INSTANTIATE_TEST_SUITE_P(
    Flags, WorkflowListStopTest,
    ::testing::Values(
        StopCase{"noneStops", 0, {0, JobFlag::QueryFound | JobFlag::Resumed, 0}, 3, "Executing workflow list finished."},
        StopCase{"discardedFirst", 0, {JobFlag::Discarded, 0, 0}, 1, "Job is discarded. Terminating processing."},
        StopCase{"suspendedSecond", 0, {0, JobFlag::Suspended, 0}, 2, "Job is suspended. Terminating processing."},
        StopCase{"heldLast", 0, {0, 0, JobFlag::Held}, 3, "Job is holded. Terminating processing."},
        StopCase{"suspendedBeforeHeld", 0, {JobFlag::Suspended | JobFlag::Held, 0, 0}, 1,
                 "Job is suspended. Terminating processing."},
        StopCase{"discardedBeforeSuspended", 0, {JobFlag::Suspended | JobFlag::Discarded, 0, 0}, 1,
                 "Job is discarded. Terminating processing."},
        StopCase{"heldOnEntryStillRunsTheFirstNode", JobFlag::Held, {0, 0, 0}, 1,
                 "Job is holded. Terminating processing."}));

// Three lists nested through test nodes whose bodies run the next list down: the discard in the
// innermost must end all three, each logging its own end line at its depth.
TEST(WorkflowListTest, NestedStopEndsEveryEnclosingList)
{
    LogCapture log;
    // top: [node that runs the middle list, later] ; middle: [node that runs the inner list, later] ;
    // inner: [discard, later]
    auto* inner = new WorkflowList;
    // Kept to check afterwards that no node after the discard ran, at any depth.
    TestNode* innerLater = flagNode(0);
    inner->append(std::unique_ptr<WorkflowNode>(flagNode(JobFlag::Discarded)));
    inner->append(std::unique_ptr<WorkflowNode>(innerLater));
    auto* middle = new WorkflowList;
    TestNode* middleLater = flagNode(0);
    middle->append(std::make_unique<TestNode>([inner](Job& job, const ActionMap& actions) { inner->execute(job, actions); }));
    middle->append(std::unique_ptr<WorkflowNode>(middleLater));
    WorkflowList top;
    TestNode* topLater = flagNode(0);
    top.append(std::make_unique<TestNode>([middle](Job& job, const ActionMap& actions) { middle->execute(job, actions); }));
    top.append(std::unique_ptr<WorkflowNode>(topLater));

    Job job;
    log.mark();
    top.execute(job, ActionMap());
    const QStringList expected{
        listBegin,
        QStringLiteral("[INFO       ] :   Executing workflow list. "),
        QStringLiteral("[INFO       ] :     Executing workflow list. "),
        QStringLiteral("[INFO       ] :     Job is discarded. Terminating processing. "),
        QStringLiteral("[INFO       ] :   Job is discarded. Terminating processing. "),
        QStringLiteral("[INFO       ] : Job is discarded. Terminating processing. "),
    };
    EXPECT_EQ(log.newLines(), expected);
    // Summed: zero only when none of the three later nodes ran.
    EXPECT_EQ(innerLater->executed + middleLater->executed + topLater->executed, 0);
    delete inner;
    delete middle;
}

// Each node created with the counter adds one to it when destroyed.
TEST(WorkflowListTest, DestroysEachNodeOnce)
{
    int destroyed = 0;
    {
        WorkflowList list;
        for (int i = 0; i < 3; ++i)
            list.append(std::unique_ptr<WorkflowNode>(flagNode(0, &destroyed)));
    }
    // Three after the list's scope: every appended node is destroyed once by the list.
    EXPECT_EQ(destroyed, 3);
}

} // namespace
