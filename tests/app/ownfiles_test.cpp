// From the moment its job file is parsed, a job reads only its own files: the pages it parsed, or its own
// rewrites of them. A driver that writes the next job's pages under the same names while the job runs (new
// files renamed over the old ones) changes what the spool directory shows, never what the job stores or
// prints; a page changed in place holds the job, and nothing of it is sent.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/testworkflow.h"
#include "print/printtest.h"
#include "workflow/performnode.h"
#include "workflow/workflowlist.h"

#include <QDomDocument>
#include <QImage>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

namespace {

// The job's pages: 16 x 8, red. The next job's pages, under the same names: 24 x 8, blue.
const QSize ownSize(16, 8);
const QSize otherSize(24, 8);

bool writePage(const QString& path, QSize size, QRgb colour)
{
    QImage page(size, QImage::Format_RGB32);
    page.fill(colour);
    return page.save(path, "PNG");
}

// What the archive received, sorted.
QStringList sortedPages(const QString& directory)
{
    QStringList pages = receivedPages(directory);
    pages.sort();
    return pages;
}

class OwnFilesTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        spoolPath = QDir(spool()).canonicalPath();
        staged = tmp.path() + QStringLiteral("/staged");
        ASSERT_TRUE(QDir().mkpath(staged));
        for (const QString& name : pageNames) {
            ASSERT_TRUE(writePage(spoolPath + QLatin1Char('/') + name, ownSize, qRgb(255, 0, 0)));
            ASSERT_TRUE(writePage(staged + QLatin1Char('/') + name, otherSize, qRgb(0, 0, 255)));
        }
        const QDateTime now = QDateTime::currentDateTime();
        jobFile = writeJobFile(spool(), QStringLiteral("a"), now.date(), now.time(), pagePaths());
        ASSERT_FALSE(jobFile.isEmpty());
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
        AppTest::TearDown();
    }

    QStringList pagePaths() const
    {
        QStringList paths;
        for (const QString& name : pageNames)
            paths.append(spoolPath + QLatin1Char('/') + name);
        return paths;
    }

    // The next job's pages take the names of this job's pages, as a driver writes them: each a new file
    // renamed over the old one.
    static bool renameOtherPages(const QString& from, const QString& to, const QStringList& names)
    {
        for (const QString& name : names) {
            if (std::rename(QFile::encodeName(from + QLatin1Char('/') + name).constData(),
                            QFile::encodeName(to + QLatin1Char('/') + name).constData())
                != 0)
                return false;
        }
        return true;
    }
    bool putOtherPages() const { return renameOtherPages(staged, spoolPath, pageNames); }

    // Reads the configuration with the actions and a workflow of test nodes: each step either performs the
    // named action or, for "Swap", puts the next job's pages in place.
    bool configureSteps(const QString& actions, const QStringList& steps)
    {
        if (!configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList>%1</ActionsList>").arg(actions)))
            return false;
        for (const QString& step : steps) {
            app->workflow()->append(std::make_unique<TestNode>([this, step](Job& job, const ActionMap& map) {
                if (step == QLatin1String("Swap")) {
                    swapped = putOtherPages();
                    return;
                }
                if (!findAction(map, step)->perform(job))
                    job.setHeld(true);
            }));
        }
        return true;
    }

    // Every page of the spool directory is the next job's, untouched.
    void expectOtherPagesInTheSpool() const
    {
        for (const QString& path : pagePaths()) {
            const QImage page(path);
            EXPECT_EQ(page.size(), otherSize) << path.toStdString();
            EXPECT_EQ(page.pixel(0, 0), qRgb(0, 0, 255)) << path.toStdString();
        }
    }

    QString storeAction() const
    {
        return QStringLiteral("<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                              "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>10</AssociationTimeout>"
                              "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>")
            .arg(archive.port());
    }

    bool startArchive()
    {
        return archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")});
    }

    const QStringList pageNames{QStringLiteral("a-1.png"), QStringLiteral("a-2.png")};
    QString spoolPath;
    QString staged;
    QString jobFile;
    bool swapped = false;
    DicomPeer archive;
};

struct StepsCase {
    const char* name;
    QStringList steps;
    // What the archive receives of each page: the job's own page, turned or not.
    const char* received;
    // The rewrite found another page in its place and left it there.
    bool rewriteFoundItReplaced;
};

void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

class OwnPagesStoredTest : public OwnFilesTest, public ::testing::WithParamInterface<StepsCase> {};

TEST_P(OwnPagesStoredTest, EveryInstanceCarriesTheJobsOwnPixels)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(configureSteps(QStringLiteral("<Rotate name=\"Turn\"><Angle>90</Angle></Rotate>") + storeAction(),
                               GetParam().steps));

    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(swapped);
    EXPECT_EQ(sortedPages(archive.directory()),
              (QStringList{QString::fromLatin1(GetParam().received), QString::fromLatin1(GetParam().received)}));
    // The job is done; the next job's pages stay for it.
    expectOtherPagesInTheSpool();
    EXPECT_FALSE(QFile::exists(jobFile));
    for (const QString& path : pagePaths())
        EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is not the file the job read.").arg(path)));
    EXPECT_EQ(log.contains(QStringLiteral("has been replaced in the spool directory. The job goes on with its own file.")),
              GetParam().rewriteFoundItReplaced);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OwnPagesStoredTest,
    ::testing::Values(StepsCase{"replacedBeforeStore", {"Swap", "Archive"}, "16x8 #ff0000", false},
                      StepsCase{"replacedBetweenTurnAndStore", {"Turn", "Swap", "Archive"}, "8x16 #ff0000", false},
                      StepsCase{"replacedBeforeTurn", {"Swap", "Turn", "Archive"}, "8x16 #ff0000", true}),
    [](const ::testing::TestParamInfo<StepsCase>& info) { return std::string(info.param.name); });

// The printer gets the job's own pages.
TEST_F(OwnFilesTest, PrinterGetsTheJobsOwnPages)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    ASSERT_TRUE(configureSteps(QStringLiteral("<Print name=\"Printer\"><ConnectionParameters><PeerAeTitle>TESTPRINTER</PeerAeTitle>"
                                              "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                              "</ConnectionParameters></Print>")
                                   .arg(printer.port()),
                               {QStringLiteral("Swap"), QStringLiteral("Printer")}));

    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(swapped);
    ASSERT_TRUE(printer.waitForStored(QStringLiteral("HG_"), 2));
    for (const auto& box : printer.stored(QStringLiteral("HG_"))) {
        DcmItem* item = box->getDataset();
        EXPECT_EQ(numberOf(item, DCM_Columns), ownSize.width());
        EXPECT_EQ(numberOf(item, DCM_Rows), ownSize.height());
    }
    expectOtherPagesInTheSpool();
}

// A job suspended in its first part, whose pages get replaced before it is resumed, stores its own pages.
TEST_F(OwnFilesTest, ResumedJobStoresItsOwnPages)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList>%1</ActionsList>").arg(storeAction())));
    app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap&) {
        if (!job.isResumed()) {
            job.setSuspended(true);
            job.setResumeActionName(QStringLiteral("Archive"));
        }
    }));
    app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap& map) {
        if (job.isResumed() && job.resumeActionName() == QLatin1String("Archive")) {
            job.setResumed(false);
            if (!findAction(map, QStringLiteral("Archive"))->perform(job))
                job.setHeld(true);
        }
    }));

    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    ASSERT_TRUE(putOtherPages());
    app->resumeJob();

    EXPECT_EQ(sortedPages(archive.directory()), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    expectOtherPagesInTheSpool();
}

// A job held in its first run whose pages get replaced meanwhile runs again from its job file with its own
// pages.
TEST_F(OwnFilesTest, HeldJobRunAgainStoresItsOwnPages)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList>%1</ActionsList>").arg(storeAction())));
    int runs = 0;
    app->workflow()->append(std::make_unique<TestNode>([&runs](Job& job, const ActionMap& map) {
        if (runs++ == 0)
            job.setHeld(true);
        else if (!findAction(map, QStringLiteral("Archive"))->perform(job))
            job.setHeld(true);
    }));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    ASSERT_TRUE(putOtherPages());

    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(sortedPages(archive.directory()), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_FALSE(QFile::exists(jobFile));
    expectOtherPagesInTheSpool();
}

// A page written over in place (the same file, new contents) once the job took its files changes nothing of
// what the job sends: it stores its own copies, and leaves the changed page, which is not its own, in place.
TEST_F(OwnFilesTest, PageChangedInPlaceChangesNothingTheJobSends)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    const QString second = pagePaths().at(1);
    ASSERT_TRUE(configure(QStringLiteral("<General/>"), QStringLiteral("<ActionsList>%1</ActionsList>").arg(storeAction())));
    app->workflow()->append(std::make_unique<TestNode>([&second](Job&, const ActionMap&) {
        QFile page(second);
        QImage other(otherSize, QImage::Format_RGB32);
        other.fill(qRgb(0, 0, 255));
        if (page.open(QIODevice::WriteOnly | QIODevice::Truncate))
            other.save(&page, "PNG");
    }));
    QDomDocument document;
    document.setContent(QStringLiteral("<Perform action=\"Archive\"/>"));
    auto perform = std::make_unique<PerformNode>();
    ASSERT_TRUE(perform->parse(document.documentElement()));
    app->workflow()->append(std::move(perform));

    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(sortedPages(archive.directory()), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is not the file the job read.").arg(second)));
    EXPECT_EQ(QImage(second).size(), otherSize);
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_FALSE(QFile::exists(pagePaths().at(0)));
}

} // namespace
