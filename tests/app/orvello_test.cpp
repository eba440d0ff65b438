/*
 * Google Test cases drive the application fixture through start-up, configuration and job
 * handling, and check its state and the exact log lines it writes. AppTest supplies the
 * application, a temporary spool and a log whose mark() and newLines() isolate the lines written
 * by one step. JobRunTest adds a fixed clock and appends TestNode closures after the configured
 * workflow, so a test chooses the flags a job leaves with. Parameterised suites hold the cases for
 * General settings, expiry, validity periods and outcome flags. Jobs flow through runJob,
 * processFile or resumeJob, and the tests then inspect the spool files and the suspended-job
 * queue.
 */
#include "app/appfixture.h"
#include "common/testworkflow.h"
#include "workflow/workflowlist.h"

#include <QFile>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// --- Start-up -------------------------------------------------------------------------------------------

TEST_F(AppTest, FindsTheSpoolDirectoryUnderCommonProgramFiles)
{
    // Only lines written after this mark are returned by newLines(), so the last one is the
    // construction's final message.
    log.mark();
    ASSERT_TRUE(construct());
    // The app is expected to hold the resolved spool path, not the one built from the environment
    // variable.
    EXPECT_EQ(app->dirTester().directory().path(), QDir(spool()).canonicalPath());
    // Construction alone leaves the timer idle. Only configuration starts it.
    EXPECT_FALSE(app->checkTimer().isActive());
    // 900000 ms is 15 minutes, the same default the General warnings name. The validity default is
    // 5 days.
    EXPECT_EQ(app->suspensionTime(), 900000);
    EXPECT_EQ(app->validityPeriod(), 5);
    EXPECT_EQ(log.newLines().last(),
              QStringLiteral("[SUCCESS    ] : Spool directory properly set to `%1'. ").arg(QDir(spool()).canonicalPath()));
}

TEST_F(AppTest, FailsWithoutCommonProgramFiles)
{
    // Without the variable, construction stops after a single error line and never looks for a
    // spool directory.
    qunsetenv("CommonProgramFiles");
    log.mark();
    EXPECT_FALSE(construct());
    EXPECT_EQ(log.newLines(),
              QStringList{QStringLiteral("[ERROR      ] : Failed to get Common Program Files directory location. ")});
}

TEST_F(AppTest, FailsWithoutSpoolDirectory)
{
    // The variable points at a directory that was never created, so the sought queue path beneath
    // it cannot exist.
    qputenv("CommonProgramFiles", (tmp.path() + QStringLiteral("/Other Files")).toLocal8Bit());
    const QString sought = tmp.path() + QStringLiteral("/Other Files/Tarnel Inc/Orvello 2/Queue");
    log.mark();
    EXPECT_FALSE(construct());
    // One failure is reported at three levels: the indented reason, then the setter's error, then
    // the constructor's error.
    const QStringList expected{
        QStringLiteral("[INFO       ] : Setting spool directory to: `%1'. ").arg(sought),
        QStringLiteral("[ERROR      ] :   Spool directory does not exist or isn't readable. "),
        QStringLiteral("[ERROR      ] : Unable to set spool directory to `%1'. ").arg(sought),
        QStringLiteral("[ERROR      ] : Failed to set spooler directory: `%1'. ").arg(sought),
    };
    EXPECT_EQ(log.newLines(), expected);
}

TEST_F(AppTest, EmptyCommonProgramFilesSeeksTheQueueAtTheRoot)
{
    // An empty value is not treated as unset. The fixed subpath is appended to an empty prefix, so
    // the queue is sought at the filesystem root.
    qputenv("CommonProgramFiles", "");
    log.mark();
    EXPECT_FALSE(construct());
    EXPECT_EQ(log.newLines().last(),
              QStringLiteral("[ERROR      ] : Failed to set spooler directory: `/Tarnel Inc/Orvello 2/Queue'. "));
}

// --- The `General` section ------------------------------------------------------------------------------

struct GeneralCase {
    const char* name;
    const char* general;
    // The existing comment covers this field.
    const char* warnings;        // the WARNING lines, each followed by '\n'
    // Expected timer interval in milliseconds: the configured seconds times 1000, or 1000 on
    // fallback.
    int intervalMs;
    // Expected suspension in milliseconds: the configured minutes times 60000. The log line
    // divides it back to minutes.
    int suspensionMs;
    int validityDays;
    const char* verbosityLine;   // value in "Setting verbosity level to %1."
    // Compared with logVerbosity(), so a negative setting shows up here as its unsigned wrap.
    quint32 verbosity;
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const GeneralCase& c, std::ostream* os) { *os << c.name; }

class GeneralSectionTest : public AppTest, public ::testing::WithParamInterface<GeneralCase> {};

TEST_P(GeneralSectionTest, ReadsSettingsWithWarningsAndDefaults)
{
    const GeneralCase& c = GetParam();
    log.mark();
    // Only the General section varies. ASSERT because every later check reads the configured app.
    ASSERT_TRUE(configure(QString::fromUtf8(c.general)));
    EXPECT_EQ(app->checkTimer().interval(), c.intervalMs);
    // A successful configuration starts the check timer, unlike construct() alone.
    EXPECT_TRUE(app->checkTimer().isActive());
    EXPECT_EQ(app->suspensionTime(), c.suspensionMs);
    EXPECT_EQ(app->validityPeriod(), c.validityDays);
    EXPECT_EQ(logVerbosity(), c.verbosity);

    // Warnings come right after the section header, in the order the elements appear, before the
    // three settings lines.
    QStringList expected{QStringLiteral("[INFO       ] :   Parsing `General' section. ")};
    for (const QString& warning : splitLines(c.warnings))
        expected << QStringLiteral("[WARNING    ] :     %1 ").arg(warning);
    expected << QStringLiteral("[INFO       ] :     Setting suspension time to %1 minutes ").arg(c.suspensionMs / 60000)
             << QStringLiteral("[INFO       ] :     Setting validity period to %1 days. ").arg(c.validityDays)
             << QStringLiteral("[INFO       ] :     Setting verbosity level to %1. ").arg(QLatin1String(c.verbosityLine));
    // Lines written after the verbosity is applied are filtered by the new level. At 1 or 2 the
    // interval and finish lines vanish. quint32(-1) is 4294967295, which is above 2, so both lines
    // stay.
    if (c.verbosity > 2)
        expected << QStringLiteral("[INFO       ] :     Setting checking interval to %1 seconds. ").arg(c.intervalMs / 1000)
                 << QStringLiteral("[SUCCESS    ] :   Parsing `General' section finished. ");
    const QStringList lines = log.newLines();
    // Other lines, such as the file header, come before the section, so the block is found by its
    // first line and then compared as one contiguous run.
    const int first = int(lines.indexOf(expected.first()));
    ASSERT_GE(first, 0);
    EXPECT_EQ(lines.mid(first, expected.size()), expected);
}

// Overflow bounds as traced: 2147483 s × 1000 = 2147483000 fits below 2147483647, but 2147484 ×
// 1000 = 2147484000 does not. 35791 min × 60000 = 2147460000 fits, but 35792 × 60000 = 2147520000
// does not. A validity of 100000000 days is kept and 100000001 falls back. A repeated tag takes
// its last value, and an invalid last value resets to the default even after a valid one. "%2"
// must appear literally in its warning.
INSTANTIATE_TEST_SUITE_P(
    Settings, GeneralSectionTest,
    ::testing::Values(
        GeneralCase{"empty", "<General/>", "", 1000, 900000, 5, "4", 4},
        GeneralCase{"allSet",
                    "<General><CheckingInterval>3</CheckingInterval><SuspensionTime>2</SuspensionTime>"
                    "<ValidityPeriod>9</ValidityPeriod><Verbosity>6</Verbosity></General>",
                    "", 3000, 120000, 9, "6", 6},
        GeneralCase{"zeroesAndNegatives",
                    "<General><CheckingInterval>0</CheckingInterval><SuspensionTime>0</SuspensionTime>"
                    "<ValidityPeriod>-2</ValidityPeriod></General>",
                    "`0` isn't a valid interval value.Changing to default: 1.\n"
                    "`0` isn't a valid suspension time value.Changing to default: 15.\n"
                    "`-2` isn't a valid validity period value.Changing to default: 5.\n",
                    1000, 900000, 5, "4", 4},
        GeneralCase{"negativeIntervalFallsBack", "<General><CheckingInterval>-3</CheckingInterval></General>",
                    "`-3` isn't a valid interval value.Changing to default: 1.\n", 1000, 900000, 5, "4", 4},
        GeneralCase{"productsTooLargeFallBack",
                    "<General><CheckingInterval>2147484</CheckingInterval><SuspensionTime>35792</SuspensionTime></General>",
                    "`2147484` isn't a valid interval value.Changing to default: 1.\n"
                    "`35792` isn't a valid suspension time value.Changing to default: 15.\n",
                    1000, 900000, 5, "4", 4},
        GeneralCase{"largestProductsFit",
                    "<General><CheckingInterval>2147483</CheckingInterval><SuspensionTime>35791</SuspensionTime></General>",
                    "", 2147483000, 2147460000, 5, "4", 4},
        GeneralCase{"notNumbers",
                    "<General><SuspensionTime>soon</SuspensionTime><Verbosity>loud</Verbosity>"
                    "<CheckingInterval>%2</CheckingInterval></General>",
                    "`soon` isn't a valid suspension time value.Changing to default: 15.\n"
                    "`loud` isn't a valid verbosity value.Changing to default: 4.\n"
                    "`%2` isn't a valid interval value.Changing to default: 1.\n",
                    1000, 900000, 5, "4", 4},
        GeneralCase{"largestValidityPeriodIsTaken", "<General><ValidityPeriod>100000000</ValidityPeriod></General>",
                    "", 1000, 900000, 100000000, "4", 4},
        GeneralCase{"validityPeriodTooLargeForADateFallsBack",
                    "<General><ValidityPeriod>100000001</ValidityPeriod><ValidityPeriod>1250000000</ValidityPeriod></General>",
                    "`100000001` isn't a valid validity period value.Changing to default: 5.\n"
                    "`1250000000` isn't a valid validity period value.Changing to default: 5.\n",
                    1000, 900000, 5, "4", 4},
        GeneralCase{"laterValueWins", "<General><ValidityPeriod>3</ValidityPeriod><ValidityPeriod>7</ValidityPeriod></General>",
                    "", 1000, 900000, 7, "4", 4},
        GeneralCase{"laterInvalidValueSetsTheDefault",
                    "<General><ValidityPeriod>3</ValidityPeriod><ValidityPeriod>x</ValidityPeriod></General>",
                    "`x` isn't a valid validity period value.Changing to default: 5.\n", 1000, 900000, 5, "4", 4},
        GeneralCase{"unknownTagOnlyWarns", "<General><Interval>5</Interval> text </General>",
                    "Unrecognized tag inside `General' element: `Interval'.\n", 1000, 900000, 5, "4", 4},
        GeneralCase{"negativeVerbosityIsTaken", "<General><Verbosity>-1</Verbosity></General>", "", 1000, 900000, 5,
                    "-1", quint32(-1)},
        // The interval line is written after the new verbosity is in force, inside two open blocks.
        GeneralCase{"lowVerbosityHidesTheIntervalLine", "<General><Verbosity>1</Verbosity></General>", "", 1000,
                    900000, 5, "1", 1}));

// A full three-section configuration must end with the file-level success line and leave a
// workflow built.
TEST_F(AppTest, ConfigurationSucceedsWithItsEndLine)
{
    ASSERT_TRUE(construct());
    log.mark();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList/>"),
                          QStringLiteral("<Workflow><Discard/></Workflow>")));
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Parsing configuration file: `%1'. ").arg(configPath()));
    // Takes exactly the last eight lines, from the ActionsList finish through the file's final
    // success.
    EXPECT_EQ(lines.mid(lines.size() - 8),
              (QStringList{QStringLiteral("[SUCCESS    ] :   Parsing `ActionsList' section finished. "),
                           QStringLiteral("[INFO       ] :   Parsing `Workflow' section. "),
                           QStringLiteral("[INFO       ] :     Parsing workflow list. "),
                           QStringLiteral("[INFO       ] :       `Discard' element found. "),
                           QStringLiteral("[INFO       ] :       Parsing `Discard' workflow node. "),
                           QStringLiteral("[SUCCESS    ] :     Parsing workflow list finished. "),
                           QStringLiteral("[SUCCESS    ] :   Parsing `Workflow' section finished. "),
                           QStringLiteral("[SUCCESS    ] : Parsing configuration file finished. ")}));
    ASSERT_NE(app->workflow(), nullptr);
}

TEST_F(AppTest, ElementsAfterTheThirdSectionAreNotRead)
{
    ASSERT_TRUE(construct());
    log.mark();
    // An unknown action and a broken workflow after the third section would each fail the configuration.
    ASSERT_TRUE(configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList/>"),
                          QStringLiteral("<Workflow><Discard/></Workflow><ActionsList><Bogus name=\"b\"/></ActionsList>"
                                         "<Workflow/>")));
    // No new line may mention the extra action, which shows that the elements after the third
    // section were never parsed, not merely that their failure was tolerated.
    for (const QString& line : log.newLines())
        EXPECT_FALSE(line.contains(QStringLiteral("Bogus"))) << line.toStdString();
}

TEST_F(AppTest, EmptyActionsListFailsValidation)
{
    ASSERT_TRUE(construct());
    // The whole file is written by hand here and read through readConfigFile, instead of through
    // the fixture's configure().
    ASSERT_TRUE(writeFile(configPath(), "<OrvelloConfig><General/><ActionsList/><Workflow><Discard/></Workflow></OrvelloConfig>"));
    log.mark();
    EXPECT_FALSE(app->readConfigFile(configPath()));
    const QStringList lines = log.newLines();
    // The validation error is indented under the file, and the file-level fatal line closes the
    // log.
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   You must specify at least one valid action. "),
                           QStringLiteral("[FATAL ERROR] : Parsing configuration file failed. ")}));
}

// --- Jobs -----------------------------------------------------------------------------------------------

// The application configured with a validity period of 2 days, a fixed clock and a workflow of test nodes. The
// configured workflow leaves the test jobs (client host "client") alone: the test nodes that follow it decide.
class JobRunTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // The closure reads the member on each call, so a test moves time just by assigning now.
        setLogClock([this] { return now; });
        // The If node discards only jobs whose CLIENT_HOST_NAME is "elsewhere". Other jobs pass
        // through to the appended test nodes.
        ASSERT_TRUE(configure(QStringLiteral("<General><ValidityPeriod>2</ValidityPeriod></General>"),
                              QStringLiteral("<ActionsList/>"),
                              QStringLiteral("<Workflow><If field=\"CLIENT_HOST_NAME\" value=\"elsewhere\">"
                                             "<Statements><Discard/></Statements></If></Workflow>")));
    }

    // Appends a node that records the job's flags as it enters and then sets the given flags.
    TestNode* addNode(int flags)
    {
        // Flags are recorded before new ones are set, so entryFlags shows the state a job arrives
        // in, such as only Resumed on a resumed run.
        auto* node = new TestNode([this, flags](Job& job, const ActionMap&) {
            entryFlags.append(job.flags());
            job.setFlag(flags, true);
        });
        // The workflow takes ownership, and the returned raw pointer lets the test read the node's
        // execution count.
        app->workflow()->append(std::unique_ptr<WorkflowNode>(node));
        return node;
    }

    Job parsedJob(const QString& name, const QDateTime& printed)
    {
        Job job;
        // EXPECT rather than ASSERT, since this helper returns a value. A parse failure is still
        // reported.
        EXPECT_TRUE(job.parse(QFileInfo(writeJob(spool(), name, printed))));
        return job;
    }

    bool filesExist(const QString& name) const
    {
        // Each job has both a .dxi and a -1.png file. filesGone is not the negation of filesExist,
        // so a job with only one of the two files passes neither check.
        return QFile::exists(spool() + QLatin1Char('/') + name + QStringLiteral(".dxi"))
            && QFile::exists(spool() + QLatin1Char('/') + name + QStringLiteral("-1.png"));
    }
    bool filesGone(const QString& name) const
    {
        return !QFile::exists(spool() + QLatin1Char('/') + name + QStringLiteral(".dxi"))
            && !QFile::exists(spool() + QLatin1Char('/') + name + QStringLiteral("-1.png"));
    }

    QString jobPath(const QString& name) const
    {
        // Uses the canonical spool path because log lines name jobs by their resolved path.
        return QDir(spool()).canonicalPath() + QLatin1Char('/') + name + QStringLiteral(".dxi");
    }

    // The fixed clock, also used as the print time of fresh jobs.
    QDateTime now = QDateTime(QDate(2024, 3, 10), QTime(12, 0, 0));
    QList<int> entryFlags;
};

struct ExpiryCase {
    const char* name;
    QDate date;
    QTime time;    // invalid: the time line does not parse
    // Whether the test node should execute, that is, whether the job had not yet expired.
    bool runs;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class ExpiryTest : public JobRunTest, public ::testing::WithParamInterface<ExpiryCase> {};

// With now at 2024-03-10 12:00 and 2 days: printed 03-08 12:00:00 is exactly 2 days old and
// expires, while 12:00:01 runs. An unreadable time counts from midnight, so 03-08 00:00 (2.5 days
// old) expires and 03-09 00:00 (1.5 days old) runs.
TEST_P(ExpiryTest, RunsOnlyBeforeTheValidityPeriodHasPassed)
{
    const ExpiryCase& c = GetParam();
    // A node that sets no flags, so a job that runs finishes and is removed.
    TestNode* node = addNode(0);
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(writeJob(spool(), QStringLiteral("job"), c.date, c.time))));
    log.mark();
    app->runJob(job);

    EXPECT_EQ(node->executed, c.runs ? 1 : 0);
    EXPECT_EQ(log.newLines().contains(QStringLiteral("[INFO       ] : Job `%1' has expired. ").arg(jobPath("job"))), !c.runs);
    // Files are removed both after a run and on expiry. Only expiry adds the "has expired" line.
    EXPECT_TRUE(log.newLines().contains(QStringLiteral("[INFO       ] : Removing job files. ")));
    EXPECT_TRUE(filesGone(QStringLiteral("job")));
}

// The clock stands at 2024-03-10 12:00:00 and the validity period is 2 days.
INSTANTIATE_TEST_SUITE_P(
    Moments, ExpiryTest,
    ::testing::Values(ExpiryCase{"exactlyTwoDaysOld", QDate(2024, 3, 8), QTime(12, 0, 0), false},
                      ExpiryCase{"oneSecondYounger", QDate(2024, 3, 8), QTime(12, 0, 1), true},
                      ExpiryCase{"future", QDate(2024, 3, 11), QTime(9, 0, 0), true},
                      ExpiryCase{"timeUnreadableCountsFromMidnightBefore", QDate(2024, 3, 8), QTime(), false},
                      ExpiryCase{"timeUnreadableCountsFromMidnightAfter", QDate(2024, 3, 9), QTime(), true}));

struct ValidityCase {
    const char* name;
    const char* period;    // the `ValidityPeriod` as written
    QDateTime printed;
    // Whether the appended node should execute.
    bool runs;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

// Derives from AppTest rather than JobRunTest because each case configures its own period.
class ValidityPeriodTest : public AppTest, public ::testing::WithParamInterface<ValidityCase> {};

// A period near the integer maximum once made every job's expiry wrap round to a moment long past, so that
// every job was removed unrun.
TEST_P(ValidityPeriodTest, NoPeriodMakesAJobExpireBeforeItsTime)
{
    // Periods that fall back use 5 days. A job printed 03-09 12:00 is 1 day old and runs, and one
    // printed 03-04 12:00 is 6 days old and expires. The 100000000-day cases expect a run even
    // from the first and last representable dates.
    const ValidityCase& c = GetParam();
    const QDateTime now(QDate(2024, 3, 10), QTime(12, 0, 0));
    setLogClock([now] { return now; });
    // Only the General section is given, and the workflow is then extended directly.
    ASSERT_TRUE(configure(QStringLiteral("<General><ValidityPeriod>%1</ValidityPeriod></General>").arg(QLatin1String(c.period))));
    auto* node = new TestNode([](Job&, const ActionMap&) {});
    app->workflow()->append(std::unique_ptr<WorkflowNode>(node));
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(writeJob(spool(), QStringLiteral("job"), c.printed))));
    app->runJob(job);
    EXPECT_EQ(node->executed, c.runs ? 1 : 0);
}

// The clock stands at 2024-03-10 12:00:00; a period too large falls back to 5 days.
INSTANTIATE_TEST_SUITE_P(
    Periods, ValidityPeriodTest,
    ::testing::Values(
        ValidityCase{"tooLargeRunsAFreshJob", "1250000000", QDateTime(QDate(2024, 3, 9), QTime(12, 0)), true},
        ValidityCase{"integerMaximumRunsAFreshJob", "2147483647", QDateTime(QDate(2024, 3, 9), QTime(12, 0)), true},
        ValidityCase{"tooLargeExpiresAfterTheDefault", "1250000000", QDateTime(QDate(2024, 3, 4), QTime(12, 0)), false},
        ValidityCase{"largestFromTheEarliestDate", "100000000", QDateTime(QDate(1, 1, 1), QTime(0, 0)), true},
        ValidityCase{"largestFromTheLatestDate", "100000000", QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59)), true}));

TEST_F(JobRunTest, JobWithoutReadableDateKeepsItsFiles)
{
    TestNode* node = addNode(0);
    Job job;
    // An invalid QDate makes the date line unreadable while the job file still parses.
    ASSERT_TRUE(job.parse(QFileInfo(writeJob(spool(), QStringLiteral("job"), QDate(), QTime(10, 0, 0)))));
    log.mark();
    app->runJob(job);
    // Unlike expiry, a job without a date is neither run nor removed, and exactly one error line
    // is written.
    EXPECT_EQ(node->executed, 0);
    EXPECT_EQ(log.newLines(),
              QStringList{QStringLiteral("[ERROR      ] : Job `%1' has no valid date. Keeping its files. ").arg(jobPath("job"))});
    EXPECT_TRUE(filesExist(QStringLiteral("job")));
}

struct OutcomeCase {
    const char* name;
    int flags;
    bool filesKept;
    bool queued;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public JobRunTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, KeepsQueuesOrRemovesByTheFlags)
{
    const OutcomeCase& c = GetParam();
    addNode(c.flags);
    Job job = parsedJob(QStringLiteral("job"), now);
    log.mark();
    app->runJob(job);
    // Picks the helper by the expected outcome, so kept means both files present and removed means
    // both gone.
    EXPECT_EQ(c.filesKept ? filesExist(QStringLiteral("job")) : filesGone(QStringLiteral("job")), true);
    EXPECT_EQ(app->suspendedJobs().size(), c.queued ? 1u : 0u);
    EXPECT_EQ(log.newLines().contains(QStringLiteral("[INFO       ] : Suspending job. ")), c.queued);
    EXPECT_EQ(log.newLines().contains(QStringLiteral("[INFO       ] : Removing job files. ")), !c.filesKept);
}

// Suspended outranks Held and Discarded: any set with Suspended keeps the files and queues the
// job. Held alone keeps the files without queuing, and Discarded or no flag removes them.
INSTANTIATE_TEST_SUITE_P(
    Flags, OutcomeTest,
    ::testing::Values(OutcomeCase{"finished", 0, false, false},
                      OutcomeCase{"discarded", JobFlag::Discarded, false, false},
                      OutcomeCase{"held", JobFlag::Held, true, false},
                      OutcomeCase{"suspended", JobFlag::Suspended, true, true},
                      OutcomeCase{"suspendedAndDiscarded", JobFlag::Suspended | JobFlag::Discarded, true, true},
                      OutcomeCase{"suspendedAndHeld", JobFlag::Suspended | JobFlag::Held, true, true}));

TEST_F(JobRunTest, SuspendedJobsResumeOldestFirstOnePerTimeout)
{
    // First run of each job: suspend it with a resume action; resumed runs reach it and finish.
    app->workflow()->append(std::make_unique<TestNode>([this](Job& job, const ActionMap&) {
        entryFlags.append(job.flags());
        // Clearing Resumed lets the resumed run finish normally instead of suspending again.
        if (job.isResumed()) {
            job.setResumed(false);
        } else {
            job.setSuspended(true);
            // The resume action name is stored with the queued job and checked on the resumed run.
            job.setResumeActionName(QStringLiteral("Pass"));
        }
    }));
    // Queued in order, so "first" is the oldest entry.
    for (const char* name : {"first", "second"}) {
        Job job = parsedJob(QString::fromLatin1(name), now);
        app->runJob(job);
    }
    ASSERT_EQ(app->suspendedJobs().size(), 2u);
    EXPECT_EQ(app->suspendedJobs().front().resumeActionName(), QStringLiteral("Pass"));
    EXPECT_TRUE(filesExist(QStringLiteral("first")));

    log.mark();
    // Each call resumes one job, the oldest, and reruns it through the workflow.
    app->resumeJob();
    EXPECT_EQ(log.newLines().first(), QStringLiteral("[INFO       ] : Resuming job: `%1'. ").arg(jobPath("first")));
    // The resumed run arrives with Resumed set and Suspended cleared.
    EXPECT_EQ(entryFlags.last(), int(JobFlag::Resumed));
    EXPECT_TRUE(filesGone(QStringLiteral("first")));
    EXPECT_TRUE(filesExist(QStringLiteral("second")));
    ASSERT_EQ(app->suspendedJobs().size(), 1u);

    log.mark();
    app->resumeJob();
    EXPECT_EQ(log.newLines().first(), QStringLiteral("[INFO       ] : Resuming job: `%1'. ").arg(jobPath("second")));
    EXPECT_TRUE(filesGone(QStringLiteral("second")));
    EXPECT_TRUE(app->suspendedJobs().empty());

    log.mark();
    // With an empty queue, resumeJob only logs an error line.
    app->resumeJob();
    EXPECT_EQ(log.newLines(),
              QStringList{QStringLiteral("[ERROR      ] : Timeout occured but none suspended job found. Something's worng. ")});
}

TEST_F(JobRunTest, ResumedJobSuspendedAgainIsQueuedOnceMore)
{
    // The node suspends on every run, including the resumed one.
    addNode(JobFlag::Suspended);
    Job job = parsedJob(QStringLiteral("job"), now);
    app->runJob(job);
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    app->resumeJob();
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    // The requeued job keeps both flags, and its files stay in the spool.
    EXPECT_EQ(app->suspendedJobs().front().flags(), JobFlag::Suspended | JobFlag::Resumed);
    EXPECT_TRUE(filesExist(QStringLiteral("job")));
}

TEST_F(JobRunTest, ResumedJobThatNeverReachesItsResumeActionIsHeld)
{
    addNode(0);
    Job job = parsedJob(QStringLiteral("job"), now);
    // Suspends the job before its run, as an action would, with a resume action the workflow never
    // contains.
    job.setSuspended(true);
    job.setResumeActionName(QStringLiteral("Store"));
    app->runJob(job);
    ASSERT_EQ(app->suspendedJobs().size(), 1u);

    log.mark();
    // The resumed run passes the whole workflow without reaching "Store", so the job is held: its
    // files are kept and it leaves the queue.
    app->resumeJob();
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR      ] : Resume action: `Store' has not been reached. Holding job. ")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[INFO       ] : Removing job files. ")));
    EXPECT_TRUE(filesExist(QStringLiteral("job")));
    EXPECT_TRUE(app->suspendedJobs().empty());
}

TEST_F(JobRunTest, ResumedJobHeldAfterItsResumePointKeepsItsFilesAndLeavesTheQueue)
{
    // The first run suspends the job; the resumed run holds it, as a failed action with onError="Hold" does.
    int runs = 0;
    app->workflow()->append(std::make_unique<TestNode>([&runs](Job& job, const ActionMap&) {
        // The first run suspends the job, and the second run holds it.
        job.setFlag(++runs == 1 ? JobFlag::Suspended : JobFlag::Held, true);
    }));
    Job job = parsedJob(QStringLiteral("job"), now);
    app->runJob(job);
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    app->resumeJob();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(app->suspendedJobs().empty());
    EXPECT_TRUE(filesExist(QStringLiteral("job")));
    // A second resume finds the queue empty, which shows the held job was not requeued.
    app->resumeJob();
    EXPECT_TRUE(log.contains(QStringLiteral("Timeout occured but none suspended job found.")));
}

TEST_F(JobRunTest, ResumedJobThatExpiredMeanwhileIsRemoved)
{
    TestNode* node = addNode(JobFlag::Suspended);
    // Printed an hour before now, so it is fresh on the first run.
    Job job = parsedJob(QStringLiteral("job"), now.addSecs(-3600));
    app->runJob(job);
    // Two days later the job is 2 days and 1 hour old, past the 2-day period.
    now = now.addDays(2);
    log.mark();
    app->resumeJob();
    // The count stays at 1: the expired job is removed on resume without running again.
    EXPECT_EQ(node->executed, 1);
    EXPECT_TRUE(log.newLines().contains(QStringLiteral("[INFO       ] : Job `%1' has expired. ").arg(jobPath("job"))));
    EXPECT_TRUE(filesGone(QStringLiteral("job")));
    EXPECT_TRUE(app->suspendedJobs().empty());
}

TEST_F(JobRunTest, ResumedJobEndingByAnExceptionLeavesTheQueue)
{
    app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap&) {
        // Throws only on the resumed run, after the first run has queued the job.
        if (job.isResumed())
            throw std::runtime_error("resumed run failed");
        job.setSuspended(true);
    }));
    Job job = parsedJob(QStringLiteral("job"), now);
    app->runJob(job);
    ASSERT_EQ(app->suspendedJobs().size(), 1u);

    log.mark();
    // Called through the event loop so the exception reaches the app's event handling, which logs
    // it indented and dequeues the job while keeping its files.
    QTimer::singleShot(0, app.get(), [this] { app->resumeJob(); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->suspendedJobs().empty());
    EXPECT_TRUE(log.newLines().contains(
        QStringLiteral("[ERROR      ] :   Unhandled exception occured. Reason: `resumed run failed'. ")));
    EXPECT_TRUE(filesExist(QStringLiteral("job")));
}

TEST_F(AppTest, EventDispatchLogsAnyExceptionAndGoesOn)
{
    ASSERT_TRUE(construct());
    bool laterEventRan = false;
    // A thrown non-standard value is logged without a Reason part, and the next queued event still
    // runs.
    QTimer::singleShot(0, app.get(), [] { throw 42; });
    QTimer::singleShot(0, app.get(), [&laterEventRan] { laterEventRan = true; });
    log.mark();
    QCoreApplication::processEvents();
    EXPECT_TRUE(laterEventRan);
    EXPECT_EQ(log.newLines(), QStringList{QStringLiteral("[ERROR      ] : Unhandled exception occured. ")});
}

// An exception's text may carry outside text (a file name, a peer's answer): it is capped like any.
TEST_F(AppTest, ExceptionTextIsCapped)
{
    ASSERT_TRUE(construct());
    // 10000 characters exceed the cap. The expected line keeps the first outsideTextLimit
    // characters, adds an ellipsis and reports the other 10000 − outsideTextLimit bytes.
    QTimer::singleShot(0, app.get(), [] { throw std::runtime_error(std::string(10000, 'a')); });
    log.mark();
    QCoreApplication::processEvents();
    const QString expected = QStringLiteral("[ERROR      ] : Unhandled exception occured. Reason: `%1\u2026 (%2 more bytes)'. ")
                                 .arg(QString(outsideTextLimit, QLatin1Char('a')))
                                 .arg(10000 - outsideTextLimit);
    EXPECT_EQ(log.newLines(), QStringList{expected});
}

TEST_F(JobRunTest, ProcessFileRunsAParsedJob)
{
    TestNode* node = addNode(0);
    const QString path = writeJob(spool(), QStringLiteral("job"), now);
    log.mark();
    // processFile parses the file and runs the job. Its log opens with the file path and closes
    // with a finish line.
    app->processFile(QFileInfo(path));
    EXPECT_EQ(node->executed, 1);
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Processing job defined in file: `%1'. ").arg(path));
    EXPECT_EQ(lines.last(), QStringLiteral("[INFO       ] : Job processing finished. "));
    EXPECT_TRUE(filesGone(QStringLiteral("job")));
}

TEST_F(JobRunTest, ProcessFileKeepsAJobFileThatFailsToParse)
{
    TestNode* node = addNode(0);
    const QString path = spool() + QStringLiteral("/broken.dxi");
    // A one-line file fails to parse, so no node runs and the file stays in the spool.
    ASSERT_TRUE(writeFile(path, "Report.pdf\n"));
    log.mark();
    app->processFile(QFileInfo(path));
    EXPECT_EQ(node->executed, 0);
    EXPECT_EQ(log.newLines().last(), QStringLiteral("[INFO       ] : Encounted some errors while job file parsing. "));
    EXPECT_TRUE(QFile::exists(path));
}

} // namespace
