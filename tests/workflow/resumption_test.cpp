// Whole workflows of real nodes: a first run, and when it suspends the job, the resumed run.

#include "workflowfixture.h"

namespace {

// One scenario: the workflow's children, the actions traced and flags after the first run, and,
// when the first run suspends, the trace and flags of the resumed run.
struct Scenario {
    const char* name;
    const char* workflow;
    const char* firstTrace;     // actions run, '\n' after each
    int firstFlags;
    const char* resumedTrace;   // nullptr: the first run does not suspend
    int resumedFlags;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class ResumptionTest : public WorkflowTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ResumptionTest, ResumedJobSkipsToItsResumeAction)
{
    const Scenario& c = GetParam();
    std::unique_ptr<WorkflowList> list = workflow(QString::fromUtf8(c.workflow));
    // Host ws1 makes every If and Switch on CLIENT_HOST_NAME take its ws1 branch; the job's
    // printed file name is Report.pdf.
    Job run = job("ws1");
    list->execute(run, actions);
    EXPECT_EQ(trace, splitLines(c.firstTrace));
    EXPECT_EQ(run.flags(), c.firstFlags);
    if (c.resumedTrace == nullptr)
        return;

    // A resumed trace only means something for a job that suspended, so the case stops if the
    // first run did not suspend it.
    ASSERT_TRUE(run.isSuspended());
    // Cleared so the resumed trace holds only the second run's actions.
    trace.clear();
    resume(*list, run);
    EXPECT_EQ(trace, splitLines(c.resumedTrace));
    EXPECT_EQ(run.flags(), c.resumedFlags);
}

// First scenario: A runs, then Suspend naming B ends the run with only Suspended set. On resume, A
// is skipped, Suspend and Discard leave the resumed job alone, B clears Resumed, and C follows,
// ending with flags 0. In the second, resuming at A clears Resumed, so the later Suspend suspends
// again. When QUERY_FOUND is 1 on resume, the branch holding Flaky is skipped, D is still before
// the resume point, and Resumed stays set.
INSTANTIATE_TEST_SUITE_P(
    Workflows, ResumptionTest,
    ::testing::Values(
        Scenario{"suspendNodeBeforeItsAction",
                 "<Perform action=\"A\"/><Suspend resumeAction=\"B\"/><Discard/><Perform action=\"B\"/><Perform action=\"C\"/>",
                 "A\n", JobFlag::Suspended, "B\nC\n", 0},
        Scenario{"suspendNodeAfterItsActionSuspendsAgain",
                 "<Suspend resumeAction=\"A\"/><Perform action=\"A\"/><Suspend resumeAction=\"B\"/><Perform action=\"B\"/>",
                 "", JobFlag::Suspended, "A\n", JobFlag::Suspended},
        Scenario{"failedActionResumesThroughIf",
                 "<If field=\"CLIENT_HOST_NAME\" value=\"ws1\"><Statements><Perform action=\"A\"/>"
                 "<Perform action=\"Flaky\" onError=\"Suspend\"/></Statements><Else><Perform action=\"Else\"/></Else></If>"
                 "<Perform action=\"D\"/>",
                 "A\nFlaky\n", JobFlag::Suspended, "Flaky\nD\n", 0},
        Scenario{"failedActionResumesThroughSwitch",
                 "<Perform action=\"A\"/><Switch field=\"CLIENT_HOST_NAME\"><Case value=\"ws1\">"
                 "<Perform action=\"Flaky\" onError=\"Suspend\"/><Perform action=\"B\"/></Case>"
                 "<Default><Perform action=\"C\"/></Default></Switch><Perform action=\"D\"/>",
                 "A\nFlaky\n", JobFlag::Suspended, "Flaky\nB\nD\n", 0},
        // The branch is chosen again from the job's state, which the first run changed after choosing.
        Scenario{"resumeActionInABranchNotTakenAgain",
                 "<If field=\"QUERY_FOUND\" value=\"0\"><Statements><Perform action=\"SetFound\"/>"
                 "<Perform action=\"Flaky\" onError=\"Suspend\"/></Statements></If><Perform action=\"D\"/>",
                 "SetFound\nFlaky\n", JobFlag::Suspended | JobFlag::QueryFound, "",
                 JobFlag::Resumed | JobFlag::QueryFound},
        Scenario{"resumesAtTheFirstNodeOfItsAction",
                 "<Suspend resumeAction=\"B\"/><Perform action=\"A\"/><Perform action=\"B\"/><Perform action=\"B\"/>", "",
                 JobFlag::Suspended, "B\nB\n", 0},
        Scenario{"discardInsideIfStopsEveryList",
                 "<If field=\"CLIENT_HOST_NAME\" value=\"ws1\"><Statements><Switch field=\"CLIENT_HOST_NAME\">"
                 "<Case value=\"ws1\"><Perform action=\"A\"/><Discard/><Perform action=\"B\"/></Case></Switch>"
                 "<Perform action=\"C\"/></Statements></If><Perform action=\"D\"/>",
                 "A\n", JobFlag::Discarded, nullptr, 0},
        Scenario{"heldByAFailedActionInANestedList",
                 "<Switch field=\"PRINTED_FILE_NAME\"><Case value=\"Report.pdf\"><Perform action=\"Fail\"/>"
                 "<Perform action=\"B\"/></Case></Switch><Perform action=\"C\"/>",
                 "Fail\n", JobFlag::Held, nullptr, 0}));

// A discard two lists deep. Each enclosing list logs its own termination line at its indent, the
// If logs its finished line between them, and D never runs.
TEST_F(WorkflowTest, NestedStopWritesOneEndLinePerList)
{
    std::unique_ptr<WorkflowList> list = workflow(QStringLiteral(
        "<If field=\"CLIENT_HOST_NAME\" value=\"ws1\"><Statements><Discard/></Statements></If><Perform action=\"D\"/>"));
    Job run = job("ws1");
    log.mark();
    list->execute(run, actions);
    // The discard node's own end line stands at the fifth level, beyond the default verbosity.
    const QStringList expected{
        QStringLiteral("[INFO       ] :       Discarding job. "),
        QStringLiteral("[INFO       ] :     Job is discarded. Terminating processing. "),
        QStringLiteral("[INFO       ] :   Executing `If' element finished. "),
        QStringLiteral("[INFO       ] : Job is discarded. Terminating processing. "),
    };
    const QStringList lines = log.newLines();
    // Only the tail is fixed; the earlier lines, from matching and entering the If, are not
    // compared.
    EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected);
}

} // namespace
