// A job run again from its job file starts from the pages as the driver wrote them; a job resumed in the
// same run of the service goes on with the pages as its first part left them.

#include "app/appfixture.h"
#include "common/testworkflow.h"
#include "workflow/workflowlist.h"

#include <QDirIterator>
#include <QImage>

#include <gtest/gtest.h>

namespace {

class RerunTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                              QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate></ActionsList>"),
                              QStringLiteral("<Workflow><Perform action=\"Turn\"/></Workflow>")));
        // A page 40 wide and 20 high, white with a red pixel in its top-left corner.
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        image.setPixel(0, 0, qRgb(255, 0, 0));
        page = QDir(spool()).canonicalPath() + QStringLiteral("/turned-1.png");
        ASSERT_TRUE(image.save(page));
        const QDateTime now = QDateTime::currentDateTime();
        jobFile = writeJobFile(spool(), QStringLiteral("turned"), now.date(), now.time(), {page});
        ASSERT_FALSE(jobFile.isEmpty());
    }

    // The page is turned once clockwise: 20 wide, 40 high, the red pixel in the top-right corner.
    void expectTurnedOnce() const
    {
        const QImage turned(page);
        ASSERT_EQ(turned.size(), QSize(20, 40));
        EXPECT_EQ(turned.pixel(19, 0), qRgb(255, 0, 0));
    }

    // The copies of parsed pages kept in the service's private state.
    int keptCopies() const
    {
        int count = 0;
        QDirIterator it(tmp.path() + QStringLiteral("/state"), {QStringLiteral("*.copy")}, QDir::Files,
                        QDirIterator::Subdirectories);
        for (; it.hasNext(); it.next())
            ++count;
        return count;
    }

    QString page;
    QString jobFile;
};

// The first run is held (as after a failed store) and the service starts again: the second run turns the
// driver's page, not the page turned by the first run, and the job's clean-up takes the kept original too.
TEST_F(RerunTest, JobRunAgainTurnsThePageOnce)
{
    int runs = 0;
    app->workflow()->append(std::make_unique<TestNode>([&runs](Job& job, const ActionMap&) { job.setHeld(++runs == 1); }));

    app->processFile(QFileInfo(jobFile));
    expectTurnedOnce();
    EXPECT_EQ(keptCopies(), 1);

    app.reset();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                          QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate></ActionsList>"),
                          QStringLiteral("<Workflow><Perform action=\"Turn\"/></Workflow>")));
    app->workflow()->append(std::make_unique<TestNode>([&runs, this](Job& job, const ActionMap&) {
        ++runs;
        expectTurnedOnce();
        job.setHeld(false);
    }));
    log.mark();
    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(QFile::exists(page));
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(keptCopies(), 0);
    // Nothing of the service stays in the spool directory.
    EXPECT_EQ(QDir(spool()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    for (const QString& line : log.newLines())
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR"))) << line.toStdString();
}

// When a page cannot be put back (a directory stands in its place) the job does not run on what is there: it
// keeps its files and the page's original.
TEST_F(RerunTest, JobWhoseOriginalCannotBePutBackDoesNotRun)
{
    int runs = 0;
    app->workflow()->append(std::make_unique<TestNode>([&runs](Job& job, const ActionMap&) {
        ++runs;
        job.setHeld(true);
    }));
    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(runs, 1);
    ASSERT_TRUE(QFile::remove(page));
    ASSERT_TRUE(QDir().mkdir(page));
    log.mark();

    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(runs, 1);
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Parsing job file failed. "),
                           QStringLiteral("[INFO       ] : Encounted some errors while job file parsing. ")}));
    EXPECT_TRUE(QFile::exists(jobFile));
    EXPECT_EQ(keptCopies(), 1);
}

// A suspended job resumed by the same service keeps the pages its first part edited.
TEST_F(RerunTest, ResumedJobKeepsItsEdits)
{
    bool resumedWithTurnedPage = false;
    app->workflow()->append(std::make_unique<TestNode>([&resumedWithTurnedPage, this](Job& job, const ActionMap&) {
        if (!job.isResumed()) {
            job.setSuspended(true);
            job.setResumeActionName(QStringLiteral("Pass"));
            return;
        }
        const QImage turned(page);
        resumedWithTurnedPage = turned.size() == QSize(20, 40) && turned.pixel(19, 0) == qRgb(255, 0, 0);
    }));
    app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap& actions) {
        if (job.isResumed() && job.resumeActionName() == QLatin1String("Pass")) {
            job.setResumed(false);
            findAction(actions, QStringLiteral("Pass"))->perform(job);
        }
    }));

    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    expectTurnedOnce();
    app->resumeJob();

    EXPECT_TRUE(resumedWithTurnedPage);
    EXPECT_TRUE(app->suspendedJobs().empty());
    EXPECT_EQ(keptCopies(), 0);
}

} // namespace
