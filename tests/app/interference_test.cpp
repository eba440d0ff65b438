// Whatever is done to the spool directory's files once a job has taken them, in every run of the job (after a
// hold, a restart, a retry by touching its job file, a suspension), wherever its private state lies and whoever
// owns its pages, the archive receives the job's own pixels, and the files of the job that comes next under the
// same names stay as that job wrote them.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/smallfilesystem.h"
#include "common/testworkflow.h"
#include "spool/jobsweep.h"
#include "spool/spoolfile.h"
#include "workflow/workflowlist.h"

#include <QBuffer>
#include <QDirIterator>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QImage>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

// The job's pages: 16 x 8, red, turned to 8 x 16 by the job. The next job's: 24 x 8, blue.
const QSize ownSize(16, 8);
const QSize otherSize(24, 8);
const QString ownTurned = QStringLiteral("8x16 #ff0000");

QByteArray pageBytes(QSize size, QRgb colour)
{
    return plainPngPage(size, colour);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How a run of the job ends: as the workflow ends it, held at its end, or suspended at its start.
enum class Ending { AsItEnds, Held, Suspended };

enum class Interference {
    WrittenOverInPlace,   // cp onto the name: the same inode, the next job's bytes
    RenamedOver,          // the next job's page renamed over the name
};

enum class Next {
    Restart,        // the service starts again and finds the job file
    TouchRetry,     // the operator touches the held job's job file
};

struct InterferenceCase {
    const char* name;
    // How the job's first run ends without storing: the archive is down, or a step holds it.
    bool archiveDownFirst;
    Interference interference;
    Next next;
    // The private state on a file system of its own; the pages owned by another user.
    bool stateOnTmpfs;
    bool pagesOfAnotherUser;
};

void PrintTo(const InterferenceCase& c, std::ostream* os) { *os << c.name; }

class InterferenceTest : public AppTest, public ::testing::WithParamInterface<InterferenceCase> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        spoolPath = QDir(spool()).canonicalPath();
        for (const QString& name : pageNames)
            ASSERT_TRUE(writeFile(path(name), pageBytes(ownSize, qRgb(255, 0, 0))));
        const QDateTime now = QDateTime::currentDateTime();
        jobFile = writeJobFile(spool(), QStringLiteral("a"), now.date(), now.time(), {path(pageNames.at(0)), path(pageNames.at(1))});
        ASSERT_FALSE(jobFile.isEmpty());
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

    // (Re)starts the service with a workflow that turns the pages and stores them.
    bool startService(quint16 port, Ending ending = Ending::AsItEnds)
    {
        app.reset();
        const QString store = QStringLiteral("<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                             "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                             "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>")
                                  .arg(port);
        if (!configure(QStringLiteral("<General><CheckingInterval>1</CheckingInterval></General>"),
                       QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>%1</ActionsList>").arg(store)))
            return false;
        app->workflow()->append(std::make_unique<TestNode>([ending](Job& job, const ActionMap& map) {
            if (ending == Ending::Suspended) {
                job.setSuspended(true);
                job.setResumeActionName(QStringLiteral("Archive"));
                return;
            }
            for (const char* step : {"Turn", "Archive"}) {
                if (!job.isHeld() && !findAction(map, QString::fromLatin1(step))->perform(job))
                    job.setHeld(true);
            }
            if (ending == Ending::Held)
                job.setHeld(true);
        }));
        return true;
    }

    // Puts the next job's pages under this job's names.
    bool interfere(Interference how) const
    {
        for (const QString& name : pageNames) {
            const QByteArray other = pageBytes(otherSize, qRgb(0, 0, 255));
            if (how == Interference::WrittenOverInPlace) {
                QFile page(path(name));
                if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate) || page.write(other) != other.size())
                    return false;
            } else {
                const QString staged = path(name) + QStringLiteral(".staged");
                if (!writeFile(staged, other)
                    || std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path(name)).constData()) != 0)
                    return false;
            }
        }
        return true;
    }

    void expectOtherPagesIntact() const
    {
        for (const QString& name : pageNames) {
            const QImage page(path(name));
            EXPECT_EQ(page.size(), otherSize) << name.toStdString();
            EXPECT_EQ(page.pixel(0, 0), qRgb(0, 0, 255)) << name.toStdString();
        }
    }

    QStringList received() const
    {
        QStringList pages = receivedPages(archive.directory());
        pages.sort();
        return pages;
    }

    const QStringList pageNames{QStringLiteral("a-1.png"), QStringLiteral("a-2.png")};
    QString spoolPath;
    QString jobFile;
    DicomPeer archive;
};

TEST_P(InterferenceTest, ArchiveGetsTheJobsOwnPixels)
{
    const InterferenceCase& c = GetParam();
    std::unique_ptr<SmallFileSystem> state;
    if (c.stateOnTmpfs) {
        state = std::make_unique<SmallFileSystem>(tmp.path() + QStringLiteral("/state"), "size=4m,mode=0700");
        if (!state->mounted())
            GTEST_SKIP() << state->error().toStdString();
    }
    if (c.pagesOfAnotherUser) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving the pages to another user needs root";
        for (const QString& name : pageNames)
            ASSERT_EQ(::chown(QFile::encodeName(path(name)).constData(), 65534, 65534), 0);
    }

    ASSERT_TRUE(startService(c.archiveDownFirst ? freeLoopbackPort() : archive.port(),
                             c.archiveDownFirst ? Ending::AsItEnds : Ending::Held));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(QFile::exists(jobFile));
    const QStringList firstRun = received();

    ASSERT_TRUE(interfere(c.interference));
    if (c.next == Next::TouchRetry) {
        ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
    }
    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));

    // Every instance is the job's own page, turned once; a page sent in the first run went again under its
    // UID with the same pixels.
    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    EXPECT_TRUE(firstRun.isEmpty() || firstRun == (QStringList{ownTurned, ownTurned}));
    EXPECT_FALSE(QFile::exists(jobFile));
    expectOtherPagesIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterferenceTest,
    ::testing::Values(
        InterferenceCase{"heldThenWrittenOverInPlaceThenRestart", false, Interference::WrittenOverInPlace, Next::Restart, false, false},
        InterferenceCase{"archiveDownThenWrittenOverInPlaceThenRestart", true, Interference::WrittenOverInPlace, Next::Restart, false, false},
        InterferenceCase{"heldThenRenamedOverThenTouched", false, Interference::RenamedOver, Next::TouchRetry, false, false},
        InterferenceCase{"stateOnTmpfsRenamedOverThenRestart", true, Interference::RenamedOver, Next::Restart, true, false},
        InterferenceCase{"pagesOfAnotherUserRenamedOverThenRestart", true, Interference::RenamedOver, Next::Restart, false, true}),
    [](const ::testing::TestParamInfo<InterferenceCase>& info) { return std::string(info.param.name); });

// The copy of the job's second page cannot be made (its private state is full): the job is held and sends
// nothing. The next job's pages then come under the names; after a restart the job still sends nothing of them.
TEST_F(InterferenceTest, JobWhoseCopiesFailedPartWaySendsNothingAfterARestart)
{
    SmallFileSystem state(tmp.path() + QStringLiteral("/state"), "size=64k,mode=0700");
    if (!state.mounted())
        GTEST_SKIP() << state.error().toStdString();
    // A second page too large for what is left: noise does not compress.
    QImage noise(160, 160, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, QRandomGenerator::global()->generate() | 0xff000000u);
    ASSERT_TRUE(noise.save(path(pageNames.at(1)), "PNG"));

    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be copied for the job. Holding job.").arg(path(pageNames.at(1)))));
    ASSERT_TRUE(interfere(Interference::RenamedOver));
    ASSERT_TRUE(startService(archive.port()));
    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not the file the job read. Holding job.").arg(path(pageNames.at(1)))));
    EXPECT_EQ(received(), QStringList());
    EXPECT_TRUE(QFile::exists(jobFile));
    expectOtherPagesIntact();
}

// A suspended job whose job file and pages are replaced by the next job's while the service is down: its work never
// ended, and it is dropped. At the next start its kept files stay a day (its job file might come back), told at
// once with a WARNING naming the job file and its page count; the new job stores its own pages; a day later the
// kept files go with another WARNING.
TEST_F(InterferenceTest, SuspendedJobReplacedWhileTheServiceWasDownIsToldAndRemoved)
{
    ASSERT_TRUE(startService(archive.port(), Ending::Suspended));
    app->processFile(QFileInfo(jobFile));
    ASSERT_EQ(app->suspendedJobs().size(), 1u);
    app.reset();

    ASSERT_TRUE(interfere(Interference::RenamedOver));
    const QByteArray next = readFile(jobFile).replace("a.pdf", "b.pdf");
    ASSERT_TRUE(QFile::remove(jobFile));
    ASSERT_TRUE(writeFile(jobFile, next));
    log.mark();
    ASSERT_TRUE(startService(archive.port()));
    const QString gone = QStringLiteral("[WARNING    ] : Job file: `%1' is gone or has been replaced. ").arg(jobFile);
    EXPECT_EQ(log.newLines().filter(QStringLiteral("is gone or has been replaced")),
              QStringList{gone + QStringLiteral("The 2 page(s) kept for it stay for a day: the job file put back is the "
                                                "same job. ")});
    app->processFile(QFileInfo(jobFile));
    EXPECT_EQ(received(), (QStringList{QStringLiteral("8x24 #0000ff"), QStringLiteral("8x24 #0000ff")}));

    // A day later.
    JobSweep::instance().setKeptWhileAbsent(1);
    struct Restore {
        ~Restore() { JobSweep::instance().setKeptWhileAbsent(JobSweep::aDayMs); }
    } restore;
    QThread::msleep(5);
    log.mark();
    ASSERT_TRUE(startService(archive.port()));
    EXPECT_EQ(log.newLines().filter(QStringLiteral("is gone or has been replaced")),
              QStringList{gone + QStringLiteral("Removing the 2 page(s) kept for it. ")});
}

// A file that the driver puts under a page's name between the service's look at the name and its act (the
// turned page taking the name, the clean-up removing it) stays as the driver wrote it.
TEST_F(InterferenceTest, FilePutUnderTheNameBetweenCheckAndActStays)
{
    ASSERT_TRUE(startService(archive.port()));
    // The first two looks are those of the pages' copies, before the job runs.
    int looks = 0;
    SpoolFile::setBetweenCheckAndAct([this, &looks](const QString& page) {
        const QString staged = page + QStringLiteral(".staged");
        if (++looks > 2 && pageNames.contains(QFileInfo(page).fileName()) && !QFile::exists(staged)
            && QImage(page).size() != otherSize && writeFile(staged, pageBytes(otherSize, qRgb(0, 0, 255))))
            std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(page).constData());
    });
    app->processFile(QFileInfo(jobFile));

    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned}));
    expectOtherPagesIntact();
    EXPECT_FALSE(QFile::exists(jobFile));
}

// The service is killed right after a rewrite's exchange of names, while the driver renames the next job's page
// over the name: the name holds the job's turned page, and the rewrite's temporary name the driver's page. The
// driver then drops the next job's file naming that page. The next start puts the driver's page back at its
// name, and each job stores its own page.
TEST_F(InterferenceTest, KillRightAfterARewritesExchangeLeavesEachJobItsOwnPage)
{
    ASSERT_TRUE(startService(archive.port()));
    const QString page = path(pageNames.at(0));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SpoolFile::setBetweenCheckAndAct([&page, this](const QString& at) {
            const QStringList temporaries =
                QDir(spoolPath).entryList({QStringLiteral(".a-1.png.*.tmp")}, QDir::Files | QDir::Hidden);
            if (at != page || temporaries.size() != 1)
                return;
            // The driver's next page takes the name, then the rewrite exchanges the names, and the kill falls.
            const QByteArray temporary = QFile::encodeName(spoolPath + QLatin1Char('/') + temporaries.first());
            if (!interfere(Interference::RenamedOver))
                ::_exit(4);
            if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, QFile::encodeName(page).constData(), RENAME_EXCHANGE) != 0)
                ::_exit(5);
            ::_exit(0);
        });
        app->processFile(QFileInfo(jobFile));
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: no kill, 4: no driver's page, 5: no exchange";
    ASSERT_EQ(QImage(page).size(), QSize(8, 16));
    const QDateTime now = QDateTime::currentDateTime();
    const QString next = writeJobFile(spoolPath, QStringLiteral("b"), now.date(), now.time(), {page});
    ASSERT_FALSE(next.isEmpty());

    log.mark();
    ASSERT_TRUE(startService(archive.port()));
    EXPECT_TRUE(log.newLines().join(QLatin1Char('\n')).contains(QStringLiteral("It goes back to its name: `%1'.").arg(page)))
        << log.newLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QImage(page).size(), otherSize);
    app->processFile(QFileInfo(next));
    EXPECT_EQ(received(), QStringList{QStringLiteral("8x24 #0000ff")});
    app->processFile(QFileInfo(jobFile));
    EXPECT_EQ(received(), (QStringList{ownTurned, ownTurned, QStringLiteral("8x24 #0000ff")}));
    for (const QString& name : QDir(spoolPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(name.endsWith(QLatin1String(".kept")) || name.endsWith(QLatin1String(".tmp"))) << name.toStdString();
}

// A page written over in place while the job reads it for its copy is still its writer's: the job has no copy of
// it yet, so it waits (the copy may hold bytes of both), and at the next check copies and sends the page as its
// writer left it; nothing is held.
TEST_F(InterferenceTest, PageWrittenOverInPlaceWhileItIsReadIsWaitedFor)
{
    ASSERT_TRUE(startService(archive.port()));
    const QString second = path(pageNames.at(1));
    bool written = false;
    SpoolFile::setBetweenCheckAndAct([&second, &written](const QString& page) {
        QFile file(page);
        const QByteArray other = pageBytes(otherSize, qRgb(0, 0, 255));
        if (page == second && !written && file.open(QIODevice::ReadWrite))
            written = file.write(other) == other.size();
    });
    app->processFile(QFileInfo(jobFile));
    EXPECT_TRUE(written);
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not complete yet (it changes). The job waits for it.").arg(second)));
    EXPECT_EQ(received(), QStringList());

    app->processFile(QFileInfo(jobFile));
    SpoolFile::setBetweenCheckAndAct(nullptr);
    EXPECT_EQ(received(), (QStringList{ownTurned, QStringLiteral("8x24 #0000ff")}));
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A command that the job runs edits the job's pages at their paths (one in place, one by a rename): the edits
// are not the job's, each gets a WARNING naming the file, and the job stores its own pages.
TEST_F(InterferenceTest, CommandsEditsOfTheJobsPagesAreNotTaken)
{
    const QString other = tmp.path() + QStringLiteral("/other.png");
    ASSERT_TRUE(writeFile(other, pageBytes(otherSize, qRgb(0, 0, 255))));
    const QString script = tmp.path() + QStringLiteral("/edit.sh");
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\ncat \"" + QFile::encodeName(other) + "\" > \"$FILE1\"\n"
                                  "cp \"" + QFile::encodeName(other) + "\" \"$FILE2.new\" && mv \"$FILE2.new\" \"$FILE2\"\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);
    const QString store = QStringLiteral("<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                         "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                         "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>")
                              .arg(archive.port());
    ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                          QStringLiteral("<ActionsList><Run name=\"Edit\"><Command>%1</Command></Run>%2</ActionsList>").arg(script, store)));
    app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap& map) {
        for (const char* step : {"Edit", "Archive"}) {
            if (!job.isHeld() && !findAction(map, QString::fromLatin1(step))->perform(job))
                job.setHeld(true);
        }
    }));

    app->processFile(QFileInfo(jobFile));

    for (const QString& name : pageNames)
        EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not the file the job read. The job goes on with its own file.")
                                     .arg(path(name))));
    EXPECT_EQ(received(), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    expectOtherPagesIntact();
}

// The spool directory removed while a job runs: the job has its own files, stores them and ends; its files
// are gone already, which is no error.
TEST_F(InterferenceTest, SpoolDirectoryRemovedMidJobEndsTheJobWithItsOwnFiles)
{
    ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                          QStringLiteral("<ActionsList><Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE"
                                         "</PeerAeTitle><Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5"
                                         "</AssociationTimeout></ConnectionParameters><Colormode mode=\"RGB\"/></Store>"
                                         "</ActionsList>")
                              .arg(archive.port())));
    bool removed = false;
    app->workflow()->append(std::make_unique<TestNode>([&removed, this](Job& job, const ActionMap& map) {
        removed = QDir(spoolPath).removeRecursively();
        if (!findAction(map, QStringLiteral("Archive"))->perform(job))
            job.setHeld(true);
    }));

    app->processFile(QFileInfo(jobFile));

    EXPECT_TRUE(removed);
    EXPECT_EQ(received(), (QStringList{QStringLiteral("16x8 #ff0000"), QStringLiteral("16x8 #ff0000")}));
    EXPECT_TRUE(log.contains(QStringLiteral("Not removed: `%1'. It is gone already.").arg(jobFile)));
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR"))) << line.toStdString();
}

// A held job whose files are removed by hand: what was kept for it goes at the next check of the spool
// directory, with a WARNING, not only at the next start.
TEST_F(InterferenceTest, HeldJobRemovedByHandLosesItsKeptFilesAtTheNextCheck)
{
    // The day that the state of a job whose job file is gone is kept has passed.
    JobSweep::instance().setKeptWhileAbsent(0);
    struct Restore {
        ~Restore() { JobSweep::instance().setKeptWhileAbsent(JobSweep::aDayMs); }
    } restore;
    ASSERT_TRUE(startService(archive.port(), Ending::Held));
    app->processFile(QFileInfo(jobFile));
    const QString state = tmp.path() + QStringLiteral("/state/orvello");
    const auto keptFiles = [&state] {
        int count = 0;
        QDirIterator it(state, QDir::Files, QDirIterator::Subdirectories);
        for (; it.hasNext(); it.next())
            ++count;
        return count;
    };
    ASSERT_GT(keptFiles(), 1);
    for (const QString& name : pageNames)
        ASSERT_TRUE(QFile::remove(path(name)));
    ASSERT_TRUE(QFile::remove(jobFile));

    // Two checks of the spool directory, one second apart.
    QEventLoop loop;
    QTimer::singleShot(2500, &loop, &QEventLoop::quit);
    loop.exec();

    EXPECT_TRUE(log.contains(QStringLiteral("Job file: `%1' is gone or has been replaced. Removing the 2 page(s) kept for it.")
                                 .arg(jobFile)));
    EXPECT_EQ(keptFiles(), 1) << "only the spool directory's lock";
}

} // namespace
