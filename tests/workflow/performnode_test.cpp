/*
 * Checks the Perform workflow node in two parameterised suites: parsing an element into an action
 * name and an on-error behaviour, and executing that action against a job. The parse suite
 * compares every log line written after the capture mark with the expected lines, and checks the
 * behaviour the node reports. The execute suite first parses a generated element, then seeds the
 * job's flags and resume name. It runs the node against a fixture map of scripted actions and
 * checks the log, the job's resulting flags and resume name, and how often the action ran.
 */
#include "common/testsupport.h"
#include "common/testworkflow.h"
#include "workflow/performnode.h"

#include <gtest/gtest.h>

namespace {

// One parse case: the element text, the expected return of parse(), the behaviour the node must
// report afterwards, and the exact new log lines, each ending in a newline.
struct PerformParseCase {
    const char* name;
    const char* xml;
    bool result;
    PerformNode::ErrorBehaviour onError;
    const char* lines;
};

// Lets gtest label each instantiation by the case name instead of printing the struct's raw bytes.
void PrintTo(const PerformParseCase& c, std::ostream* os) { *os << c.name; }

class PerformParseTest : public ::testing::TestWithParam<PerformParseCase> {};

TEST_P(PerformParseTest, ReadsActionAndErrorBehaviour)
{
    const PerformParseCase& c = GetParam();
    LogCapture log;
    // Marked before the node is built, so newLines() holds only lines written from here on, by
    // parse().
    log.mark();
    PerformNode node;
    EXPECT_EQ(node.parse(xmlDocument(QString::fromUtf8(c.xml)).documentElement()), c.result);
    // Checked even when parse fails, because a failed parse can still keep a behaviour read before
    // the failure, as the noAction case shows.
    EXPECT_EQ(node.onError(), c.onError);
    EXPECT_EQ(log.newLines(), splitLines(c.lines));
}

// Opening and successful closing lines shared by the cases; failed parses end with their own error
// lines instead of PERFORM_OK.
#define PERFORM_BEGIN "[INFO       ] : Parsing `Perform' workflow node. \n"
#define PERFORM_OK "[SUCCESS    ] : Parsing `Perform' node finished. \n"

// An empty or unrecognised onError keeps the default Hold, and keyword matching is exact, so
// `ignore' and ` Discard' only warn. Without an action the node still reads onError, so Ignore
// sticks, before it fails. A wrong element name fails before either attribute is read, which
// leaves Hold and ends with `element failed' rather than `node failed'.
INSTANTIATE_TEST_SUITE_P(
    Elements, PerformParseTest,
    ::testing::Values(
        PerformParseCase{"actionOnly", "<Perform action=\"Store\"><Child/></Perform>", true, PerformNode::Hold,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n" PERFORM_OK},
        PerformParseCase{"emptyOnError", "<Perform action=\"Store\" onError=\"\"/>", true, PerformNode::Hold,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n" PERFORM_OK},
        PerformParseCase{"suspend", "<Perform action=\"Store\" onError=\"Suspend\"/>", true, PerformNode::Suspend,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[INFO       ] :   Setting on error behaviour to: `Suspend'. \n" PERFORM_OK},
        PerformParseCase{"discard", "<Perform action=\"Store\" onError=\"Discard\"/>", true, PerformNode::Discard,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[INFO       ] :   Setting on error behaviour to: `Discard'. \n" PERFORM_OK},
        PerformParseCase{"ignore", "<Perform action=\"Store\" onError=\"Ignore\"/>", true, PerformNode::Ignore,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[INFO       ] :   Setting on error behaviour to: `Ignore'. \n" PERFORM_OK},
        PerformParseCase{"hold", "<Perform action=\"Store\" onError=\"Hold\"/>", true, PerformNode::Hold,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[INFO       ] :   Setting on error behaviour to: `Hold'. \n" PERFORM_OK},
        PerformParseCase{"lowerCaseKeyword", "<Perform action=\"Store\" onError=\"ignore\"/>", true, PerformNode::Hold,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[WARNING    ] :   Unrecognized on error behaviour: `ignore'. Setting to default: `Hold'. \n" PERFORM_OK},
        PerformParseCase{"blankBeforeKeyword", "<Perform action=\"Store\" onError=\" Discard\"/>", true,
                         PerformNode::Hold,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `Store'. \n"
                         "[WARNING    ] :   Unrecognized on error behaviour: ` Discard'. Setting to default: `Hold'. \n" PERFORM_OK},
        PerformParseCase{"noAction", "<Perform onError=\"Ignore\"/>", false, PerformNode::Ignore,
                         PERFORM_BEGIN "[INFO       ] :   Setting action to: `'. \n"
                         "[INFO       ] :   Setting on error behaviour to: `Ignore'. \n"
                         "[ERROR      ] :   No `action' attribute found. \n"
                         "[ERROR      ] : Parsing `Perform' node failed. \n"},
        PerformParseCase{"otherElement", "<Perform2 action=\"Store\"/>", false, PerformNode::Hold,
                         PERFORM_BEGIN "[ERROR      ] :   Expected `Perform' element. \n"
                         "[ERROR      ] : Parsing `Perform' element failed. \n"}));

// The actions every execute case can name.
class PerformExecuteFixture {
protected:
    // Pass succeeds and Fail fails. SuspendHere marks the job suspended with an empty resume name
    // and succeeds. SuspendElsewhere suspends naming Pass and fails. The last two show whether the
    // node fills in or keeps the resume name an action leaves.
    PerformExecuteFixture()
    {
        actions[QStringLiteral("Pass")] = std::make_unique<TestAction>([](Job&) { return true; });
        actions[QStringLiteral("Fail")] = std::make_unique<TestAction>([](Job&) { return false; });
        actions[QStringLiteral("SuspendHere")] = std::make_unique<TestAction>([](Job& job) {
            job.setSuspended(true);
            job.setResumeActionName(QString());
            return true;
        });
        actions[QStringLiteral("SuspendElsewhere")] = std::make_unique<TestAction>([](Job& job) {
            job.setSuspended(true);
            job.setResumeActionName(QStringLiteral("Pass"));
            return false;
        });
    }

    // Reads the run counter of a fixture action. The cast assumes every entry is a TestAction, and
    // the name must be a key of actions, so callers check the map first.
    int performed(const char* name) const
    {
        return static_cast<TestAction*>(findAction(actions, QString::fromLatin1(name)))->performed;
    }

    ActionMap actions;
};

// One execute case: the action and behaviour written into the parsed element, the job's flags and
// resume name on entry, and whether the action must run exactly once. It also holds the log after
// the first line and the flags and resume name expected afterwards.
struct PerformRunCase {
    const char* name;
    const char* action;
    PerformNode::ErrorBehaviour onError;
    int entryFlags;
    const char* entryResumeName;
    bool performs;
    const char* lines;          // after "Performing action: `%1'."
    int flags;
    const char* resumeName;
};

void PrintTo(const PerformRunCase& c, std::ostream* os) { *os << c.name; }

class PerformExecuteTest : public PerformExecuteFixture, public ::testing::TestWithParam<PerformRunCase> {};

TEST_P(PerformExecuteTest, RunsTheActionAndAppliesTheOutcome)
{
    const PerformRunCase& c = GetParam();
    LogCapture log;
    // Indexed by the case's ErrorBehaviour value, so this order has to follow the enumerator
    // values Hold, Ignore, Suspend, Discard.
    const char* onErrorNames[] = {"Hold", "Ignore", "Suspend", "Discard"};
    PerformNode node;
    // Parsing is a precondition here, not under test; ASSERT stops the case if the generated
    // element is refused.
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<Perform action=\"%1\" onError=\"%2\"/>")
                                           .arg(QLatin1String(c.action), QLatin1String(onErrorNames[c.onError])))
                               .documentElement()));
    Job job;
    // Entry state is set after parsing and before the mark, so only execute()'s effects are
    // compared.
    job.setFlag(c.entryFlags, true);
    job.setResumeActionName(QString::fromLatin1(c.entryResumeName));
    log.mark();
    node.execute(job, actions);

    QStringList expected{QStringLiteral("[INFO       ] : Performing action: `%1'. ").arg(QLatin1String(c.action))};
    expected += splitLines(c.lines);
    EXPECT_EQ(log.newLines(), expected);
    EXPECT_EQ(job.flags(), c.flags);
    EXPECT_EQ(job.resumeActionName(), QString::fromLatin1(c.resumeName));
    // Unknown names such as `pass' or `Store' have no counter to read; for them the unchanged
    // flags and resume name show that nothing ran.
    if (actions.count(QString::fromLatin1(c.action)) != 0) {
        EXPECT_EQ(performed(c.action), c.performs ? 1 : 0);
    }
}

// Fail under Suspend sets Suspended and makes the failing action itself the resume point. Lookup
// is case-sensitive and comes before the suspension checks, so `Store' on a suspended, resumed job
// warns about the name. A resumed job skips actions until its resume name matches. At the match,
// both Resumed and the name are cleared (Resumed|QueryPartial leaves QueryPartial) and the action
// runs. An action that suspends without a name gets the node's own; one that names Pass keeps it
// even when Discard then applies.
INSTANTIATE_TEST_SUITE_P(
    Runs, PerformExecuteTest,
    ::testing::Values(
        PerformRunCase{"success", "Pass", PerformNode::Hold, 0, "", true, "[INFO       ] : Performed. \n", 0, ""},
        PerformRunCase{"failureHolds", "Fail", PerformNode::Hold, 0, "", true,
                       "[INFO       ] : Performed action encoutered error. Holding. \n", JobFlag::Held, ""},
        PerformRunCase{"failureIgnored", "Fail", PerformNode::Ignore, JobFlag::QueryFound, "", true,
                       "[INFO       ] : Performed action encoutered error. Ignoring. \n", JobFlag::QueryFound, ""},
        PerformRunCase{"failureSuspends", "Fail", PerformNode::Suspend, 0, "", true,
                       "[INFO       ] : Performed action encoutered error. Suspending. Setting resume action name to: `Fail'. \n",
                       JobFlag::Suspended, "Fail"},
        PerformRunCase{"failureDiscards", "Fail", PerformNode::Discard, 0, "", true,
                       "[INFO       ] : Performed action encoutered error. Discarding. \n", JobFlag::Discarded, ""},
        PerformRunCase{"unknownActionCaseSensitive", "pass", PerformNode::Hold, 0, "", false,
                       "[WARNING    ] : Unknown action identifier: `pass'. Ignoring. \n", 0, ""},
        PerformRunCase{"unknownActionBeforeSuspension", "Store", PerformNode::Hold, JobFlag::Suspended | JobFlag::Resumed,
                       "Store", false, "[WARNING    ] : Unknown action identifier: `Store'. Ignoring. \n",
                       JobFlag::Suspended | JobFlag::Resumed, "Store"},
        PerformRunCase{"suspendedJobIgnoredBeforeResumption", "Pass", PerformNode::Hold,
                       JobFlag::Suspended | JobFlag::Resumed, "Pass", false, "[INFO       ] : Job is suspended. Ignoring. \n",
                       JobFlag::Suspended | JobFlag::Resumed, "Pass"},
        PerformRunCase{"resumedBeforeItsPoint", "Pass", PerformNode::Hold, JobFlag::Resumed, "Fail", false,
                       "[INFO       ] : Resumed job has already been here. Ignoring. \n", JobFlag::Resumed, "Fail"},
        PerformRunCase{"resumedAtItsPoint", "Pass", PerformNode::Hold, JobFlag::Resumed | JobFlag::QueryPartial, "Pass",
                       true,
                       "[INFO       ] :   Resuming job at action: `Pass'. \n"
                       "[INFO       ] : Performed. \n",
                       JobFlag::QueryPartial, ""},
        PerformRunCase{"actionSuspendsWithoutNamingAPoint", "SuspendHere", PerformNode::Hold, 0, "", true,
                       "[INFO       ] :   Setting resume action name to: `SuspendHere'. \n"
                       "[INFO       ] : Performed. \n",
                       JobFlag::Suspended, "SuspendHere"},
        PerformRunCase{"actionSuspendsNamingAnotherPointAndFails", "SuspendElsewhere", PerformNode::Discard, 0, "", true,
                       "[INFO       ] : Performed action encoutered error. Discarding. \n",
                       JobFlag::Suspended | JobFlag::Discarded, "Pass"}));

} // namespace
