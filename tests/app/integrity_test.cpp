// What a job leaves behind and what it finds: originals of rewritten pages that belong to one job only, a
// clean-up that removes only the files the job read, a lock that no spool writer can take or break, and a
// job stopped by a signal that sends the same instances when it runs again.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"

#include <QImage>
#include <QSet>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sys/stat.h>

namespace {

const QString jobFinished = QStringLiteral("Job processing finished.");

QByteArray storeAction(quint16 port)
{
    return "<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host>"
           "<Port>" + QByteArray::number(port) + "</Port><AssociationTimeout>10</AssociationTimeout>"
           "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>";
}

// A page of one colour, 16 wide and 8 high.
bool writePage(const QString& path, QRgb colour)
{
    QImage page(16, 8, QImage::Format_RGB32);
    page.fill(colour);
    return page.save(path, "PNG");
}

class IntegrityTest : public ServiceProcessTest {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Service log:\n" << service.logLines().join(QLatin1Char('\n')).toStdString() << '\n'
                      << "Service output:\n" << service.output().toStdString() << '\n'
                      << "Archive output:\n" << archive.output().toStdString() << '\n';
    }

    bool startArchive(const QStringList& options = {})
    {
        return archive.start(QStringLiteral("storescp"),
                             options + QStringList{QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")});
    }

    // Turns every page and stores it; a store that fails holds the job.
    bool startTurnAndStore(quint16 port)
    {
        return start("<Workflow><Perform action=\"Turn\"/><Perform action=\"Archive\"/></Workflow>",
                     "<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>" + storeAction(port)
                         + "</ActionsList>");
    }

    QString path(const QString& name) const { return spool() + QLatin1Char('/') + name; }

    QString writeJobNaming(const QString& name, const QStringList& pages) const
    {
        const QDateTime now = QDateTime::currentDateTime();
        QStringList paths;
        for (const QString& page : pages)
            paths.append(path(page));
        return writeJobFile(spool(), name, now.date(), now.time(), paths);
    }

    DicomPeer archive;
};

// Job A's page was turned and its store failed, so A was held with the original of its page kept. The
// operator then removed A's files by hand, and job B brings a page of the same name: B's own page is turned
// and stored, never A's.
TEST_F(IntegrityTest, OriginalOfARemovedJobIsNotRestoredIntoALaterJob)
{
    ASSERT_TRUE(startTurnAndStore(freeLoopbackPort()));
    ASSERT_TRUE(writePage(path(QStringLiteral("page1.png")), qRgb(255, 0, 0)));
    ASSERT_FALSE(writeJobNaming(QStringLiteral("a"), {QStringLiteral("page1.png")}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));
    ASSERT_EQ(service.countLines(QStringLiteral("Job is holded. Terminating processing.")), 1);
    service.stop();
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("a.dxi"))));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("page1.png"))));

    ASSERT_TRUE(writePage(path(QStringLiteral("page1.png")), qRgb(0, 0, 255)));
    ASSERT_FALSE(writeJobNaming(QStringLiteral("b"), {QStringLiteral("page1.png")}).isEmpty());
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    OrvelloProcess again;
    again.setWorkDirectory(service.workDirectory());
    again.setEnvironment("CommonProgramFiles", service.commonProgramFiles().toLocal8Bit());
    again.setEnvironment("XDG_STATE_HOME", service.stateHome().toLocal8Bit());
    ASSERT_TRUE(again.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General>"
                                  "<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>"
                                  + storeAction(archive.port())
                                  + "</ActionsList><Workflow><Perform action=\"Turn\"/><Perform action=\"Archive\"/>"
                                    "</Workflow></OrvelloConfig>"));
    ASSERT_TRUE(again.start());
    // The log directory is shared: the first run's line counts too.
    ASSERT_TRUE(again.waitForLine(jobFinished, 2)) << again.logLines().join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(receivedPages(archive.directory()), QStringList{QStringLiteral("8x16 #0000ff")});
    EXPECT_FALSE(exists(QStringLiteral("b.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("page1.png")));
}

// In a spool directory that every user may write (sticky, as such spools are), another user leaves a file
// named as an original of a page to come. The job stores its own page.
TEST_F(IntegrityTest, OriginalPlantedInTheSpoolIsNotRestored)
{
    ASSERT_EQ(::chmod(QFile::encodeName(spool()).constData(), 01777), 0);
    ASSERT_TRUE(writePage(path(QStringLiteral(".victim-p1.png.original")), qRgb(255, 0, 0)));
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(startTurnAndStore(archive.port()));

    ASSERT_TRUE(writePage(path(QStringLiteral("victim-p1.png")), qRgb(0, 0, 255)));
    ASSERT_FALSE(writeJobNaming(QStringLiteral("victim"), {QStringLiteral("victim-p1.png")}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));

    EXPECT_EQ(receivedPages(archive.directory()), QStringList{QStringLiteral("8x16 #0000ff")});
    EXPECT_FALSE(exists(QStringLiteral("victim.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("victim-p1.png")));
    // Not the service's file: left alone.
    EXPECT_TRUE(exists(QStringLiteral(".victim-p1.png.original")));
}

// A driver that reuses the job file's name writes a new job "x.dxi" while the first one runs (here, from the
// first job's external command). The first job's clean-up leaves the new job file in place with a WARNING,
// and the new job runs and is stored too.
TEST_F(IntegrityTest, JobFileReplacedWhileItsJobRunsIsKeptAndRun)
{
    ASSERT_TRUE(writePage(path(QStringLiteral("x-1.png")), qRgb(255, 0, 0)));
    ASSERT_TRUE(writePage(path(QStringLiteral("y-1.png")), qRgb(0, 0, 255)));
    // The second job's file, moved over the first one's by the command of the first run only.
    const QDateTime now = QDateTime::currentDateTime();
    const QString staged = service.workDirectory() + QStringLiteral("/staged");
    ASSERT_TRUE(QDir().mkpath(staged));
    ASSERT_FALSE(writeJobFile(staged, QStringLiteral("x"), now.date(), now.time(), {path(QStringLiteral("y-1.png"))})
                     .isEmpty());
    const QString script = service.workDirectory() + QStringLiteral("/swap.sh");
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\n"
                                  "if [ -e '" + QFile::encodeName(staged) + "/x.dxi' ]; then\n"
                                  "  mv '" + QFile::encodeName(staged) + "/x.dxi' '" + QFile::encodeName(path(QStringLiteral("x.dxi"))) + "'\n"
                                  "fi\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);

    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(start("<Workflow><Perform action=\"Swap\"/><Perform action=\"Archive\"/></Workflow>",
                      "<ActionsList><Run name=\"Swap\"><Command>" + QFile::encodeName(script)
                          + "</Command><Timeout>10000</Timeout></Run>" + storeAction(archive.port()) + "</ActionsList>"));
    ASSERT_FALSE(writeJobNaming(QStringLiteral("x"), {QStringLiteral("x-1.png")}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished, 2));

    QStringList received = receivedPages(archive.directory());
    received.sort();
    EXPECT_EQ(received, (QStringList{QStringLiteral("16x8 #0000ff"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_EQ(service.countLines(
                  QStringLiteral("[WARNING    ] :     Not removed: `%1'. It is not the file the job read.").arg(path(QStringLiteral("x.dxi")))),
              1);
    EXPECT_FALSE(exists(QStringLiteral("x.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("x-1.png")));
    EXPECT_FALSE(exists(QStringLiteral("y-1.png")));
}

// While job "x" runs from its copies, one of its files is written over in place with another job's bytes and
// its old time is put back (same inode, size and time: only its change time and bytes tell). x's clean-up
// leaves that file, which is no longer x's, with a WARNING; the other job then runs and stores its own page.
struct InPlaceCase {
    const char* name;
    // The file of x written over, and the shell lines (run once, from x's command) that write it over.
    const char* overwritten;
    const char* script;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlaceTest : public IntegrityTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceTest, OtherJobsBytesAreNotRemovedAndItsJobRuns)
{
    const InPlaceCase c = GetParam();
    const QString staged = service.workDirectory() + QStringLiteral("/staged");
    ASSERT_TRUE(QDir().mkpath(staged));
    // Pages of one size in either colour (BMP), so that the other job's page fits the first one's bytes exactly;
    // job files of one length.
    QImage page(16, 8, QImage::Format_RGB32);
    page.fill(qRgb(255, 0, 0));
    ASSERT_TRUE(page.save(path(QStringLiteral("x-1.bmp")), "BMP"));
    ASSERT_TRUE(page.save(path(QStringLiteral("y-1.bmp")), "BMP"));
    page.fill(qRgb(0, 0, 255));
    ASSERT_TRUE(page.save(staged + QStringLiteral("/blue.bmp"), "BMP"));
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_FALSE(writeJobFile(staged, QStringLiteral("x"), now.date(), now.time(), {path(QStringLiteral("y-1.bmp"))}).isEmpty());
    ASSERT_FALSE(writeJobFile(staged, QStringLiteral("y"), now.date(), now.time(), {path(QStringLiteral("x-1.bmp"))}).isEmpty());
    QByteArray script = "#!/bin/sh\nS='" + QFile::encodeName(spool()) + "'\nT='" + QFile::encodeName(staged) + "'\n"
                        "[ -e \"$T/done\" ] && exit 0\ntouch \"$T/done\"\n" + c.script;
    const QString scriptPath = service.workDirectory() + QStringLiteral("/overwrite.sh");
    ASSERT_TRUE(writeFile(scriptPath, script));
    ASSERT_EQ(::chmod(QFile::encodeName(scriptPath).constData(), 0755), 0);

    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(start("<Workflow><Perform action=\"Overwrite\"/><Perform action=\"Archive\"/></Workflow>",
                      "<ActionsList><Run name=\"Overwrite\"><Command>" + QFile::encodeName(scriptPath)
                          + "</Command><Timeout>10000</Timeout></Run>" + storeAction(archive.port()) + "</ActionsList>"));
    ASSERT_FALSE(writeJobNaming(QStringLiteral("x"), {QStringLiteral("x-1.bmp")}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished, 2));

    QStringList received = receivedPages(archive.directory());
    received.sort();
    EXPECT_EQ(received, (QStringList{QStringLiteral("16x8 #0000ff"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_EQ(service.countLines(QStringLiteral("Not removed: `%1'. It is not the file the job read.")
                                     .arg(path(QString::fromLatin1(c.overwritten)))),
              1);
    EXPECT_EQ(service.countLines(QStringLiteral("does not exist")), 0);
    EXPECT_FALSE(exists(QStringLiteral("x.dxi")));
    EXPECT_FALSE(exists(QStringLiteral("x-1.bmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceTest,
    ::testing::Values(
        // The page: the other job "y" names x's page, whose bytes are now y's blue page.
        InPlaceCase{"Page", "x-1.bmp",
                    "touch -r \"$S/x-1.bmp\" \"$T/time\"\ncat \"$T/blue.bmp\" > \"$S/x-1.bmp\"\n"
                    "touch -r \"$T/time\" \"$S/x-1.bmp\"\nmv \"$T/y.dxi\" \"$S/y.dxi\"\n"},
        // The job file: x.dxi now holds a job naming y's page.
        InPlaceCase{"JobFile", "x.dxi",
                    "cat \"$T/blue.bmp\" > \"$S/y-1.bmp\"\ntouch -r \"$S/x.dxi\" \"$T/time\"\n"
                    "cat \"$T/x.dxi\" > \"$S/x.dxi\"\ntouch -r \"$T/time\" \"$S/x.dxi\"\n"}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

// Whatever a spool writer puts at the name of the old lock file does not keep the service from starting.
struct LockCase {
    const char* name;
    std::function<bool(const QString& lockPath)> plant;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class SpoolLockTest : public IntegrityTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SpoolLockTest, SomethingAtTheOldLockNameDoesNotStopTheService)
{
    ASSERT_TRUE(GetParam().plant(path(QStringLiteral(".orvello.lock"))));
    ASSERT_TRUE(start("<Workflow><Perform action=\"Set\"/></Workflow>",
                      "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>"))
        << service.logLines().join(QLatin1Char('\n')).toStdString();
    writeJob(spool(), QStringLiteral("job"), QDateTime::currentDateTime());
    EXPECT_TRUE(service.waitForLine(jobFinished));
    EXPECT_FALSE(exists(QStringLiteral("job.dxi")));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SpoolLockTest,
    ::testing::Values(LockCase{"linkToNowhere", [](const QString& lock) {
                                   return QFile::link(QStringLiteral("/nonexistent/orvello.lock"), lock);
                               }},
                      LockCase{"directory", [](const QString& lock) { return QDir().mkdir(lock); }}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// Removing every file of the spool directory while the service runs does not let a second instance in.
TEST_F(IntegrityTest, SecondInstanceIsRefusedAfterTheSpoolWasEmptied)
{
    ASSERT_TRUE(start("<Workflow><Perform action=\"Set\"/></Workflow>",
                      "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>"));
    for (const QString& name : QDir(spool()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        ASSERT_TRUE(QFile::remove(path(name))) << name.toStdString();

    OrvelloProcess second;
    second.setEnvironment("CommonProgramFiles", service.commonProgramFiles().toLocal8Bit());
    second.setEnvironment("XDG_STATE_HOME", service.stateHome().toLocal8Bit());
    ASSERT_TRUE(second.writeConfig("<OrvelloConfig><General/><ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x"
                                   "</SetTag></ActionsList><Workflow><Perform action=\"Set\"/></Workflow></OrvelloConfig>"));
    ASSERT_TRUE(second.start());
    ASSERT_EQ(second.waitForExit(10000), 1);
    EXPECT_EQ(second.logLines().last(),
              QStringLiteral("[ERROR      ] : Unable to lock spool directory: `%1'. Another instance is using it.").arg(spool()));
}

// The spool directory's path made to name another directory (a link to it) while the service runs: an ERROR
// line, and no job is taken from there. Once the directory is back at its path its jobs run again.
TEST_F(IntegrityTest, SpoolDirectoryReplacedByALinkIsNotFollowed)
{
    ASSERT_TRUE(start("<Workflow><Perform action=\"Set\"/></Workflow>",
                      "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>"));
    const QString queue = spool();
    const QString moved = queue + QStringLiteral(".moved");
    QTemporaryDir decoy;
    const QString decoyPath = QDir(decoy.path()).canonicalPath();
    ASSERT_FALSE(writeJob(decoyPath, QStringLiteral("decoy"), QDateTime::currentDateTime()).isEmpty());
    ASSERT_TRUE(QDir().rename(queue, moved));
    ASSERT_TRUE(QFile::link(decoyPath, queue));
    ASSERT_TRUE(service.waitForLine(
        QStringLiteral("[ERROR      ] : Spool directory: `%1' no longer names the directory the service started with.").arg(queue)));

    ASSERT_TRUE(QFile::remove(queue));
    ASSERT_TRUE(QDir().rename(moved, queue));
    ASSERT_FALSE(writeJob(queue, QStringLiteral("real"), QDateTime::currentDateTime()).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));
    EXPECT_EQ(service.countLines(QStringLiteral("decoy")), 0);
    EXPECT_TRUE(QFile::exists(decoyPath + QStringLiteral("/decoy.dxi")));
    EXPECT_TRUE(QFile::exists(decoyPath + QStringLiteral("/decoy-1.png")));
    EXPECT_FALSE(exists(QStringLiteral("real.dxi")));
}

// The service stopped with SIGTERM while it stores a job's pages ends at the next page with exit code 0 and
// keeps the job; started again, it sends the same instances: one study, each page under the SOP Instance UID
// of the first run.
TEST_F(IntegrityTest, JobStoppedBySigtermSendsTheSameInstancesWhenRunAgain)
{
    // A slow archive: each page takes seconds.
    ASSERT_TRUE(startArchive({QStringLiteral("--sleep-after"), QStringLiteral("2")})) << archive.output().toStdString();
    // Verbose enough to show each page as it is stored.
    ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval>"
                                    "<Verbosity>10</Verbosity></General><ActionsList>"
                                    + storeAction(archive.port())
                                    + "</ActionsList><Workflow><Perform action=\"Archive\"/></Workflow></OrvelloConfig>"));
    ASSERT_TRUE(service.start());
    const QString job = writeJob(spool(), QStringLiteral("pages"), QDateTime::currentDateTime(), 3);
    ASSERT_FALSE(job.isEmpty());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Storing image file: `%1'.").arg(path(QStringLiteral("pages-1.png")))));
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    ASSERT_EQ(service.waitForExit(), 0);
    EXPECT_EQ(service.countLines(QStringLiteral("[INFO       ] : Stopping on signal: `SIGTERM'.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Storing image file: `%1'.").arg(path(QStringLiteral("pages-3.png")))), 0);
    EXPECT_EQ(service.countLines(QStringLiteral("Removing job files.")), 0);
    EXPECT_TRUE(exists(QStringLiteral("pages.dxi")));
    const QDir received(archive.directory());
    const QStringList firstRun = received.entryList({QStringLiteral("SC.*")}, QDir::Files);
    ASSERT_FALSE(firstRun.isEmpty());
    ASSERT_LT(firstRun.size(), 3);

    // The same archive directory, served without the delay.
    DicomPeer fast;
    ASSERT_TRUE(fast.start(QStringLiteral("storescp"),
                           {QStringLiteral("-od"), archive.directory(), QStringLiteral("{port}")}))
        << fast.output().toStdString();
    OrvelloProcess again;
    again.setWorkDirectory(service.workDirectory());
    again.setEnvironment("CommonProgramFiles", service.commonProgramFiles().toLocal8Bit());
    again.setEnvironment("XDG_STATE_HOME", service.stateHome().toLocal8Bit());
    ASSERT_TRUE(again.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General>"
                                  "<ActionsList>" + storeAction(fast.port()) + "</ActionsList>"
                                  "<Workflow><Perform action=\"Archive\"/></Workflow></OrvelloConfig>"));
    ASSERT_TRUE(again.start());
    // The log directory is shared: the first run's line counts too.
    ASSERT_TRUE(again.waitForLine(jobFinished, 2)) << again.logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(exists(QStringLiteral("pages.dxi")));

    const QStringList bothRuns = received.entryList({QStringLiteral("SC.*")}, QDir::Files);
    EXPECT_EQ(bothRuns.size(), 3) << bothRuns.join(QLatin1Char(' ')).toStdString();
    for (const QString& name : firstRun)
        EXPECT_TRUE(bothRuns.contains(name)) << name.toStdString();
    QSet<QString> studies;
    for (const auto& file : receivedInstances(archive.directory()))
        studies.insert(QString::fromLatin1(dicomText(file->getDataset(), DCM_StudyInstanceUID).c_str()));
    EXPECT_EQ(studies.size(), 1);
}

} // namespace
