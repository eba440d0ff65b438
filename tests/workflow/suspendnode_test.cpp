/*
 * Checks the Suspend and Discard workflow nodes through one parameterised parse suite and one
 * execute suite, choosing the node by a Kind value. AnyNode builds that node once and exposes it
 * both as the reader whose parse() is tested and as the workflow node whose execute() runs. Parse
 * cases compare every new log line and the expected return. Execute cases parse a generated
 * element first and preset the job's flags and resume name. They then check the log, flags and
 * resume name the node leaves.
 */
#include "common/testsupport.h"
#include "common/testworkflow.h"
#include "workflow/suspendnode.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

enum class Kind { Suspend, Discard };

// A parse case: which node to build, the element text, parse()'s expected return and the exact new
// log lines.
struct NodeCase {
    const char* name;
    Kind kind;
    const char* xml;
    bool result;
    const char* lines;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

// The node of the case's kind, by both of its interfaces.
struct AnyNode {
    explicit AnyNode(Kind kind)
    {
        if (kind == Kind::Suspend)
            make<SuspendNode>();
        else
            make<DiscardNode>();
    }
    // One allocation is seen through both base classes. The unique_ptr owns it, and reader is a
    // non-owning pointer valid only while workflowNode holds the object. Node must derive from
    // both WorkflowNode and ConfigFileReader for both assignments to compile.
    template <class Node>
    void make()
    {
        auto* node = new Node;
        reader = node;
        workflowNode.reset(node);
    }
    std::unique_ptr<WorkflowNode> workflowNode;
    ConfigFileReader* reader = nullptr;
};

class SuspendDiscardParseTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SuspendDiscardParseTest, ReadsTheElement)
{
    const NodeCase& c = GetParam();
    LogCapture log;
    log.mark();
    AnyNode node(c.kind);
    EXPECT_EQ(node.reader->parse(xmlDocument(QString::fromUtf8(c.xml)).documentElement()), c.result);
    EXPECT_EQ(log.newLines(), splitLines(c.lines));
}

// An empty resumeAction fails like a missing one, and a wrong element name fails before any
// attribute is read. Discard ignores attributes and children but matches its element name
// case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Elements, SuspendDiscardParseTest,
    ::testing::Values(
        NodeCase{"suspend", Kind::Suspend, "<Suspend resumeAction=\"Store\"/>", true,
                 "[INFO       ] : Parsing `Suspend' workflow node. \n"
                 "[INFO       ] :   Setting resume action to: `Store'. \n"
                 "[SUCCESS    ] : Parsing `Suspend' node finished. \n"},
        NodeCase{"suspendWithoutResumeAction", Kind::Suspend, "<Suspend/>", false,
                 "[INFO       ] : Parsing `Suspend' workflow node. \n"
                 "[INFO       ] :   Setting resume action to: `'. \n"
                 "[ERROR      ] :   No `resumeAction' attribute found. \n"
                 "[ERROR      ] : Parsing `Suspend' node failed. \n"},
        NodeCase{"suspendWithEmptyResumeAction", Kind::Suspend, "<Suspend resumeAction=\"\"/>", false,
                 "[INFO       ] : Parsing `Suspend' workflow node. \n"
                 "[INFO       ] :   Setting resume action to: `'. \n"
                 "[ERROR      ] :   No `resumeAction' attribute found. \n"
                 "[ERROR      ] : Parsing `Suspend' node failed. \n"},
        NodeCase{"suspendOtherElement", Kind::Suspend, "<Discard resumeAction=\"Store\"/>", false,
                 "[INFO       ] : Parsing `Suspend' workflow node. \n"
                 "[ERROR      ] :   Expected `Suspend' element. \n"
                 "[ERROR      ] : Parsing `Suspend' element failed. \n"},
        NodeCase{"discardWithAttributesAndChildren", Kind::Discard, "<Discard reason=\"x\"><Perform/></Discard>", true,
                 "[INFO       ] : Parsing `Discard' workflow node. \n"
                 "[SUCCESS    ] : Parsing `Discard' node finished. \n"},
        NodeCase{"discardOtherElement", Kind::Discard, "<discard/>", false,
                 "[INFO       ] : Parsing `Discard' workflow node. \n"
                 "[ERROR      ] :   Expected `Discard' element. \n"
                 "[ERROR      ] : Parsing `Discard' element failed. \n"}));

// An execute case: the node, the resume action written into a Suspend element, the job's entry
// flags, the expected log, and the flags and resume name afterwards.
struct RunCase {
    const char* name;
    Kind kind;
    const char* resumeAction;    // of a Suspend node
    int entryFlags;
    const char* lines;
    int flags;
    const char* resumeName;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SuspendDiscardExecuteTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(SuspendDiscardExecuteTest, MarksTheJobUnlessItIsResumed)
{
    const RunCase& c = GetParam();
    LogCapture log;
    AnyNode node(c.kind);
    const QString xml = c.kind == Kind::Suspend
                            ? QStringLiteral("<Suspend resumeAction=\"%1\"/>").arg(QLatin1String(c.resumeAction))
                            : QStringLiteral("<Discard/>");
    ASSERT_TRUE(node.reader->parse(xmlDocument(xml).documentElement()));
    ActionMap actions;
    // Only the key matters here: Suspend accepts a resume action name only when it is a key of
    // this map, so `Store' suspends and `store' does not.
    actions.emplace(QStringLiteral("Store"), nullptr);
    Job job;
    job.setFlag(c.entryFlags, true);
    // Preset so each case shows whether the node overwrote the resume name; only a successful
    // suspension replaces `before'.
    job.setResumeActionName(QStringLiteral("before"));
    log.mark();
    node.workflowNode->execute(job, actions);
    EXPECT_EQ(log.newLines(), splitLines(c.lines));
    EXPECT_EQ(job.flags(), c.flags);
    EXPECT_EQ(job.resumeActionName(), QString::fromLatin1(c.resumeName));
}

// Suspending and discarding add their flag to the entry flags, so QueryFound becomes
// QueryFound|Suspended. An unknown resume action leaves the job untouched and writes no Done line.
// A job already marked Resumed is neither suspended nor discarded.
INSTANTIATE_TEST_SUITE_P(
    Runs, SuspendDiscardExecuteTest,
    ::testing::Values(
        RunCase{"suspends", Kind::Suspend, "Store", JobFlag::QueryFound,
                "[INFO       ] : Suspending job. \n"
                "[INFO       ] :   Setting resume action name to: `Store'. \n"
                "[INFO       ] : Done. \n",
                JobFlag::QueryFound | JobFlag::Suspended, "Store"},
        RunCase{"suspendNamingNoActionIgnores", Kind::Suspend, "store", 0,
                "[INFO       ] : Suspending job. \n"
                "[INFO       ] : Unknown action identifier: `store'. Ignoring. \n",
                0, "before"},
        RunCase{"resumedJobNotSuspended", Kind::Suspend, "Store", JobFlag::Resumed,
                "[INFO       ] : Suspending job. \n"
                "[WARNING    ] : Resumed job is considered no to be suspendable by `Suspend' node. \n",
                JobFlag::Resumed, "before"},
        RunCase{"discards", Kind::Discard, "", JobFlag::Held,
                "[INFO       ] : Discarding job. \n"
                "[INFO       ] : Done. \n",
                JobFlag::Held | JobFlag::Discarded, "before"},
        RunCase{"resumedJobNotDiscarded", Kind::Discard, "", JobFlag::Resumed,
                "[INFO       ] : Discarding job. \n"
                "[WARNING    ] : Resumed job is considered no to be suspendable by the `Discard' node. \n",
                JobFlag::Resumed, "before"}));

} // namespace
