// A job runs once, whatever comes between its steps: a touch of its job file while it waits suspended, a spool
// directory the service may not write, a record that a power failure emptied or somebody removed, its private
// state removed under the running service, the file system mounted again under another device number, a kill
// inside its clean-up, a page the driver deleted while the job was held, an in-place write that puts the old
// modification time back. Each case counts what the archive received: never a second study, never another
// job's pixels, never a page turned twice.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/smallfilesystem.h"
#include "common/testworkflow.h"
#include "core/log.h"
#include "spool/jobsweep.h"
#include "spool/spoolfile.h"
#include "workflow/workflowlist.h"

#include <QBuffer>
#include <QDirIterator>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

const QSize ownSize(16, 8);
const QSize otherSize(24, 8);
// The job's red pages turned once by the job.
const QString ownTurned = QStringLiteral("8x16 #ff0000");

// A PNG page of one colour, padded after its end to `padTo' bytes (readers stop at the end of the image), so
// that pages of other sizes and colours can have one length.
QByteArray pageBytes(QSize size, QRgb colour, int padTo = 0)
{
    QByteArray bytes = plainPngPage(size, colour);
    if (bytes.size() < padTo)
        bytes.append(QByteArray(padTo - bytes.size(), '\0'));
    return bytes;
}

QByteArray noisePage(int side)
{
    QImage noise(side, side, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, QRandomGenerator::global()->generate() | 0xff000000u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    return bytes;
}

// How the job's first run ends.
enum class FirstRun {
    Stored,        // the workflow ends: the pages are turned and stored
    Held,          // the pages are turned, the archive is down: held
    Suspended,     // suspended before any step, to resume at the store
};

class JobLifeTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        spoolPath = QDir(spool()).canonicalPath();
        ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
            << archive.output().toStdString();
    }

    void TearDown() override
    {
        SpoolFile::setBetweenCheckAndAct(nullptr);
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
        AppTest::TearDown();
    }

    QString path(const QString& name) const { return spoolPath + QLatin1Char('/') + name; }

    // The job: two red pages and its job file, in the spool directory as it is now.
    void writeTheJob()
    {
        for (const QString& name : pageNames)
            ASSERT_TRUE(writeFile(path(name), pageBytes(ownSize, qRgb(255, 0, 0))));
        const QDateTime now = QDateTime::currentDateTime();
        jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {path(pageNames.at(0)), path(pageNames.at(1))});
        ASSERT_FALSE(jobFile.isEmpty());
    }

    // (Re)starts the service with a workflow that turns the pages (unless `turn' is off) and stores them.
    bool startService(quint16 port, FirstRun first = FirstRun::Stored, bool turn = true)
    {
        app.reset();
        const QString store = QStringLiteral("<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                             "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                             "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>")
                                  .arg(port);
        if (!configure(QStringLiteral("<General><CheckingInterval>1</CheckingInterval></General>"),
                       QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>%1</ActionsList>").arg(store)))
            return false;
        app->workflow()->append(std::make_unique<TestNode>([this, first, turn](Job& job, const ActionMap& map) {
            ++workflowRuns;
            if (first == FirstRun::Suspended && !job.isResumed()) {
                job.setSuspended(true);
                job.setResumeActionName(QStringLiteral("Archive"));
                return;
            }
            QStringList steps;
            if (turn && !job.isResumed())
                steps << QStringLiteral("Turn");
            // Resumed at the store, as a perform node resumes it.
            job.setResumed(false);
            job.setResumeActionName(QString());
            steps << QStringLiteral("Archive");
            for (const QString& step : steps) {
                if (!job.isHeld() && !findAction(map, step)->perform(job))
                    job.setHeld(true);
            }
            if (first == FirstRun::Held)
                job.setHeld(true);
        }));
        return true;
    }

    QStringList received() const
    {
        QStringList pages = receivedPages(archive.directory());
        pages.sort();
        return pages;
    }
    // The SOP Instance UIDs received, one file each (storescp names its files by them).
    int instancesReceived() const
    {
        return int(QDir(archive.directory()).entryList({QStringLiteral("SC.*")}, QDir::Files).size());
    }
    int linesContaining(const QString& text) const
    {
        int count = 0;
        for (const QString& line : log.lines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }

    QString stateRoot() const { return tmp.path() + QStringLiteral("/state/orvello"); }
    // The directory the private state keeps for the job, or empty.
    QString jobState() const
    {
        QDirIterator it(stateRoot(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString found = it.next();
            if (QFileInfo(found).dir().dirName() == QLatin1String("jobs"))
                return found;
        }
        return QString();
    }
    int keptFiles() const
    {
        const QString state = jobState();
        return state.isEmpty() ? 0 : int(QDir(state).entryList(QDir::Files | QDir::Hidden).size());
    }

    void renameOtherPagesOver() const
    {
        for (const QString& name : pageNames) {
            const QString staged = path(name) + QStringLiteral(".staged");
            ASSERT_TRUE(writeFile(staged, pageBytes(otherSize, qRgb(0, 0, 255))));
            ASSERT_EQ(std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path(name)).constData()), 0);
        }
    }

    void touch(const QString& file) const { ASSERT_EQ(::utime(QFile::encodeName(file).constData(), nullptr), 0); }

    // Runs the job once in a service of a process of its own (a file system refusing what `refused' names),
    // killed at the first look at a file between check and act for which `killHere' is true. True when it was.
    bool runKilled(const std::function<bool(const QString& file)>& killHere, bool turn,
                   SpoolFile::Refused refused = SpoolFile::Refused::Nothing)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            SpoolFile::setRefused(refused);
            SpoolFile::setBetweenCheckAndAct([&killHere](const QString& file) {
                if (killHere(file))
                    ::_exit(0);
            });
            if (!startService(archive.port(), FirstRun::Stored, turn))
                ::_exit(2);
            app->processFile(QFileInfo(jobFile));
            ::_exit(3);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    const QStringList pageNames{QStringLiteral("a-1.png"), QStringLiteral("a-2.png")};
    QString spoolPath;
    QString jobFile;
    DicomPeer archive;
    int workflowRuns = 0;
};

// A job waits suspended; its job file is touched (as an operator does to run a held job again). It is not
// started a second time: it runs once, when its suspension ends, and its clean-up removes its job file.
TEST_F(JobLifeTest, TouchedSuspendedJobIsNotStartedAgain)
{
    writeTheJob();
    ASSERT_TRUE(startService(archive.port(), FirstRun::Suspended));
    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(app->suspendedJobs().size(), 1u);

    touch(jobFile);
    app->processFile(QFileInfo(jobFile));
    EXPECT_TRUE(log.contains(QStringLiteral("Job file: `%1' belongs to a job that is running or suspended. It is not started again.")
                                 .arg(jobFile)));
    EXPECT_EQ(workflowRuns, 1);
    EXPECT_EQ(instancesReceived(), 0);

    app->resumeJob();
    EXPECT_EQ(workflowRuns, 2);
    EXPECT_EQ(received(), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_FALSE(log.contains(QStringLiteral("It is not the file the job read")));
    EXPECT_TRUE(jobState().isEmpty());
}

// The service may read the spool directory but not write it: the job is stored once, its files cannot be
// removed, and at every later start it only tries its clean-up again: nothing is stored a second time.
TEST_F(JobLifeTest, JobWhoseFilesCannotBeRemovedIsNotSentAgain)
{
    SmallFileSystem spoolFiles(spool(), "size=4m");
    if (!spoolFiles.mounted())
        GTEST_SKIP() << spoolFiles.error().toStdString();
    spoolPath = QDir(spool()).canonicalPath();
    writeTheJob();
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(spoolPath).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    app->processFile(QFileInfo(jobFile));
    EXPECT_EQ(instancesReceived(), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to remove: `%1'.").arg(jobFile)));

    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
        app->processFile(QFileInfo(jobFile));
    }
    EXPECT_EQ(linesContaining(QStringLiteral("Job has ended already. Finishing its clean-up.")), 2);
    EXPECT_EQ(workflowRuns, 1);
    EXPECT_EQ(instancesReceived(), 2);
    app.reset();
    ::mount(nullptr, QFile::encodeName(spoolPath).constData(), nullptr, MS_REMOUNT, nullptr);
}

// What is left of a held job's record after a power failure or a removal by hand, with the next job's pages
// renamed over its own: the job is held with an ERROR naming its job file and the record, sends nothing, and
// its kept files stay.
enum class RecordDamage { Emptied, Removed, FirstLineDamaged };

class DamagedRecordTest : public JobLifeTest, public ::testing::WithParamInterface<RecordDamage> {};

TEST_P(DamagedRecordTest, HoldsTheJobAndKeepsItsFiles)
{
    writeTheJob();
    ASSERT_TRUE(startService(freeLoopbackPort(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));
    const QString record = jobState() + QStringLiteral("/record");
    ASSERT_TRUE(QFile::exists(record));
    app.reset();

    QFile file(record);
    switch (GetParam()) {
    case RecordDamage::Emptied:
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        break;
    case RecordDamage::Removed:
        ASSERT_TRUE(file.remove());
        break;
    case RecordDamage::FirstLineDamaged: {
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(0));
        ASSERT_EQ(file.write("X"), 1);
        break;
    }
    }
    file.close();
    renameOtherPagesOver();
    const int kept = keptFiles();
    ASSERT_GT(kept, 0);

    log.mark();
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));

    const QString lines = log.newLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR")) && lines.contains(jobFile) && lines.contains(record))
        << lines.toStdString();
    EXPECT_EQ(instancesReceived(), 0);
    EXPECT_EQ(keptFiles(), kept);
    EXPECT_TRUE(QFile::exists(jobFile));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedRecordTest,
                         ::testing::Values(RecordDamage::Emptied, RecordDamage::Removed, RecordDamage::FirstLineDamaged),
                         [](const ::testing::TestParamInfo<RecordDamage>& info) {
                             switch (info.param) {
                             case RecordDamage::Emptied:
                                 return std::string("emptied");
                             case RecordDamage::Removed:
                                 return std::string("removed");
                             case RecordDamage::FirstLineDamaged:
                                 return std::string("firstLineDamaged");
                             }
                             return std::string();
                         });

// The private state removed under the running service while a job is held (its pages turned in the spool
// directory): a retry does not run the job as new from its turned pages: it is held, and sends nothing.
TEST_F(JobLifeTest, HeldJobWhoseStateWasRemovedUnderTheServiceIsHeld)
{
    writeTheJob();
    ASSERT_TRUE(startService(freeLoopbackPort()));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    const QString state = jobState();
    ASSERT_TRUE(QDir(state).removeRecursively());

    touch(jobFile);
    // The same service, the archive up now.
    const auto run = [this](Job& job, const ActionMap& map) {
        if (!findAction(map, QStringLiteral("Archive"))->perform(job))
            job.setHeld(true);
    };
    app->workflow()->append(std::make_unique<TestNode>(run));
    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(log.contains(QStringLiteral("Job file: `%1' was taken before, but what was kept for it is gone: `%2'. Holding job.")
                                 .arg(jobFile, state)));
    EXPECT_EQ(instancesReceived(), 0);
    EXPECT_TRUE(QFile::exists(jobFile));
}

// A held job whose page the driver deleted: a retry sends the job's own pages (from its copies).
TEST_F(JobLifeTest, HeldJobWhosePageWasDeletedSendsItsOwnCopy)
{
    writeTheJob();
    ASSERT_TRUE(startService(freeLoopbackPort()));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    ASSERT_TRUE(QFile::remove(path(pageNames.at(1))));

    touch(jobFile);
    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    EXPECT_FALSE(log.contains(QStringLiteral("Job file is corrupted")));
    EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is gone already.").arg(path(pageNames.at(1)))));
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_TRUE(jobState().isEmpty());
}

// The service killed inside a job's clean-up, after its pages were removed and before its job file: the next
// start finishes the clean-up and sends nothing again.
TEST_F(JobLifeTest, CleanUpCutByAKillIsFinishedAtTheNextStart)
{
    writeTheJob();
    // Killed at the look at the job file before its removal.
    const QString jobName = QFileInfo(jobFile).fileName();
    ASSERT_TRUE(runKilled([jobName](const QString& file) { return QFileInfo(file).fileName() == jobName; }, false));
    ASSERT_EQ(instancesReceived(), 2);
    ASSERT_FALSE(QFile::exists(path(pageNames.at(0))));
    ASSERT_TRUE(QFile::exists(jobFile));

    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(log.contains(QStringLiteral("Job has ended already. Finishing its clean-up.")));
    EXPECT_EQ(workflowRuns, 0);
    EXPECT_EQ(instancesReceived(), 2);
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_TRUE(jobState().isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("Job file is corrupted")));
}

// A page whose copy failed (the private state was full) is written over in place by the next job, its size
// and modification time put back as they were: the retry does not take it for the job's page.
TEST_F(JobLifeTest, PageWrittenOverInPlaceWithItsOldTimesIsNotTaken)
{
    SmallFileSystem state(tmp.path() + QStringLiteral("/state"), "size=128k,mode=0700");
    if (!state.mounted())
        GTEST_SKIP() << state.error().toStdString();
    const QByteArray noise = noisePage(240);
    ASSERT_GT(noise.size(), 128 * 1024);
    writeTheJob();
    ASSERT_TRUE(writeFile(path(pageNames.at(1)), noise));
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be copied for the job. Holding job.").arg(path(pageNames.at(1)))));

    // The next job's page of the same length, written into the same file, its times put back.
    const QByteArray page = path(pageNames.at(1)).toLocal8Bit();
    struct stat before {};
    ASSERT_EQ(::stat(page.constData(), &before), 0);
    {
        QFile file(path(pageNames.at(1)));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(pageBytes(otherSize, qRgb(0, 0, 255), noise.size())), noise.size());
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, page.constData(), times, 0), 0);
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(state.path()).constData(), nullptr, MS_REMOUNT, "size=4m"), 0);

    log.mark();
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(log.newLines().join(QLatin1Char('\n')).contains(
        QStringLiteral("Image file: `%1' is not the file the job read. Holding job.").arg(path(pageNames.at(1)))));
    EXPECT_EQ(instancesReceived(), 0);
}

// A program of the system's administration: on PATH, or in the sbin directories, which a reduced PATH
// (env -i PATH=/usr/bin:/bin) leaves out. Empty when it is not installed.
QString systemTool(const char* name)
{
    const QString found = QStandardPaths::findExecutable(QLatin1String(name));
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(QLatin1String(name), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                                QStringLiteral("/usr/local/sbin")});
}

// The same file system mounted again under another device number (as after a reboot that numbers devices
// anew): the held job finds what was kept for it and stores its pages turned once, as the same instances.
TEST_F(JobLifeTest, JobSurvivesItsFileSystemMountedUnderAnotherDeviceNumber)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system image needs root";
    const QString image = tmp.path() + QStringLiteral("/spool.img");
    QFile imageFile(image);
    ASSERT_TRUE(imageFile.open(QIODevice::WriteOnly) && imageFile.resize(16 << 20));
    imageFile.close();
    // What the program printed; empty when it failed.
    const auto run = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(30000);
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
            ? QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed() + QLatin1Char(' ')
            : QString();
    };
    const QString mkfs = systemTool("mkfs.ext4");
    const QString losetup = systemTool("losetup");
    if (mkfs.isEmpty() || losetup.isEmpty())
        GTEST_SKIP() << "mkfs.ext4 or losetup is not installed (looked for on PATH and in the sbin directories)";
    if (run(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), image}).isEmpty())
        GTEST_SKIP() << "mkfs.ext4 failed";
    const QString first = run(losetup, {QStringLiteral("-f"), QStringLiteral("--show"), image}).trimmed();
    const QString second = run(losetup, {QStringLiteral("-f"), QStringLiteral("--show"), image}).trimmed();
    struct Detach {
        QString losetup;
        QStringList devices;
        ~Detach()
        {
            for (const QString& device : devices)
                QProcess::execute(losetup, {QStringLiteral("-d"), device});
        }
    } detach{losetup, {first, second}};
    if (first.isEmpty() || second.isEmpty())
        GTEST_SKIP() << "no loop devices here";
    const QByteArray mountPoint = QFile::encodeName(spoolPath);
    ASSERT_EQ(::mount(QFile::encodeName(first).constData(), mountPoint.constData(), "ext4", 0, nullptr), 0);
    // The service holds the spool directory open for the rest of the process: it is pointed elsewhere before
    // each unmount.
    const auto unmount = [this, mountPoint] {
        app.reset();
        SpoolFile::holdSpoolDirectory(tmp.path());
        return ::umount(mountPoint.constData());
    };
    struct Unmount {
        std::function<int()> unmount;
        ~Unmount() { unmount(); }
    } unmountAtEnd{unmount};
    spoolPath = QDir(spool()).canonicalPath();
    writeTheJob();
    struct stat before {};
    ASSERT_EQ(::stat(mountPoint.constData(), &before), 0);
    ASSERT_TRUE(startService(freeLoopbackPort()));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    ASSERT_EQ(unmount(), 0);

    ASSERT_EQ(::mount(QFile::encodeName(second).constData(), mountPoint.constData(), "ext4", 0, nullptr), 0);
    struct stat after {};
    ASSERT_EQ(::stat(mountPoint.constData(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev);
    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));
    const bool jobFileRemoved = !QFile::exists(jobFile);

    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    EXPECT_TRUE(jobFileRemoved);
    EXPECT_TRUE(jobState().isEmpty());
}

// The job's own copy removed from its private state while the job runs: the ERROR names the copy in the
// state, not the spool's page.
TEST_F(JobLifeTest, LostCopyIsNamedInTheError)
{
    writeTheJob();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                          QStringLiteral("<ActionsList><Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE"
                                         "</PeerAeTitle><Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5"
                                         "</AssociationTimeout></ConnectionParameters><Colormode mode=\"RGB\"/></Store>"
                                         "</ActionsList>")
                              .arg(archive.port())));
    app->workflow()->append(std::make_unique<TestNode>([this](Job& job, const ActionMap& map) {
        for (const QString& copy : QDir(jobState()).entryList({QStringLiteral("*.copy")}, QDir::Files))
            QFile::remove(jobState() + QLatin1Char('/') + copy);
        if (!findAction(map, QStringLiteral("Archive"))->perform(job))
            job.setHeld(true);
    }));
    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be read from the job's own copy: `%2/")
                                 .arg(path(pageNames.at(0)), jobState())));
    EXPECT_FALSE(log.contains(QStringLiteral("is not the file the job read")));
    EXPECT_EQ(instancesReceived(), 0);
}

// A held job removed by hand whose kept files cannot be removed (their directory made immutable): the WARNING
// and the failure are told once, not at every check of the spool directory.
TEST_F(JobLifeTest, KeptFilesThatCannotBeRemovedAreToldOnce)
{
    // The day that the state of a job whose job file is gone is kept has passed.
    JobSweep::instance().setKeptWhileAbsent(0);
    struct Restore {
        ~Restore() { JobSweep::instance().setKeptWhileAbsent(JobSweep::aDayMs); }
    } restore;
    writeTheJob();
    ASSERT_TRUE(startService(freeLoopbackPort()));
    app->processFile(QFileInfo(jobFile));
    const QString state = jobState();
    ASSERT_FALSE(state.isEmpty());
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), state}) != 0)
        GTEST_SKIP() << "the file system of the private state cannot make a directory immutable";
    struct Release {
        QString directory;
        ~Release() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), directory}); }
    } release{state};
    for (const QString& name : pageNames)
        ASSERT_TRUE(QFile::remove(path(name)));
    ASSERT_TRUE(QFile::remove(jobFile));

    // Three checks of the spool directory, one second apart.
    QEventLoop loop;
    QTimer::singleShot(3500, &loop, &QEventLoop::quit);
    loop.exec();
    app.reset();

    EXPECT_EQ(linesContaining(QStringLiteral("is gone or has been replaced")), 1);
    EXPECT_EQ(linesContaining(QStringLiteral("Unable to remove the files kept in: `%1'.").arg(state)), 1);
}

// Two services on one spool directory, each with a private state of its own, or the second after the first's
// private state was removed under it: the second stops at start.
class SecondServiceTest : public ::testing::TestWithParam<bool> {};

TEST_P(SecondServiceTest, StopsAtStart)
{
    const bool ownPrivateState = GetParam();
    OrvelloProcess first;
    ASSERT_TRUE(first.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General>"
                                  "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>"
                                  "<Workflow><Perform action=\"Set\"/></Workflow></OrvelloConfig>"));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitForLine(QStringLiteral("Parsing configuration file finished.")))
        << first.output().toStdString() << first.logLines().join(QLatin1Char('\n')).toStdString();

    OrvelloProcess second;
    ASSERT_TRUE(second.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General>"
                                   "<ActionsList><SetTag name=\"Set\" tag=\"(0008,0080)\">x</SetTag></ActionsList>"
                                  "<Workflow><Perform action=\"Set\"/></Workflow></OrvelloConfig>"));
    second.setEnvironment("CommonProgramFiles", QFile::encodeName(first.commonProgramFiles()));
    if (!ownPrivateState) {
        ASSERT_TRUE(QDir(first.stateHome() + QStringLiteral("/orvello")).removeRecursively());
        second.setEnvironment("XDG_STATE_HOME", QFile::encodeName(first.stateHome()));
    }
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitForExit(15000), 1);
    EXPECT_TRUE(second.waitForLine(QStringLiteral("Unable to lock spool directory: `"), 1, 1000))
        << second.logLines().join(QLatin1Char('\n')).toStdString();
    second.stop();
    first.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondServiceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ownPrivateState" : "firstsStateRemoved");
                         });

// A driver that drops the job file when it starts writing a page: the job waits while the page is cut short,
// and stores the whole page once the driver has written it. A page that stays cut short holds the job.
TEST_F(JobLifeTest, PageStillBeingWrittenIsWaitedFor)
{
    const QByteArray whole = noisePage(200);
    writeTheJob();
    const QString page = path(pageNames.at(1));
    ASSERT_TRUE(writeFile(page, whole.left(whole.size() / 3)));
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    const auto runChecks = [](int milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // The job file is found at the second check; the page is still cut short.
    runChecks(3500);
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not complete yet (the file ends before its picture). "
                                            "The job waits for it.").arg(page)));
    EXPECT_EQ(instancesReceived(), 0);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));

    // The driver writes the rest into the same file.
    {
        QFile file(page);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(whole.mid(whole.size() / 3)), whole.size() - whole.size() / 3);
    }
    runChecks(2500);
    EXPECT_EQ(instancesReceived(), 2);
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A page that stays cut short is waited for during the quiet minute, counted from when the service first saw it
// (not from the file's own time, which may lie in the past); then the job goes on with it as it is and the page
// reader decides: its ERROR holds the job.
TEST_F(JobLifeTest, PageThatStaysCutShortIsLeftToThePageReader)
{
    const QByteArray whole = noisePage(100);
    writeTheJob();
    const QString page = path(pageNames.at(1));
    ASSERT_TRUE(writeFile(page, whole.left(whole.size() / 2)));
    // Its times copied from a file written long ago.
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &status), 0);
    const struct timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - 3600, status.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(page).constData(), times, 0), 0);
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, false));
    app->processFile(QFileInfo(jobFile));
    EXPECT_TRUE(log.contains(QStringLiteral("The job waits for it.")));
    app->processFile(QFileInfo(jobFile));
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(log.contains(QStringLiteral("[ERROR")));
    // Two minutes on: the page reader refuses the page.
    setLogClock([] { return QDateTime::currentDateTime().addSecs(120); });
    app->processFile(QFileInfo(jobFile));
    setLogClock(nullptr);
    EXPECT_EQ(linesContaining(QStringLiteral("Image file: `%1' has unsupported format.").arg(page)), 1);
    // The page read was the job's copy, not the file at the page's name: the line says so.
    EXPECT_EQ(linesContaining(QStringLiteral("(read from the job's copy: `%1/").arg(stateRoot())), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("is not a complete image")));
    // The whole first page went out; the cut one never does.
    EXPECT_EQ(received(), QStringList{QStringLiteral("16x8 #ff0000")});
    EXPECT_TRUE(QFile::exists(jobFile));
}

// What a kill leaves under a temporary name that the job noted in the spool directory, found at the next start:
// the job's own file goes (a page of the driver's user too), another job's page goes back to its name where
// that holds the job's own rewrite or nothing, and otherwise stays under a visible name; each with a line.
enum class LeftUnder { OtherPageNameHoldsRewrite, OtherPageNameEmpty, OtherPageNameHoldsThirdFile, OwnPageOfAnotherUser };

class InterruptedStepTest : public JobLifeTest, public ::testing::WithParamInterface<LeftUnder> {};

TEST_P(InterruptedStepTest, NoFileIsLostAndTheJobSendsItsOwn)
{
    const LeftUnder left = GetParam();
    const bool turn = left != LeftUnder::OwnPageOfAnotherUser;
    writeTheJob();
    if (!turn) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving the pages to another user needs root";
        for (const QString& name : pageNames)
            ASSERT_EQ(::chown(QFile::encodeName(path(name)).constData(), 65534, 65534), 0);
    }
    ASSERT_TRUE(startService(freeLoopbackPort(), FirstRun::Stored, turn));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    app.reset();

    // The state a kill leaves: the first page's name moved aside to a noted hidden name.
    const QString hidden = path(QStringLiteral(".a-1.png.k1.tmp"));
    const QString name = path(pageNames.at(0));
    switch (left) {
    case LeftUnder::OtherPageNameHoldsRewrite:
        ASSERT_TRUE(writeFile(hidden, pageBytes(otherSize, qRgb(0, 0, 255))));
        break;
    case LeftUnder::OtherPageNameEmpty:
        ASSERT_TRUE(writeFile(hidden, pageBytes(otherSize, qRgb(0, 0, 255))));
        ASSERT_TRUE(QFile::remove(name));
        break;
    case LeftUnder::OtherPageNameHoldsThirdFile:
        ASSERT_TRUE(writeFile(hidden, pageBytes(otherSize, qRgb(0, 0, 255))));
        ASSERT_TRUE(QFile::remove(name));
        ASSERT_TRUE(writeFile(name, pageBytes(otherSize, qRgb(0, 255, 0))));
        break;
    case LeftUnder::OwnPageOfAnotherUser:
        ASSERT_EQ(std::rename(QFile::encodeName(name).constData(), QFile::encodeName(hidden).constData()), 0);
        break;
    }
    QFile notes(jobState() + QStringLiteral("/temporaries"));
    ASSERT_TRUE(notes.open(QIODevice::Append));
    notes.write(".a-1.png.k1.tmp\n");
    notes.close();

    log.mark();
    ASSERT_TRUE(startService(archive.port(), FirstRun::Stored, turn));
    const QString lines = log.newLines().join(QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(hidden));
    switch (left) {
    case LeftUnder::OtherPageNameHoldsRewrite:
    case LeftUnder::OtherPageNameEmpty:
        EXPECT_TRUE(lines.contains(QStringLiteral("File: `%1' left by an interrupted step is not the job's. It goes back to its name: `%2'.")
                                       .arg(hidden, name)))
            << lines.toStdString();
        EXPECT_EQ(QImage(name).pixel(0, 0), qRgb(0, 0, 255));
        break;
    case LeftUnder::OtherPageNameHoldsThirdFile:
        EXPECT_TRUE(lines.contains(QStringLiteral("File: `%1' left by an interrupted step is not the job's, and its name: `%2' "
                                                  "holds another file. It is kept as: `%3'.")
                                       .arg(hidden, name, path(QStringLiteral("a-1.png.k1.kept")))))
            << lines.toStdString();
        EXPECT_EQ(QImage(name).pixel(0, 0), qRgb(0, 255, 0));
        EXPECT_EQ(QImage(path(QStringLiteral("a-1.png.k1.kept"))).pixel(0, 0), qRgb(0, 0, 255));
        break;
    case LeftUnder::OwnPageOfAnotherUser:
        EXPECT_TRUE(lines.contains(QStringLiteral("Removed: `%1'. It is the job's own file, left by an interrupted step.").arg(hidden)))
            << lines.toStdString();
        break;
    }

    app->processFile(QFileInfo(jobFile));
    const QString own = turn ? ownTurned : QStringLiteral("16x8 #ff0000");
    EXPECT_EQ(received(), (QStringList{own, own}));
    if (left != LeftUnder::OwnPageOfAnotherUser) {
        EXPECT_EQ(QImage(name).size(), otherSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedStepTest,
                         ::testing::Values(LeftUnder::OtherPageNameHoldsRewrite, LeftUnder::OtherPageNameEmpty,
                                           LeftUnder::OtherPageNameHoldsThirdFile, LeftUnder::OwnPageOfAnotherUser),
                         [](const ::testing::TestParamInfo<LeftUnder>& info) {
                             switch (info.param) {
                             case LeftUnder::OtherPageNameHoldsRewrite:
                                 return std::string("otherPageNameHoldsRewrite");
                             case LeftUnder::OtherPageNameEmpty:
                                 return std::string("otherPageNameEmpty");
                             case LeftUnder::OtherPageNameHoldsThirdFile:
                                 return std::string("otherPageNameHoldsThirdFile");
                             case LeftUnder::OwnPageOfAnotherUser:
                                 return std::string("ownPageOfAnotherUser");
                             }
                             return std::string();
                         });

// The service killed inside a page's rewrite on a file system without an exchange of names, after the page
// was moved aside and before the new page took its name: the next start removes what the job left, and the
// job stores its pages turned once.
TEST_F(JobLifeTest, RewriteCutByAKillIsUndoneAtTheNextStart)
{
    writeTheJob();
    // The looks at the first page: before its copy, before the rewrite's act, then after the move aside: killed
    // there.
    int looks = 0;
    const QString first = path(pageNames.at(0));
    ASSERT_TRUE(runKilled([&looks, first](const QString& file) { return file == first && ++looks == 3; }, true,
                          SpoolFile::Refused::Exchange));
    const auto hiddenFiles = [this] {
        return QDir(spoolPath).entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
    };
    ASSERT_FALSE(hiddenFiles().isEmpty());

    ASSERT_TRUE(startService(archive.port()));
    EXPECT_EQ(hiddenFiles(), QStringList());
    EXPECT_TRUE(log.contains(QStringLiteral("It is the job's own file, left by an interrupted step.")));
    app->processFile(QFileInfo(jobFile));
    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A held job whose job file an operator parks outside the spool directory and puts back (to pause the job): what
// was kept for it stays meanwhile, and the job, touched and run after a restart, is the same job: it sends the
// instances of its first run again (one study), not its turned pages turned again as a new job.
TEST_F(JobLifeTest, ParkedJobFilePutBackIsTheSameJob)
{
    writeTheJob();
    // The pages are turned and stored; the job is held.
    ASSERT_TRUE(startService(archive.port(), FirstRun::Held));
    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(instancesReceived(), 2);
    const QString parked = tmp.path() + QStringLiteral("/parked.dxi");
    ASSERT_EQ(std::rename(QFile::encodeName(jobFile).constData(), QFile::encodeName(parked).constData()), 0);

    // Two checks of the spool directory, one second apart.
    QEventLoop loop;
    QTimer::singleShot(2500, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(jobState().isEmpty());

    ASSERT_EQ(std::rename(QFile::encodeName(parked).constData(), QFile::encodeName(jobFile).constData()), 0);
    touch(jobFile);
    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(instancesReceived(), 2);
    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_FALSE(log.contains(QStringLiteral("what was kept for it is gone")));
}

} // namespace
