// Each Store that a job's workflow performs sends the job's pages as instances of its own: new SOP Instance
// UIDs in a study and a series of its own. A run of the job again (after a restart, a retry by touching its
// job file, a resumption) sends at each Store the instances that Store sent before. A page whose UIDs cannot
// be kept for that is not sent at all.

#include "app/appfixture.h"
#include "common/dicompeer.h"
#include "common/smallfilesystem.h"
#include "common/testworkflow.h"
#include "spool/job.h"
#include "spool/privatestate.h"
#include "workflow/workflowlist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
    // The picture it carries: its pixel description and pixel data, hashed.
    QByteArray picture;
    // The text that a `Run' of the test gives it.
    QString studyDescription;
};

QString text(DcmDataset* dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset->findAndGetOFString(tag, value);
    return QString::fromLatin1(value.c_str());
}

QByteArray picture(DcmDataset* dataset)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const DcmTagKey& tag : {DCM_Rows, DCM_Columns, DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
                                 DCM_BitsAllocated, DCM_BitsStored, DCM_PlanarConfiguration})
        hash.addData(text(dataset, tag).toLatin1() + '|');
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    if (dataset->findAndGetUint8Array(DCM_PixelData, pixels, &length).good() && pixels != nullptr)
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(pixels), qsizetype(length)));
    return hash.result();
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
                              text(dataset, DCM_SeriesInstanceUID), picture(dataset), text(dataset, DCM_StudyDescription)});
        }
        return instances;
    }

    // The Study Instance UID and the Patient ID of every instance received, as dcmdump reads them from the
    // files; empty where a file could not be read so.
    QList<QPair<QString, QString>> studiesAndPatients() const
    {
        QList<QPair<QString, QString>> read;
        for (const QFileInfo& file : QDir(directory() + QStringLiteral("/out")).entryInfoList(QDir::Files)) {
            QProcess dump;
            dump.start(QStringLiteral("dcmdump"), {QStringLiteral("+P"), QStringLiteral("0020,000d"), QStringLiteral("+P"),
                                                   QStringLiteral("0010,0020"), file.filePath()});
            if (!dump.waitForFinished(30000) || dump.exitCode() != 0)
                return {};
            QMap<QString, QString> values;
            static const QRegularExpression line(QStringLiteral("^\\((0020,000d|0010,0020)\\) \\w\\w \\[([^\\]]*)\\]"),
                                                 QRegularExpression::MultilineOption);
            for (auto match = line.globalMatch(QString::fromLatin1(dump.readAllStandardOutput())); match.hasNext();) {
                const QRegularExpressionMatch found = match.next();
                values[found.captured(1)] = found.captured(2);
            }
            read.append({values.value(QStringLiteral("0020,000d")), values.value(QStringLiteral("0010,0020"))});
        }
        return read;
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

// --- A SOP Instance UID carries one picture, whatever the workflow does between runs -----------------------

enum class Picture {
    Pattern,  // 80 x 120, no two pixels alike along a row or a column: a turn changes its bytes
    Plain,    // 80 x 120 white: a turn keeps its bytes, only its rows and columns change
};

enum class Again {
    Touch,    // held at the end of a run; its job file is touched
    Restart,  // held at the end of a run; the service starts again with the run's configuration
    Resume,   // suspended by the action "Susp" at its second call; resumed at the first `Susp' node
};

struct PictureCase {
    const char* name;
    Picture picture;
    const char* workflows[3];  // the workflow of each run; null: the one before
    int runs;
    const char* probes[3];     // what the command of "Probe" prints at each run, which `If' nodes test
    Again again;
    bool modesSwapped;         // from the second run on, "Mono" stores RGB and "Colour" MONOCHROME8
    int sent;                  // instances of each page received in all
    int instances;             // SOP Instance UIDs of each page: one for each picture at each Store
    int series;                // one for each Store the job performed
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

const char* const turnIfProbed = R"x(<Perform action="Probe"/><If field="TAG_VALUE(0008,1030)" value="turn">)x"
                                 R"x(<Statements><Perform action="Turn"/></Statements></If><Perform action="Colour"/>)x";
const char* const storeIfProbed = R"x(<Perform action="Probe"/><If field="TAG_VALUE(0008,1030)" value="turn">)x"
                                  R"x(<Statements><Perform action="Turn"/><Perform action="Colour"/></Statements></If>)x"
                                  R"x(<Perform action="Colour"/>)x";
const char* const switchOnClient = R"(<Switch field="CLIENT_HOST_NAME"><Case value="client"><Perform action="Colour"/>)"
                                   R"(</Case><Default><Perform action="Turn"/><Perform action="Colour"/></Default></Switch>)";
const char* const switchEdited = R"(<Switch field="CLIENT_HOST_NAME"><Case value="elsewhere"><Perform action="Colour"/>)"
                                 R"(</Case><Default><Perform action="Turn"/><Perform action="Colour"/></Default></Switch>)";
const char* const storeTwiceSuspended = R"(<Perform action="Susp"/><Perform action="Colour"/><Perform action="Turn"/>)"
                                        R"(<Perform action="Susp"/><Perform action="Colour"/>)";

class StorePicturesTest : public StoreUidsTest, public ::testing::WithParamInterface<PictureCase> {
protected:
    void SetUp() override
    {
        StoreUidsTest::SetUp();
        probe = tmp.path() + QStringLiteral("/probe");
        script = tmp.path() + QStringLiteral("/probe.sh");
        ASSERT_TRUE(writeFile(script, "#!/bin/sh\ncat '" + QFile::encodeName(probe) + "'\n"));
        ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);
    }

    // The job's two pages as the case draws them, written over the fixture's before the job is read.
    bool drawPages(Picture picture) const
    {
        for (int number = 1; number <= 2; ++number) {
            QImage image(80, 120, QImage::Format_RGB32);
            image.fill(Qt::white);
            for (int y = 0; picture == Picture::Pattern && y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x)
                    image.setPixel(x, y, qRgb(x * 3, y * 2, (x + y + 40 * number) % 256));
            }
            if (!image.save(page(number)))
                return false;
        }
        return true;
    }

    // (Re)starts the service with the workflow; a node after it holds the job at the end of each run but the
    // last, unless the case suspends it.
    bool startPictures(const QString& workflow, bool swapped, const PictureCase& c)
    {
        app.reset();
        if (!construct())
            return false;
        app->actions()[QStringLiteral("Susp")] = std::make_unique<TestAction>([this](Job& job) {
            if (++suspCalls == 2)
                job.setSuspended(true);
            return true;
        });
        const QByteArray actions = monoArchive.storeAction("Mono", swapped ? "RGB" : "MONOCHROME8")
            + colourArchive.storeAction("Colour", swapped ? "MONOCHROME8" : "RGB")
            + "<Rotate name=\"Turn\"><Angle>90</Angle></Rotate><Run name=\"Probe\"><Command>" + QFile::encodeName(script)
            + "</Command><Timeout>10000</Timeout><Output tag=\"(0008,1030)\" type=\"Global\"/></Run>";
        // Verbose enough for the lines of a Store inside a branch.
        if (!configure(QStringLiteral("<General><Verbosity>10</Verbosity></General>"),
                       QString::fromLatin1("<ActionsList>" + actions + "</ActionsList>"),
                       QStringLiteral("<Workflow>%1</Workflow>").arg(workflow)))
            return false;
        if (c.again != Again::Resume)
            app->workflow()->append(std::make_unique<TestNode>([this, &c](Job& job, const ActionMap&) {
                if (++runsEnded < c.runs)
                    job.setHeld(true);
            }));
        return true;
    }

    QString probe;
    QString script;
    int suspCalls = 0;
    int runsEnded = 0;
};

TEST_P(StorePicturesTest, NoInstanceUidCarriesTwoPictures)
{
    const PictureCase& c = GetParam();
    ASSERT_TRUE(drawPages(c.picture));
    QString workflow;
    for (int run = 0; run < c.runs; ++run) {
        ASSERT_TRUE(writeFile(probe, QByteArray(c.probes[run]) + '\n'));
        const bool restart = run == 0 || c.again == Again::Restart;
        if (c.workflows[run] != nullptr)
            workflow = QString::fromLatin1(c.workflows[run]);
        if (restart) {
            ASSERT_TRUE(startPictures(workflow, c.modesSwapped && run > 0, c));
        }
        if (run > 0 && c.again == Again::Touch) {
            ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
        }
        if (run > 0 && c.again == Again::Resume) {
            ASSERT_EQ(app->suspendedJobs().size(), 1u);
            app->resumeJob();
        } else {
            app->processFile(QFileInfo(jobFile));
        }
    }

    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(errors(), QStringList());
    const QList<Instance> instances = received();
    EXPECT_EQ(instances.size(), 2 * c.sent);
    QMap<QString, QSet<QByteArray>> pictures;
    QSet<QString> series;
    for (const Instance& instance : instances) {
        pictures[instance.sopInstance].insert(instance.picture);
        series.insert(instance.series);
    }
    for (auto it = pictures.cbegin(); it != pictures.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << "pictures under " << it.key().toStdString();
    // The same picture sent again at the same Store keeps its UID.
    EXPECT_EQ(pictures.size(), 2 * c.instances);
    EXPECT_EQ(series.size(), c.series);
    // Each picture after a Store's first one of a page is told.
    EXPECT_EQ(log.lines().filter(QStringLiteral("is not the picture sent before under the instance UIDs kept for it. "
                                                "It is sent under a new SOP Instance UID")).size(),
              2 * (c.instances - c.series));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorePicturesTest,
    ::testing::Values(
        // The retry turns the pages, the third run does not: the third sends the first run's instances again.
        PictureCase{"ifTakesAnotherBranchOnRetry", Picture::Pattern, {turnIfProbed}, 3, {"keep", "turn", "keep"},
                    Again::Touch, false, 3, 2, 1},
        // The same bytes in another shape are another picture.
        PictureCase{"ifTurnsAPlainPageOnRetry", Picture::Plain, {turnIfProbed}, 2, {"keep", "turn"}, Again::Touch,
                    false, 2, 2, 1},
        // The branch adds a Store before the one the first run performed: that one is now the second.
        PictureCase{"ifAddsAStoreOnRestart", Picture::Pattern, {storeIfProbed}, 2, {"keep", "turn"}, Again::Restart,
                    false, 3, 3, 2},
        PictureCase{"switchCaseEditedBeforeRestart", Picture::Pattern, {switchOnClient, switchEdited}, 2, {"", ""},
                    Again::Restart, false, 2, 2, 1},
        // Resumed at the first `Susp': the first `Colour' runs again with the turned pages.
        PictureCase{"storePerformedTwiceResumed", Picture::Pattern, {storeTwiceSuspended}, 2, {"", ""},
                    Again::Resume, false, 3, 3, 2},
        PictureCase{"colourModesSwappedBeforeRestart", Picture::Pattern,
                    {R"(<Perform action="Mono"/><Perform action="Colour"/>)"}, 2, {"", ""}, Again::Restart, true, 4, 4,
                    2}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// --- ... and one instance: what it says besides its picture counts as well -------------------------------

struct TextCase {
    const char* name;
    const char* outputs[2];  // the Study Description that the command of "Probe" gives at the first run and the retry
    int instances;           // SOP Instance UIDs of each page
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StoreTextsTest : public StoreUidsTest, public ::testing::WithParamInterface<TextCase> {};

// A Store, then a `Run' that fails once and holds the job, whose job file is touched to retry it. The retry's
// Store sends each page under its first UID only where the instance says all it said then; a page whose text
// changed goes out under a new UID, so that an archive that keeps the first copy of a UID keeps no stale text.
TEST_P(StoreTextsTest, InstanceThatSaysOtherwiseGoesOutUnderANewUid)
{
    const TextCase& c = GetParam();
    const QString probe = tmp.path() + QStringLiteral("/probe");
    const QString probeScript = tmp.path() + QStringLiteral("/probe.sh");
    const QString failOnce = tmp.path() + QStringLiteral("/fail-once.sh");
    const QByteArray marker = QFile::encodeName(tmp.path() + QStringLiteral("/failed"));
    ASSERT_TRUE(writeFile(probeScript, "#!/bin/sh\ncat '" + QFile::encodeName(probe) + "'\n"));
    ASSERT_TRUE(writeFile(failOnce, "#!/bin/sh\n[ -e '" + marker + "' ] && exit 0\n: > '" + marker + "'\nexit 1\n"));
    for (const QString& script : {probeScript, failOnce})
        ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);
    ASSERT_TRUE(construct());
    // Verbose enough for the lines of a Store.
    ASSERT_TRUE(configure(QStringLiteral("<General><Verbosity>10</Verbosity></General>"),
                          QString::fromLatin1("<ActionsList>" + colourArchive.storeAction("Colour", "RGB")
                                              + "<Run name=\"Probe\"><Command>" + QFile::encodeName(probeScript)
                                              + "</Command><Timeout>10000</Timeout><Output tag=\"(0008,1030)\" "
                                                "type=\"Global\"/></Run><Run name=\"Fail\"><Command>"
                                              + QFile::encodeName(failOnce)
                                              + "</Command><Timeout>10000</Timeout></Run></ActionsList>"),
                          QStringLiteral(R"(<Workflow><Perform action="Probe"/><Perform action="Colour"/>)"
                                         R"(<Perform action="Fail"/></Workflow>)")));
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(writeFile(probe, QByteArray(c.outputs[run]) + '\n'));
        if (run > 0) {
            ASSERT_TRUE(QFile::exists(jobFile));
            ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
        }
        app->processFile(QFileInfo(jobFile));
    }

    EXPECT_FALSE(QFile::exists(jobFile));
    const QList<Instance> instances = received();
    ASSERT_EQ(instances.size(), 4);
    // Each run's two pages with its text.
    QMap<QString, int> sentTexts;
    QMap<QString, int> expectedTexts;
    QMap<QString, QSet<QString>> texts;
    for (const Instance& instance : instances) {
        texts[instance.sopInstance].insert(instance.studyDescription);
        ++sentTexts[instance.studyDescription];
    }
    for (const char* output : c.outputs)
        expectedTexts[QString::fromLatin1(output)] += 2;
    EXPECT_EQ(sentTexts, expectedTexts);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << "texts under " << it.key().toStdString();
    EXPECT_EQ(texts.size(), 2 * c.instances);
    EXPECT_EQ(log.lines().filter(QStringLiteral("is not the picture sent before under the instance UIDs kept for it. "
                                                "It is sent under a new SOP Instance UID")).size(),
              2 * (c.instances - 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTextsTest,
                         ::testing::Values(TextCase{"outputChangedBeforeTheRetry", {"ACC1", "ACC2"}, 2},
                                           TextCase{"nothingChanged", {"ACC1", "ACC1"}, 1}),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// UIDs kept by a build before digests tell no picture: the pages go out under new SOP Instance UIDs, in the
// study and the series kept.
TEST_F(StoreUidsTest, UidsKeptWithoutDigestAreNotSentAgain)
{
    QString state;
    const auto holdFirstRun = [this, &state] {
        app->workflow()->append(std::make_unique<TestNode>([&state](Job& job, const ActionMap&) {
            if (!state.isEmpty())
                return;
            state = PrivateState::rootPath() + QLatin1Char('/') + job.files().stateDirectory();
            job.setHeld(true);
        }));
    };
    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Colour"/>)")));
    holdFirstRun();
    app->processFile(QFileInfo(jobFile));
    ASSERT_FALSE(state.isEmpty());
    // Written over as that build wrote them: the study's, the series' and the SOP Instance UID, a line each.
    const QFileInfoList kept = QDir(state).entryInfoList({QStringLiteral("*.uids")}, QDir::Files);
    ASSERT_EQ(kept.size(), 2);
    for (const QFileInfo& file : kept) {
        QFile uids(file.filePath());
        ASSERT_TRUE(uids.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = uids.readAll().split('\n');
        uids.close();
        ASSERT_GE(lines.size(), 3);
        // The first picture's line: the first after the two UIDs that starts with a digit.
        const auto picture = std::find_if(lines.cbegin() + 2, lines.cend(),
                                          [](const QByteArray& line) { return !line.isEmpty() && std::isdigit(uchar(line.at(0))); });
        ASSERT_NE(picture, lines.cend());
        ASSERT_TRUE(writeFile(file.filePath(), lines.at(0) + '\n' + lines.at(1) + '\n' + picture->split(' ').at(0) + '\n'));
    }

    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Colour"/>)")));
    holdFirstRun();
    app->processFile(QFileInfo(jobFile));
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(errors(), QStringList());
    QSet<QString> sopInstances;
    QSet<QString> series;
    for (const Instance& instance : received()) {
        sopInstances.insert(instance.sopInstance);
        series.insert(instance.series);
    }
    EXPECT_EQ(received().size(), 4);
    EXPECT_EQ(sopInstances.size(), 4);
    EXPECT_EQ(series.size(), 1);
}

// --- A study holds one patient ------------------------------------------------------------------------------

struct PatientCase {
    const char* name;
    // The Patient ID, Patient's Name and Accession Number that the configuration sets at the first run and at the
    // retry.
    const char* patientIds[2];
    const char* names[2];
    const char* accessionNumbers[2];
    int studies;          // in the archive after the retry, each of one patient
    const char* changed;  // the attribute that the WARNING of each page names, when the retry is in a study of its own
};

void PrintTo(const PatientCase& c, std::ostream* os) { *os << c.name; }

class StorePatientTest : public StoreUidsTest, public ::testing::WithParamInterface<PatientCase> {};

// A job stored, then held by a later action; its patient or study corrected in the configuration, and the
// service started again. The retry of another patient or study goes out in a study of its own, with a WARNING
// naming what changed; a name corrected for the same patient stays in the study.
TEST_P(StorePatientTest, AStudyHoldsOnePatient)
{
    const PatientCase& c = GetParam();
    for (int run = 0; run < 2; ++run) {
        app.reset();
        ASSERT_TRUE(construct());
        ASSERT_TRUE(configure(
            QStringLiteral("<General/>"),
            QStringLiteral("<ActionsList><SetTag name=\"Id\" tag=\"(0010,0020)\">%1</SetTag>"
                           "<SetTag name=\"Name\" tag=\"(0010,0010)\">%2</SetTag>"
                           "<SetTag name=\"Accession\" tag=\"(0008,0050)\">%3</SetTag>%4</ActionsList>")
                .arg(QLatin1String(c.patientIds[run]), QLatin1String(c.names[run]), QLatin1String(c.accessionNumbers[run]),
                     QString::fromLatin1(colourArchive.storeAction("Colour", "RGB"))),
            QStringLiteral(R"(<Workflow><Perform action="Id"/><Perform action="Name"/><Perform action="Accession"/>)"
                           R"(<Perform action="Colour"/></Workflow>)")));
        if (run == 0)
            app->workflow()->append(std::make_unique<TestNode>([](Job& job, const ActionMap&) { job.setHeld(true); }));
        app->processFile(QFileInfo(jobFile));
    }

    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(errors(), QStringList());
    const QList<QPair<QString, QString>> read = colourArchive.studiesAndPatients();
    ASSERT_EQ(read.size(), 4);
    QMap<QString, QSet<QString>> patients;
    for (const auto& [study, patient] : read) {
        EXPECT_FALSE(study.isEmpty());
        patients[study].insert(patient);
    }
    EXPECT_EQ(patients.size(), c.studies);
    for (auto it = patients.cbegin(); it != patients.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << "patients in study " << it.key().toStdString();
    const QStringList told = log.lines().filter(QStringLiteral("names another patient or study than its kept instance UIDs"));
    if (c.changed == nullptr) {
        EXPECT_EQ(told, QStringList());
        return;
    }
    const bool byId = QByteArray(c.changed) == "PatientID";
    const QString change = QStringLiteral("were made for: `%1' was `%2' and is `%3'. It is sent in study: `")
                               .arg(QLatin1String(c.changed), QLatin1String((byId ? c.patientIds : c.accessionNumbers)[0]),
                                    QLatin1String((byId ? c.patientIds : c.accessionNumbers)[1]));
    ASSERT_EQ(told.size(), 2);
    for (const QString& line : told) {
        EXPECT_TRUE(line.startsWith(QLatin1String("[WARNING"))) << line.toStdString();
        EXPECT_TRUE(line.contains(change)) << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorePatientTest,
    ::testing::Values(PatientCase{"patientCorrected", {"WRONG-123", "RIGHT-456"}, {"Wrong^Patient", "Right^Patient"},
                                  {"ACC-1", "ACC-1"}, 2, "PatientID"},
                      PatientCase{"accessionCorrected", {"SAME-789", "SAME-789"}, {"Same^Patient", "Same^Patient"},
                                  {"ACC-1", "ACC-2"}, 2, "AccessionNumber"},
                      PatientCase{"nameCorrected", {"SAME-789", "SAME-789"}, {"Mistyped^Nmae", "Mistyped^Name"},
                                  {"ACC-1", "ACC-1"}, 1, nullptr}),
    [](const ::testing::TestParamInfo<PatientCase>& info) { return std::string(info.param.name); });

// --- A job's state holds only its own ----------------------------------------------------------------------

// Another job's state under the job's key, as a kill left it where the spare directory held an ended job's
// files (a power failure on a file system without a journal): the job is held with an ERROR naming the record,
// and nothing of the other job (its copies of the pages, its UIDs) goes out, though the job names the same pages.
TEST_F(StoreUidsTest, AnotherJobsStateUnderTheKeyHoldsTheJob)
{
    QString state;
    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Colour"/>)")));
    app->workflow()->append(std::make_unique<TestNode>([&state](Job& job, const ActionMap&) {
        state = PrivateState::rootPath() + QLatin1Char('/') + job.files().stateDirectory();
        job.setHeld(true);
    }));
    app->processFile(QFileInfo(jobFile));
    ASSERT_FALSE(state.isEmpty());
    ASSERT_EQ(received().size(), 2);

    // The driver's next job prints its pages under the same names.
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(page(1)) && red.save(page(2)));
    const QString next = writeJobFile(spool(), QStringLiteral("b"), QDate::currentDate(), QTime::currentTime(),
                                      {page(1), page(2)});
    Job parsed;
    ASSERT_TRUE(parsed.parse(QFileInfo(next)));
    const QString planted = QFileInfo(state).path() + QLatin1Char('/') + parsed.jobKey();
    ASSERT_TRUE(QDir().mkdir(planted));
    ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 0700), 0);
    for (const QFileInfo& file : QDir(state).entryInfoList(QDir::Files | QDir::Hidden))
        ASSERT_TRUE(QFile::copy(file.filePath(), planted + QLatin1Char('/') + file.fileName()));

    log.mark();
    app->processFile(QFileInfo(next));

    EXPECT_EQ(received().size(), 2);
    EXPECT_TRUE(QFile::exists(next));
    const QStringList held = log.newLines().filter(
        QStringLiteral("has the record of another job in its state: `%1/record'. Holding job.").arg(planted));
    ASSERT_EQ(held.size(), 1) << log.newLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(held.first().startsWith(QLatin1String("[ERROR"))) << held.first().toStdString();
}

// The record in the state as a build before records named keys wrote it: without its key line, its checksum
// made without it.
bool writeRecordOfTheBuildBefore(const QString& record)
{
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    if (lines.size() < 6 || !lines.at(0).startsWith("orvello job record ") || !lines.at(2).startsWith("key "))
        return false;
    lines.removeAt(2);
    // That build kept no note of the pages a job had looked at.
    lines.removeIf([](const QByteArray& line) { return line.startsWith("looked "); });
    lines[0] = "orvello job record 3";
    // The head's naming lines, the two words, the body, the checksum line and the empty end.
    const QByteArray naming = lines.at(0) + '\n' + lines.at(1) + '\n';
    QByteArray body;
    for (qsizetype i = 4; i < lines.size() - 2; ++i)
        body += lines.at(i) + '\n';
    lines[lines.size() - 2] = "sum " + QCryptographicHash::hash(naming + body, QCryptographicHash::Sha256).toHex().left(32);
    return QFile::remove(record) && writeFile(record, lines.join('\n'));
}

qint64 bornNs(const QString& path)
{
    struct statx status {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_BTIME, &status) != 0
        || (status.stx_mask & STATX_BTIME) == 0)
        return 0;
    return qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
}

struct EarlierRecordCase {
    const char* name;
    bool anotherJob;  // the record is of an ended job of the same job-file name, brought under the job's key
};

void PrintTo(const EarlierRecordCase& c, std::ostream* os) { *os << c.name; }

class EarlierRecordTest : public StoreUidsTest, public ::testing::WithParamInterface<EarlierRecordCase> {};

// A record of a build before records named keys names its job file by name alone. The job's own, written after
// its job file was made, is taken: the retry sends the same instances again. Another job's of the same job-file
// name, left under the job's key as a directory renamed there (the spare directory of that build), holds the job
// with an ERROR naming the record, and nothing of the other job goes out.
TEST_P(EarlierRecordTest, IsTakenOnlyForTheJobFileOfTheKey)
{
    const EarlierRecordCase& c = GetParam();
    if (bornNs(jobFile) == 0)
        GTEST_SKIP() << "the file system tells no birth times";
    QString state;
    ASSERT_TRUE(startService(QStringLiteral(R"(<Perform action="Colour"/>)")));
    app->workflow()->append(std::make_unique<TestNode>([&state](Job& job, const ActionMap&) {
        if (!state.isEmpty())
            return;
        state = PrivateState::rootPath() + QLatin1Char('/') + job.files().stateDirectory();
        job.setHeld(true);
    }));
    app->processFile(QFileInfo(jobFile));
    ASSERT_FALSE(state.isEmpty());
    ASSERT_EQ(received().size(), 2);
    const QString record = state + QStringLiteral("/record");
    ASSERT_TRUE(writeRecordOfTheBuildBefore(record));

    QString next = jobFile;
    if (c.anotherJob) {
        // The driver's next job, under the same job-file name and page names, made after the record; the ended
        // job's state is brought under its key.
        ASSERT_TRUE(QFile::remove(jobFile));
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        ASSERT_TRUE(red.save(page(1)) && red.save(page(2)));
        for (int attempt = 0; attempt < 100 && bornNs(next) <= bornNs(record); ++attempt) {
            QFile::remove(next);
            next = writeJobFile(spool(), QFileInfo(jobFile).completeBaseName(), QDate::currentDate(),
                                QTime::currentTime(), {page(1), page(2)});
        }
        ASSERT_EQ(next, jobFile);
        ASSERT_GT(bornNs(next), bornNs(record));
        Job parsed;
        ASSERT_TRUE(parsed.parse(QFileInfo(next)));
        ASSERT_EQ(::rename(QFile::encodeName(state).constData(),
                           QFile::encodeName(QFileInfo(state).path() + QLatin1Char('/') + parsed.jobKey()).constData()),
                  0);
        state = QFileInfo(state).path() + QLatin1Char('/') + parsed.jobKey();
    } else {
        ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
    }

    log.mark();
    app->processFile(QFileInfo(next));

    const QStringList held = log.newLines().filter(
        QStringLiteral("Job file: `%1' has the record of another job in its state: `%2/record'. Holding job.")
            .arg(next, state));
    if (c.anotherJob) {
        EXPECT_EQ(received().size(), 2);
        EXPECT_TRUE(QFile::exists(next));
        ASSERT_EQ(held.size(), 1) << log.newLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(held.first().startsWith(QLatin1String("[ERROR"))) << held.first().toStdString();
    } else {
        EXPECT_EQ(held, QStringList());
        EXPECT_FALSE(QFile::exists(next));
        EXPECT_EQ(errors(), QStringList());
        QSet<QString> sopInstances;
        for (const Instance& instance : received())
            sopInstances.insert(instance.sopInstance);
        EXPECT_EQ(received().size(), 4);
        EXPECT_EQ(sopInstances.size(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlierRecordTest,
                         ::testing::Values(EarlierRecordCase{"theJobsOwn", false}, EarlierRecordCase{"anotherJobs", true}),
                         [](const ::testing::TestParamInfo<EarlierRecordCase>& info) {
                             return std::string(info.param.name);
                         });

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
