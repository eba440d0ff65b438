// Each Store that a job's workflow performs sends the job's pages as instances of its own: new SOP Instance
// UIDs in a study and a series of its own. A run of the job again (after a restart, a retry by touching its
// job file, a resumption) sends at each Store the instances that Store sent before. A page whose UIDs cannot
// be kept for that is not sent at all.

#include "app/appfixture.h"
#include "common/dicompeer.h"
#include "common/smallfilesystem.h"
#include "common/testworkflow.h"
#include "spool/privatestate.h"
#include "workflow/workflowlist.h"

#include <QDir>
#include <QMap>
#include <QSet>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// One instance as an archive received it.
struct Instance {
    QString sopInstance;
    QString study;
    QString series;
};

QString text(DcmDataset* dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset->findAndGetOFString(tag, value);
    return QString::fromLatin1(value.c_str());
}

// A storage archive that keeps every instance it receives in a file of its own, also one sent again under the
// same SOP Instance UID.
class Archive : public DicomPeer {
public:
    bool start()
    {
        return DicomPeer::start(QStringLiteral("storescp"),
                                {QStringLiteral("+uf"), QStringLiteral("-od"), QStringLiteral("out"), QStringLiteral("{port}")},
                                [this](quint16) { return QDir(directory()).mkpath(QStringLiteral("out")); });
    }

    // Every instance received so far, one per C-STORE.
    QList<Instance> received() const
    {
        QList<Instance> instances;
        for (const QFileInfo& file : QDir(directory() + QStringLiteral("/out")).entryInfoList(QDir::Files)) {
            DcmFileFormat format;
            if (format.loadFile(QFile::encodeName(file.filePath()).constData()).bad())
                continue;
            DcmDataset* dataset = format.getDataset();
            instances.append({text(dataset, DCM_SOPInstanceUID), text(dataset, DCM_StudyInstanceUID),
                              text(dataset, DCM_SeriesInstanceUID)});
        }
        return instances;
    }

    QByteArray storeAction(const char* name, const char* mode) const
    {
        return "<Store name=\"" + QByteArray(name) + "\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
               "<Host>127.0.0.1</Host><Port>" + QByteArray::number(port()) + "</Port><AssociationTimeout>10"
               "</AssociationTimeout></ConnectionParameters><Colormode mode=\"" + QByteArray(mode) + "\"/></Store>";
    }
};

class StoreUidsTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(monoArchive.start()) << monoArchive.output().toStdString();
        ASSERT_TRUE(colourArchive.start()) << colourArchive.output().toStdString();
        jobFile = writeJob(spool(), QStringLiteral("a"), QDateTime::currentDateTime(), 2);
        ASSERT_FALSE(jobFile.isEmpty());
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
        AppTest::TearDown();
    }

    // (Re)starts the service with the workflow's nodes: the action "Mono" stores MONOCHROME8 into one archive,
    // "Colour" RGB into the other; "Spoil", when given, is an action of the test.
    bool startService(const QString& workflow, TestAction::Run spoil = {})
    {
        app.reset();
        if (!construct())
            return false;
        if (spoil)
            app->actions()[QStringLiteral("Spoil")] = std::make_unique<TestAction>(std::move(spoil));
        return configure(QStringLiteral("<General/>"),
                         QString::fromLatin1("<ActionsList>" + monoArchive.storeAction("Mono", "MONOCHROME8")
                                             + colourArchive.storeAction("Colour", "RGB") + "</ActionsList>"),
                         QStringLiteral("<Workflow>%1</Workflow>").arg(workflow));
    }

    QList<Instance> received() const { return monoArchive.received() + colourArchive.received(); }

    QString page(int number) const
    {
        return QStringLiteral("%1/a-%2.png").arg(QDir(spool()).canonicalPath()).arg(number);
    }

    QStringList errors() const
    {
        QStringList lines;
        for (const QString& line : log.lines()) {
            if (line.startsWith(QLatin1String("[ERROR")))
                lines.append(line);
        }
        return lines;
    }

    Archive monoArchive;
    Archive colourArchive;
    QString jobFile;
};

// --- Each Store sends instances of its own, and the same ones in every run of the job ------------------

enum class Then {
    Nothing,      // the job ends with its first run
    Restart,      // held at the end of its first run; the service starts again and runs it
    TouchRetry,   // held at the end of its first run; its job file is touched and it runs again
    Resume,       // suspended at the end of its first run; resumed at "Colour"
};

struct UidCase {
    const char* name;
    const char* workflow;
    Then then;
    int sent;     // instances sent in all: the job's two pages at every Store performed
    int stores;   // Stores of the workflow: each has its two instances in a study and a series of its own
};

void PrintTo(const UidCase& c, std::ostream* os) { *os << c.name; }

class StoreUidsRunTest : public StoreUidsTest, public ::testing::WithParamInterface<UidCase> {};

TEST_P(StoreUidsRunTest, EachStoreSendsItsOwnInstancesInEveryRun)
{
    const UidCase& c = GetParam();
    const QString workflow = QString::fromLatin1(c.workflow);
    // A node after the workflow's own ends the job's first run as the case says.
    int runs = 0;
    const auto endFirstRun = [this, &runs, &c] {
        app->workflow()->append(std::make_unique<TestNode>([&runs, &c](Job& job, const ActionMap&) {
            if (++runs > 1 || c.then == Then::Nothing)
                return;
            if (c.then == Then::Resume) {
                job.setSuspended(true);
                job.setResumeActionName(QStringLiteral("Colour"));
            } else {
                job.setHeld(true);
            }
        }));
    };
    ASSERT_TRUE(startService(workflow));
    endFirstRun();
    app->processFile(QFileInfo(jobFile));

    switch (c.then) {
    case Then::Nothing:
        break;
    case Then::Restart:
        ASSERT_EQ(runs, 1);
        ASSERT_TRUE(startService(workflow));
        endFirstRun();
        app->processFile(QFileInfo(jobFile));
        break;
    case Then::TouchRetry:
        ASSERT_EQ(runs, 1);
        ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
        app->processFile(QFileInfo(jobFile));
        break;
    case Then::Resume:
        ASSERT_EQ(app->suspendedJobs().size(), 1u);
        app->resumeJob();
        break;
    }

    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(errors(), QStringList());
    const QList<Instance> instances = received();
    EXPECT_EQ(instances.size(), c.sent);
    // A SOP Instance UID stays in its series, and each series is one Store's: its two pages.
    QMap<QString, QSet<QString>> seriesInstances;
    QSet<QString> studies;
    QSet<QString> sopInstances;
    for (const Instance& instance : instances) {
        seriesInstances[instance.series].insert(instance.sopInstance);
        studies.insert(instance.study);
        sopInstances.insert(instance.sopInstance);
    }
    EXPECT_EQ(sopInstances.size(), 2 * c.stores);
    EXPECT_EQ(studies.size(), c.stores);
    EXPECT_EQ(seriesInstances.size(), c.stores);
    for (auto it = seriesInstances.cbegin(); it != seriesInstances.cend(); ++it)
        EXPECT_EQ(it.value().size(), 2) << it.key().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreUidsRunTest,
    ::testing::Values(
        UidCase{"twoStores", R"(<Perform action="Mono"/><Perform action="Colour"/>)", Then::Nothing, 4, 2},
        UidCase{"oneStoreTwice", R"(<Perform action="Colour"/><Perform action="Colour"/>)", Then::Nothing, 4, 2},
        UidCase{"twoStoresHeldThenRestart", R"(<Perform action="Mono"/><Perform action="Colour"/>)", Then::Restart, 8, 2},
        UidCase{"twoStoresHeldThenTouched", R"(<Perform action="Mono"/><Perform action="Colour"/>)", Then::TouchRetry, 8, 2},
        UidCase{"oneStoreTwiceHeldThenRestart", R"(<Perform action="Colour"/><Perform action="Colour"/>)", Then::Restart, 8, 2},
        // Resumed at "Colour": the run passes "Mono" without performing it.
        UidCase{"twoStoresResumedAtTheSecond",
                R"(<Perform action="Mono"/><Perform action="Colour"/>)", Then::Resume, 6, 2},
        // Resumed at the first of the two: both run again.
        UidCase{"oneStoreTwiceResumed",
                R"(<Perform action="Colour"/><Perform action="Colour"/>)", Then::Resume, 8, 2}),
    [](const ::testing::TestParamInfo<UidCase>& info) { return std::string(info.param.name); });

// --- A page whose UIDs cannot be kept is not sent --------------------------------------------------------

enum class Trouble { StateFull, StateNotWritable };

void PrintTo(Trouble trouble, std::ostream* os) { *os << (trouble == Trouble::StateFull ? "StateFull" : "StateNotWritable"); }

// The job's state directory made read-only: its mode taken away, and where the test runs as root (whom modes
// do not stop) the capability that overrides modes dropped from the thread's effective set meanwhile. Undone
// when the object goes.
class ReadOnlyDirectory {
public:
    bool make(const QString& path)
    {
        path_ = QFile::encodeName(path);
        if (::chmod(path_.constData(), 0500) != 0)
            return false;
        if (::geteuid() != 0)
            return true;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return false;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        return dropped_;
    }
    void undo()
    {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
        dropped_ = false;
        if (!path_.isEmpty())
            ::chmod(path_.constData(), 0700);
        path_.clear();
    }
    ~ReadOnlyDirectory() { undo(); }

private:
    QByteArray path_;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

class StoreUidsNotKeptTest : public StoreUidsTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(StoreUidsNotKeptTest, PageIsNotSentAndTheJobIsHeld)
{
    std::unique_ptr<SmallFileSystem> state;
    if (GetParam() == Trouble::StateFull) {
        state = std::make_unique<SmallFileSystem>(tmp.path() + QStringLiteral("/state"), "size=4m,mode=0700");
        if (!state->mounted())
            GTEST_SKIP() << state->error().toStdString();
    }
    ReadOnlyDirectory readOnly;
    bool spoiled = false;
    // Between the job's copies and its Store, the private state fills up or turns read-only.
    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Spoil"/><Perform action="Colour"/>)"),
                             [&](Job& job) {
                                 spoiled = GetParam() == Trouble::StateFull
                                     ? SmallFileSystem::fill(state->path() + QStringLiteral("/filler"))
                                     : readOnly.make(PrivateState::rootPath() + QLatin1Char('/') + job.files().stateDirectory());
                                 return true;
                             }));
    app->processFile(QFileInfo(jobFile));
    ASSERT_TRUE(spoiled);

    EXPECT_EQ(received().size(), 0);
    EXPECT_TRUE(QFile::exists(jobFile));
    const QStringList lines = errors();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("Unable to keep the instance UIDs of image file: `%1' for a run again.").arg(page(1))))
        << lines.first().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Performed action encoutered error. Holding.")));

    // Once the state can be written again, a restart sends each page once.
    readOnly.undo();
    if (GetParam() == Trouble::StateFull) {
        ASSERT_TRUE(QFile::remove(state->path() + QStringLiteral("/filler")));
    }
    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Colour"/>)")));
    app->processFile(QFileInfo(jobFile));
    EXPECT_FALSE(QFile::exists(jobFile));
    QSet<QString> sopInstances;
    for (const Instance& instance : received())
        sopInstances.insert(instance.sopInstance);
    EXPECT_EQ(received().size(), 2);
    EXPECT_EQ(sopInstances.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(States, StoreUidsNotKeptTest, ::testing::Values(Trouble::StateFull, Trouble::StateNotWritable),
                         [](const ::testing::TestParamInfo<Trouble>& info) {
                             return std::string(info.param == Trouble::StateFull ? "StateFull" : "StateNotWritable");
                         });

} // namespace
