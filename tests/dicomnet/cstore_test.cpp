/*
 * Exercises the association handler's C-STORE path and checks its boolean result, the exact log
 * lines and what the peer actually received. One group runs the storescp tool as an archive and
 * reads back the file it wrote. The other drives a scripted SCP whose text script chooses the
 * response status or a protocol fault, then inspects the SCP's record of received messages. Each
 * test first connects with a presentation context for the class under test, then calls store with
 * an in-memory or file-loaded dataset.
 */
#include "dicomnettest.h"

#include <QDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

namespace {

// Kept as std::string because store takes the SOP class in that form. The same class is written
// into each built dataset, so the class and the data agree.
const std::string secondaryCapture = UID_SecondaryCaptureImageStorage;

// Pairs a dataset with its SOP instance UID. The dataset stays owned here and store receives only
// a raw pointer, so the Instance must outlive the call.
struct Instance {
    std::string uid;
    std::unique_ptr<DcmDataset> dataset;
};

// A small Secondary Capture instance built in memory (no transfer syntax of its own yet).
Instance secondaryCaptureInstance(const char* patientId = "PID-1")
{
    // Gives room for a UID of up to 64 characters plus its terminator. The generator fills this
    // buffer and returns it.
    char uid[100];
    // The returned pointer is copied into the uid string at once, before the buffer goes out of
    // scope. Each call yields a new UID, so two instances in one test differ.
    Instance instance{dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT), std::make_unique<DcmDataset>()};
    instance.dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    instance.dataset->putAndInsertString(DCM_SOPInstanceUID, instance.uid.c_str());
    instance.dataset->putAndInsertString(DCM_PatientID, patientId);
    instance.dataset->putAndInsertString(DCM_Modality, "OT");
    return instance;
}

class StoreTest : public AssociationTest {
protected:
    // Sends under the fixed Secondary Capture class with the instance's own UID, which matches the
    // SOP Instance UID inside the dataset.
    bool store(Instance& instance) { return handler.store(secondaryCapture, instance.uid, instance.dataset.get()); }
};

// --- Against a real storage SCP -------------------------------------------------------------------------------

class StoreScpTest : public StoreTest {
protected:
    // Extra options go between -v and the output arguments. -od . makes storescp write into its
    // working directory, and the tests later look for the file in peer.directory().
    bool startArchive(const QStringList& options = {})
    {
        return peer.start(QStringLiteral("storescp"), QStringList{QStringLiteral("-v")} + options
                                                          + QStringList{QStringLiteral("-od"), QStringLiteral("."),
                                                                        QStringLiteral("{port}")});
    }

    DicomPeer peer;
};

TEST_F(StoreScpTest, StoredInstanceReachesTheArchive)
{
    // The peer's output is printed on failure, so an archive that failed to start can be
    // diagnosed.
    ASSERT_TRUE(startArchive()) << peer.output().toStdString();
    ASSERT_TRUE(connectTo(peer.port(), secondaryCapture));
    Instance instance = secondaryCaptureInstance("PID-42");
    EXPECT_TRUE(store(instance));
    // This is the full log of one successful store, with sub-steps indented by two and four spaces
    // under the C-STORE block.
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INFO       ] : C-STORE. ",
                                                 "[INFO       ] :   DIMSE messages exchange. ",
                                                 "[INFO       ] :     Sending request. ",
                                                 "[INFO       ] :     Receiving response. ",
                                                 "[SUCCESS    ] :   DIMSE message exchange finished. ",
                                                 "[SUCCESS    ] :   Response status: OK. ",
                                                 "[SUCCESS    ] : C-STORE finished. "}));
    // The association is released before the archived file is opened.
    scu.release();

    DcmFileFormat stored;
    // The archived file is expected under the name SC. followed by the SOP instance UID.
    const QString path = QDir(peer.directory()).filePath(QStringLiteral("SC.") + QString::fromStdString(instance.uid));
    ASSERT_TRUE(stored.loadFile(QFile::encodeName(path).constData()).good()) << peer.output().toStdString();
    OFString patientId;
    // The Patient ID survives the round trip, which shows the archived file holds this dataset.
    stored.getDataset()->findAndGetOFString(DCM_PatientID, patientId);
    EXPECT_EQ(std::string(patientId.c_str()), "PID-42");
}

// A dataset read from a file carries its transfer syntax and goes out in the context accepted for its class.
TEST_F(StoreScpTest, DatasetReadFromFileIsStored)
{
    ASSERT_TRUE(startArchive()) << peer.output().toStdString();
    Instance built = secondaryCaptureInstance();
    // Writing and reloading gives the dataset an original transfer syntax, which an in-memory
    // dataset lacks; NoAcceptedContextSendsNothing logs that case as Unknown Transfer Syntax.
    const QString path = QDir(peer.directory()).filePath(QStringLiteral("source.dcm"));
    ASSERT_TRUE(writeDataset(*built.dataset, path));
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(QFile::encodeName(path).constData()).good());
    ASSERT_NE(file.getDataset()->getOriginalXfer(), EXS_Unknown);

    ASSERT_TRUE(connectTo(peer.port(), secondaryCapture));
    // The file's dataset is sent, not built.dataset. Only the final line is checked, since the
    // rest matches the first test.
    EXPECT_TRUE(handler.store(secondaryCapture, built.uid, file.getDataset()));
    EXPECT_EQ(lastLines(1), std::vector<std::string>{"[SUCCESS    ] : C-STORE finished. "});
}

// The archive cannot write the file and refuses the instance with 0xA700.
TEST_F(StoreScpTest, ArchiveOutOfResourcesFailsTheStore)
{
    ASSERT_TRUE(startArchive({QStringLiteral("-fe"), QStringLiteral("/nodir/x")})) << peer.output().toStdString();
    ASSERT_TRUE(connectTo(peer.port(), secondaryCapture));
    Instance instance = secondaryCaptureInstance();
    EXPECT_FALSE(store(instance));
    // The exchange itself succeeds and only the status fails. That failure is logged as C_STORE
    // failed, which differs from the C-STORE failed line used when the exchange breaks.
    EXPECT_EQ(lastLines(3), (std::vector<std::string>{"[SUCCESS    ] :   DIMSE message exchange finished. ",
                                                      "[ERROR      ] :   Response status: `Refused: Out of Resources'. ",
                                                      "[ERROR      ] : C_STORE failed. "}));
}

TEST_F(StoreScpTest, ArchiveAbortingAfterTheRequestFailsTheStore)
{
    // The expected outcome is a failed receive of the response rather than a status error.
    ASSERT_TRUE(startArchive({QStringLiteral("--abort-after")})) << peer.output().toStdString();
    ASSERT_TRUE(connectTo(peer.port(), secondaryCapture));
    Instance instance = secondaryCaptureInstance();
    EXPECT_FALSE(store(instance));
    EXPECT_EQ(lastLines(3), exchangeFailureLines("Receiving response failed.", "C-STORE failed."));
}

// --- Against the scripted SCP ---------------------------------------------------------------------------------

class ScriptedStoreTest : public StoreTest {
protected:
    // Starts the SCP with the script and connects in non-blocking mode with a DIMSE timeout of 2 s, so that a
    // response that never comes ends the exchange.
    void startAndConnect(const QString& script)
    {
        ASSERT_TRUE(scp.start(script)) << scp.output().toStdString();
        ASSERT_TRUE(connectTo(scp.port(), secondaryCapture, 1, 2));
    }

    ScriptedScp scp;
};

struct StatusCase {
    const char* name;
    unsigned status;
    bool stored;
    std::vector<std::string> lastLines;   // from the status line to the end of the C-STORE block
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StoreStatusTest : public ScriptedStoreTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StoreStatusTest, StatusDecidesTheResult)
{
    const StatusCase& c = GetParam();
    // The status is written as four zero-padded hex digits, e.g. 0xb000 gives respond b000 and
    // 0x0001 gives respond 0001.
    startAndConnect(QStringLiteral("receive\nrespond %1\n").arg(c.status, 4, 16, QLatin1Char('0')));
    Instance instance = secondaryCaptureInstance();
    EXPECT_EQ(store(instance), c.stored);
    // Only the tail the case lists is compared, since everything before the status line is the
    // same for every case.
    EXPECT_EQ(lastLines(c.lastLines.size()), c.lastLines);
}

const std::string finished = "[SUCCESS    ] : C-STORE finished. ";
const std::string statusFailed = "[ERROR      ] : C_STORE failed. ";
const std::string exchangeFinished = "[SUCCESS    ] :   DIMSE message exchange finished. ";

// Both ends of the A9xx and Cxxx ranges map to the same message. B000, B006 and B007 log a named
// warning but count as stored. B001 and 0001 also succeed, with no status line, so the block ends
// on the exchange-finished line. All other codes fail as unknown and are printed in hex without
// leading zeros, e.g. 0x0110 as 110.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StoreStatusTest,
    ::testing::Values(
        StatusCase{"Success", 0x0000, true, {"[SUCCESS    ] :   Response status: OK. ", finished}},
        StatusCase{"DataSetDoesNotMatchA900", 0xa900, false,
                   {"[ERROR      ] :   Response status: `Error: Data Set does not match SOP Class'. ", statusFailed}},
        StatusCase{"DataSetDoesNotMatchA9FF", 0xa9ff, false,
                   {"[ERROR      ] :   Response status: `Error: Data Set does not match SOP Class'. ", statusFailed}},
        StatusCase{"OutOfResourcesA7FF", 0xa7ff, false,
                   {"[ERROR      ] :   Response status: `Refused: Out of Resources'. ", statusFailed}},
        StatusCase{"SopClassNotSupportedA801", 0xa801, false,
                   {"[ERROR      ] :   Response status: `Refused: SOP Class not supported'. ", statusFailed}},
        StatusCase{"CannotUnderstandC000", 0xc000, false,
                   {"[ERROR      ] :   Response status: `Error: Cannot understand'. ", statusFailed}},
        StatusCase{"CannotUnderstandCFFF", 0xcfff, false,
                   {"[ERROR      ] :   Response status: `Error: Cannot understand'. ", statusFailed}},
        StatusCase{"CoercionB000", 0xb000, true,
                   {"[WARNING    ] :   Response status: `Coercion of Data Elements'. ", finished}},
        StatusCase{"DataSetDoesNotMatchWarningB007", 0xb007, true,
                   {"[WARNING    ] :   Response status: `Data Set does not match SOP Class'. ", finished}},
        StatusCase{"ElementsDiscardedB006", 0xb006, true,
                   {"[WARNING    ] :   Response status: `Elements Discarded'. ", finished}},
        StatusCase{"OtherWarningB001", 0xb001, true, {exchangeFinished, finished}},
        StatusCase{"Warning0001", 0x0001, true, {exchangeFinished, finished}},
        StatusCase{"CancelFE00", 0xfe00, false, {"[ERROR      ] :   Unknwon status received: `fe00'. ", statusFailed}},
        StatusCase{"ProcessingFailure0110", 0x0110, false,
                   {"[ERROR      ] :   Unknwon status received: `110'. ", statusFailed}},
        StatusCase{"NotAuthorized0124", 0x0124, false,
                   {"[ERROR      ] :   Unknwon status received: `124'. ", statusFailed}},
        StatusCase{"OtherRefusalA600", 0xa600, false,
                   {"[ERROR      ] :   Unknwon status received: `a600'. ", statusFailed}}),
    CaseName());

// Each case's script breaks the exchange, and its reason names the step that failed.
class StoreProtocolFailureTest : public ScriptedStoreTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(StoreProtocolFailureTest, ExchangeFails)
{
    const ProtocolCase& c = GetParam();
    startAndConnect(QString::fromLatin1(c.script));
    Instance instance = secondaryCaptureInstance();
    EXPECT_FALSE(store(instance));
    EXPECT_EQ(lastLines(3), exchangeFailureLines(c.reason, "C-STORE failed."));
}

// msgid=999 breaks the message ID match, and 8020 is the C-FIND-RSP command field. The silent peer
// runs into the 2 s DIMSE timeout set by startAndConnect.
INSTANTIATE_TEST_SUITE_P(
    Failures, StoreProtocolFailureTest,
    ::testing::Values(
        ProtocolCase{"WrongMessageId", "receive\nrespond 0000 msgid=999\n", "Unexpected response message ID."},
        ProtocolCase{"FindResponse", "receive\nrespond 0000 command=8020\n", "Unexpected response command field."},
        // The composite handler answers no requests of the peer.
        ProtocolCase{"EventReportRequest", "receive\nevent 1\n", "Unexpected response command field."},
        ProtocolCase{"PeerAborts", "receive\nabort\n", "Receiving response failed."},
        ProtocolCase{"SilentPeerTimesOut", "receive\nsilent\n", "Receiving response failed."}),
    CaseName());

// Two stores on one association take consecutive message IDs of the association; the request carries the
// instance UID and the priority LOW.
TEST_F(ScriptedStoreTest, ConsecutiveStoresTakeConsecutiveMessageIds)
{
    // The second response is the B000 warning status, which still counts as stored.
    startAndConnect(QStringLiteral("receive\nrespond 0000\nreceive\nrespond b000\n"));
    Instance first = secondaryCaptureInstance();
    Instance second = secondaryCaptureInstance();
    EXPECT_TRUE(store(first));
    EXPECT_TRUE(store(second));
    scu.release();

    // Waits until the SCP has recorded the release, so the record holds every message before it is
    // inspected.
    ASSERT_TRUE(eventuallyContains([this] { return scp.record(); }, QStringLiteral("RELEASE")));
    EXPECT_EQ(scp.messageIds(), (QList<int>{1, 2}));
    const QString record = scp.record();
    // (0000,1000) is the Affected SOP Instance UID. Finding the second instance's UID ties the
    // last request to its own dataset.
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,1000) UI [%1]").arg(QString::fromStdString(second.uid))))
        << record.toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,0700) US 2 "))) << record.toStdString();   // priority LOW
}

TEST_F(ScriptedStoreTest, NoAcceptedContextSendsNothing)
{
    // An empty script is enough here.
    ASSERT_TRUE(scp.start(QString())) << scp.output().toStdString();
    // Only a print management class is proposed, so no context exists for Secondary Capture and
    // store fails before any exchange. The log shows the Secondary Capture class UID and the
    // unknown transfer syntax of the in-memory dataset.
    ASSERT_TRUE(connectTo(scp.port(), UID_BasicGrayscalePrintManagementMetaSOPClass));
    Instance instance = secondaryCaptureInstance();
    EXPECT_FALSE(store(instance));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[INFO       ] : C-STORE. ",
                           "[ERROR      ] :   No accepted Presentation Context found for SOP Class: "
                           "`1.2.840.10008.5.1.4.1.1.7' and Transfer Syntax: `Unknown Transfer Syntax'. ",
                           "[ERROR      ] : C-STORE failed. "}));
}

// The toolkit refuses to send a C-STORE request without data set.
TEST_F(ScriptedStoreTest, EmptyDatasetIsNotSent)
{
    startAndConnect(QStringLiteral("receive\nrespond 0000\n"));
    DcmDataset empty;
    EXPECT_FALSE(handler.store(secondaryCapture, "1.2.3", &empty));
    EXPECT_EQ(lastLines(3), exchangeFailureLines("Sending request failed.", "C-STORE failed."));
    // The record has no REQUEST entry, so the failure happens before anything reaches the SCP.
    EXPECT_FALSE(scp.record().contains(QStringLiteral("REQUEST")));
}

// A UID that does not fit into a DICOM UID field is refused, never cut.
TEST_F(ScriptedStoreTest, OverlongUidIsRefused)
{
    startAndConnect(QStringLiteral("receive\nrespond 0000\n"));
    Instance instance = secondaryCaptureInstance();
    // "1.2." plus 61 ones makes 65 characters, one more than the 64 allowed.
    const std::string uid = "1.2." + std::string(61, '1');
    EXPECT_FALSE(handler.store(secondaryCapture, uid, instance.dataset.get()));
    // The whole log is checked, which shows the UID is refused before any exchange lines are
    // written.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[INFO       ] : C-STORE. ",
                           "[ERROR      ] :   UID: `" + uid + "' is longer than 64 characters. ",
                           "[ERROR      ] : C-STORE failed. "}));
}

} // namespace
