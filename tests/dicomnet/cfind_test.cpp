/*
 * Tests the C-FIND side of DimseCHandler in two ways: against wlmscpfs serving worklist files made
 * by dump2dcm, and against a ScriptedScp whose responses are given line by line as script text.
 * Each test builds a worklist identifier, calls handler.find with a FindAnswers, then checks
 * answers.count, the dataset kept in answers.first, and the log lines that lines() and lastLines()
 * return. The scripted tests also read back what the peer recorded, such as the cancel's command
 * field or the message IDs of successive requests, once that record is complete.
 */
#include "dicomnettest.h"

#include <QDir>
#include <QProcess>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <memory>

namespace {

// The Modality Worklist FIND class is both the abstract syntax proposed on connecting and the
// class each query is sent under, so a find with it needs a context accepted for it.
const std::string worklist = UID_FINDModalityWorklistInformationModel;

// The lookup's status is ignored, so a dataset without a Patient ID yields an empty string instead
// of failing the test here.
std::string patientIdOf(DcmDataset* dataset)
{
    OFString value;
    dataset->findAndGetOFString(DCM_PatientID, value);
    return value.c_str();
}

// A worklist identifier asking for names, IDs and the modality of the scheduled step.
std::unique_ptr<DcmDataset> worklistIdentifier(const char* patientId = "")
{
    auto identifier = std::make_unique<DcmDataset>();
    identifier->insertEmptyElement(DCM_PatientName);
    // The default empty ID is a universal match, so both worklist entries answer; "NOBODY" matches
    // neither, and "PID2" matches one.
    identifier->putAndInsertString(DCM_PatientID, patientId);
    DcmItem* step = nullptr;
    // Creates the step sequence with its first item and hands that item back, so the Modality
    // return key sits inside the item and not at the top level.
    identifier->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step);
    step->insertEmptyElement(DCM_Modality);
    return identifier;
}

using Answers = DimseCHandler::FindAnswers;

// --- Against a real worklist SCP --------------------------------------------------------------------------------

// Two worklist entries of patients PID1 and PID2 under the called AE title WLAE.
class WorklistTest : public AssociationTest {
protected:
    void SetUp() override
    {
        const QDir root(peer.directory());
        // Writing the lockfile also puts in place WL/WLAE, the data directory for the called AE
        // title WLAE that the connection below uses.
        ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("WL/WLAE/lockfile")), QByteArray()));
        for (int n = 1; n <= 2; ++n) {
            // A text dump per entry in which only the numbered fields differ (accession, name, ID,
            // study UID, step ID and requested procedure ID). Entry 1 therefore carries PID1 and
            // entry 2 carries PID2.
            const QByteArray entry =
                "(0008,0005) CS [ISO_IR 100]\n(0008,0050) SH [ACC" + QByteArray::number(n)
                + "]\n(0010,0010) PN [DOE^JANE" + QByteArray::number(n) + "]\n(0010,0020) LO [PID"
                + QByteArray::number(n)
                + "]\n(0010,0030) DA [19700101]\n(0010,0040) CS [F]\n"
                  "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.1." + QByteArray::number(n) + "]\n"
                  "(0032,1032) PN [SMITH]\n(0032,1060) LO [EXAM]\n(0040,0100) SQ\n(fffe,e000) -\n"
                  "(0008,0060) CS [OT]\n(0040,0001) AE [ORVELLO]\n(0040,0002) DA [20240101]\n"
                  "(0040,0003) TM [080000]\n(0040,0006) PN [JOHNSON]\n(0040,0007) LO [EXAM]\n"
                  "(0040,0009) SH [SPS" + QByteArray::number(n) + "]\n(0040,0010) SH [STATION]\n"
                  "(0040,0011) SH [ROOM]\n(0040,0012) LO\n(0040,0400) LT\n(fffe,e00d) -\n(fffe,e0dd) -\n"
                  "(0040,1001) SH [RP" + QByteArray::number(n) + "]\n(0040,1003) SH [LOW]\n";
            const QString dump = root.filePath(QStringLiteral("entry%1.dump").arg(n));
            ASSERT_TRUE(writeFile(dump, entry));
            // Converts the dump into a .wl file in WL/WLAE; a nonzero exit code stops the setup
            // before the SCP starts.
            ASSERT_EQ(QProcess::execute(QStringLiteral("dump2dcm"),
                                        {QStringLiteral("-g"), QStringLiteral("+te"), dump,
                                         root.filePath(QStringLiteral("WL/WLAE/entry%1.wl").arg(n))}),
                      0);
        }
        ASSERT_TRUE(root.mkpath(QStringLiteral("REQ")));
        // The SCP's output is printed if it fails to start, since the test alone cannot show why.
        ASSERT_TRUE(peer.start(QStringLiteral("wlmscpfs"), {QStringLiteral("-v"), QStringLiteral("-dfp"),
                                                            QStringLiteral("WL"), QStringLiteral("-rfp"),
                                                            QStringLiteral("REQ"), QStringLiteral("{port}")}))
            << peer.output().toStdString();
        // Calls AE title WLAE so that the SCP looks up the entries written above, using the
        // default blocking mode 0 with no DIMSE timeout (-1).
        ASSERT_TRUE(connectTo(peer.port(), worklist, 0, -1, "WLAE"));
    }

    DicomPeer peer;
    Answers answers;
};

// Two matches are the several-matches case: the first is kept, the query cancelled after the second.
TEST_F(WorklistTest, FirstMatchIsKeptAndBothCounted)
{
    const auto identifier = worklistIdentifier();
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));

    // Which entry comes first is up to the SCP, so either patient's ID is accepted for the kept
    // match.
    ASSERT_EQ(answers.count, 2);
    ASSERT_TRUE(answers.first);
    const std::string id = patientIdOf(answers.first.get());
    EXPECT_TRUE(id == "PID1" || id == "PID2") << id;
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INFO       ] : C-FIND ",
                                                 "[INFO       ] :   DIMSE messages exchange. ",
                                                 "[INFO       ] :     Sending request. ",
                                                 "[INFO       ] :     Receiving response. ",
                                                 "[INFO       ] :     Receiving response dataset. ",
                                                 "[INFO       ] :     Receiving response. ",
                                                 "[INFO       ] :     Receiving response dataset. ",
                                                 "[INFO       ] :     Query cancelled after several matches: "
                                                 "`2' answers arrived. ",
                                                 "[SUCCESS    ] :   DIMSE message exchange finished. ",
                                                 "[SUCCESS    ] : C-FIND finished. "}));
}

TEST_F(WorklistTest, NoMatchLeavesTheAnswersAsTheyWere)
{
    // Seeds answers as if an earlier query had filled them. A find without matches must keep the
    // same dataset pointer and count 1, not reset them.
    answers.first = std::make_unique<DcmDataset>();
    answers.count = 1;
    DcmDataset* earlier = answers.first.get();
    const auto identifier = worklistIdentifier("NOBODY");
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));
    EXPECT_EQ(answers.first.get(), earlier);
    EXPECT_EQ(answers.count, 1);
    EXPECT_EQ(lastLines(3), (std::vector<std::string>{"[INFO       ] :     All identifier received. ",
                                                      "[SUCCESS    ] :   DIMSE message exchange finished. ",
                                                      "[SUCCESS    ] : C-FIND finished. "}));
}

// A return key the worklist does not support makes every match pending with 0xFF01.
TEST_F(WorklistTest, UnsupportedKeyIsWarnedAboutPerMatch)
{
    const auto identifier = worklistIdentifier("PID2");
    // A private tag as an extra return key is the unsupported key. Only PID2 matches, so exactly
    // one warning line is expected.
    identifier->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "PRIVATE");
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));
    ASSERT_EQ(answers.count, 1);
    EXPECT_EQ(patientIdOf(answers.first.get()), "PID2");
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "[WARNING    ] :     One or more Optional Keys were not supported for existence and/or "
                         "matching for this Identifier. "),
              1);
}

// --- Against the scripted SCP -----------------------------------------------------------------------------------

class ScriptedFindTest : public AssociationTest {
protected:
    // Writes a dataset with the patient ID into the SCP's directory as <name>.dcm.
    void writeMatch(const char* name)
    {
        // Only the Patient ID is set; that is all patientIdOf needs to tell the matches apart.
        DcmDataset match;
        match.putAndInsertString(DCM_PatientID, name);
        ASSERT_TRUE(writeDataset(match, QDir(scp.directory()).filePath(QString::fromLatin1(name) + ".dcm")));
    }

    // Starts the SCP and connects in the blocking mode given: blocking without timeout proves that a final
    // response ends the exchange at once, since nothing more will come.
    void startAndConnect(const QString& script, int blockingMode = 0, int dimseTimeout = -1)
    {
        // A failed start prints the SCP's output, like the worklist fixture does.
        ASSERT_TRUE(scp.start(script)) << scp.output().toStdString();
        ASSERT_TRUE(connectTo(scp.port(), worklist, blockingMode, dimseTimeout));
    }

    ScriptedScp scp;
    Answers answers;
};

// The first identifier is kept; the second makes the query one of several matches and is cancelled. What the
// peer sends until it sees the cancel is counted, a pending response without identifier not.
TEST_F(ScriptedFindTest, FirstIdentifierIsKeptAndTheQueryCancelledAtTheSecond)
{
    writeMatch("A");
    writeMatch("B");
    writeMatch("C");
    // Trace: A counts 1, B counts 2 and sets off the cancel, the bare ff01 is not counted, and C
    // counts 3 because the peer sends it before reading the cancel. fe00 then ends the exchange,
    // and the last receive takes in the cancel request.
    startAndConnect(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond ff01 dataset=B.dcm\n"
                                   "respond ff01\nrespond ff00 dataset=C.dcm\nrespond fe00\nreceive\n"));
    const auto identifier = worklistIdentifier();
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));

    ASSERT_TRUE(answers.first);
    EXPECT_EQ(patientIdOf(answers.first.get()), "A");
    EXPECT_EQ(answers.count, 3);
    const std::vector<std::string> all = lines();
    const std::string optionalKeys = "[WARNING    ] :     One or more Optional Keys were not supported for existence "
                                     "and/or matching for this Identifier. ";
    EXPECT_EQ(std::count(all.begin(), all.end(), optionalKeys), 1);
    // Only two response lines are logged although three answers are counted, so responses after
    // the cancel are read without that line.
    EXPECT_EQ(std::count(all.begin(), all.end(), "[INFO       ] :     Receiving response. "), 2);
    EXPECT_EQ(lastLines(3), (std::vector<std::string>{
                                "[INFO       ] :     Query cancelled after several matches: `3' answers arrived. ",
                                "[SUCCESS    ] :   DIMSE message exchange finished. ",
                                "[SUCCESS    ] : C-FIND finished. "}));
    // 0fff is the C-CANCEL command field; the record is polled because the peer logs it after the
    // find has returned.
    EXPECT_TRUE(eventuallyContains([this] { return scp.record(); }, QStringLiteral("command=0fff")))
        << scp.record().toStdString();
}

TEST_F(ScriptedFindTest, PendingWithoutIdentifierIsWarnedAboutAndNotCounted)
{
    writeMatch("A");
    // A pending ff01 without a dataset comes before the real match; only A is counted, and the
    // success status still ends the find normally.
    startAndConnect(QStringLiteral("receive\nrespond ff01\nrespond ff00 dataset=A.dcm\nrespond 0000\n"));
    const auto identifier = worklistIdentifier();
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));
    EXPECT_EQ(answers.count, 1);
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "[WARNING    ] :     Recieved pending status without dataset. "), 1);
    EXPECT_EQ(all.back(), "[SUCCESS    ] : C-FIND finished. ");
}

// One final status to send after a single pending match: name labels the case, found is find's
// expected result, lastLines the expected end of the log.
struct FinalCase {
    const char* name;
    unsigned status;
    bool found;
    std::vector<std::string> lastLines;
};

// Lets gtest print a case by its name and not as raw bytes.
void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class FindFinalStatusTest : public ScriptedFindTest, public ::testing::WithParamInterface<FinalCase> {};

// After one pending match the final status decides; the match stays in the list either way.
TEST_P(FindFinalStatusTest, FinalStatusEndsTheExchange)
{
    const FinalCase& c = GetParam();
    writeMatch("A");
    // Formats the status as four hex digits, e.g. 0x0122 as "0122" and 0xa900 as "a900", the form
    // the script's respond line takes.
    startAndConnect(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond %1\n")
                        .arg(c.status, 4, 16, QLatin1Char('0')));
    const auto identifier = worklistIdentifier();
    EXPECT_EQ(handler.find(worklist, identifier.get(), answers), c.found);
    // The count is 1 in every case, since match A arrived before the final status, whatever that
    // status is.
    EXPECT_EQ(answers.count, 1) << scp.output().toStdString();
    EXPECT_EQ(lastLines(c.lastLines.size()), c.lastLines);
}

const std::string withErrors = "[ERROR      ] :   DIMSE message exchange finished with errors. ";
const std::string findFailed = "[ERROR      ] : C-FIND failed. ";

// Only 0x0000 makes find return true. 0xc123 is logged with the same text as 0xc000, and the
// unknown statuses are logged in hex without padding, so 0x0122 shows as `122'.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FindFinalStatusTest,
    ::testing::Values(
        FinalCase{"Success", 0x0000, true,
                  {"[INFO       ] :     All identifier received. ",
                   "[SUCCESS    ] :   DIMSE message exchange finished. ", "[SUCCESS    ] : C-FIND finished. "}},
        FinalCase{"IdentifierDoesNotMatchA900", 0xa900, false,
                  {"[ERROR      ] :     Received status: `Identifier does not match SOP Class'. ", withErrors,
                   findFailed}},
        FinalCase{"OutOfResourcesA700", 0xa700, false,
                  {"[ERROR      ] :     Received status: `Refused: Out of Resources'. ", withErrors, findFailed}},
        FinalCase{"UnableToProcessC000", 0xc000, false,
                  {"[ERROR      ] :     Received status: `Unable to process'. ", withErrors, findFailed}},
        FinalCase{"UnableToProcessC123", 0xc123, false,
                  {"[ERROR      ] :     Received status: `Unable to process'. ", withErrors, findFailed}},
        FinalCase{"CancelFE00", 0xfe00, false,
                  {"[WARNING    ] :     Unknwon status received: `fe00'. ", withErrors, findFailed}},
        FinalCase{"WarningB000", 0xb000, false,
                  {"[WARNING    ] :     Unknwon status received: `b000'. ", withErrors, findFailed}},
        FinalCase{"SopClassNotSupported0122", 0x0122, false,
                  {"[WARNING    ] :     Unknwon status received: `122'. ", withErrors, findFailed}}),
    CaseName());

class FindProtocolFailureTest : public ScriptedFindTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(FindProtocolFailureTest, ExchangeFails)
{
    const ProtocolCase& c = GetParam();
    // Uses the mode other than the default blocking one, with a DIMSE timeout of 2, so the silent
    // peer's case ends by timing out instead of waiting for ever.
    startAndConnect(QString::fromLatin1(c.script), 1, 2);
    const auto identifier = worklistIdentifier();
    EXPECT_FALSE(handler.find(worklist, identifier.get(), answers));
    EXPECT_EQ(lastLines(3), exchangeFailureLines(c.reason, "C-FIND failed."));
}

// Message ID 7 is not the ID of the request, which is the association's first (ID 1). 8001 is a
// C-STORE response, and an event report request is not a response at all. An abort and a silent
// peer both make receiving fail.
INSTANTIATE_TEST_SUITE_P(
    Failures, FindProtocolFailureTest,
    ::testing::Values(
        ProtocolCase{"WrongMessageId", "receive\nrespond ff00 msgid=7\n", "Unexpected response message ID."},
        ProtocolCase{"StoreResponse", "receive\nrespond 0000 command=8001\n", "Unexpected response command field."},
        ProtocolCase{"EventReportRequest", "receive\nevent 2\n", "Unexpected response command field."},
        ProtocolCase{"PeerAborts", "receive\nrespond ff00\nabort\n", "Receiving response failed."},
        ProtocolCase{"SilentPeerTimesOut", "receive\nrespond ff00\nsilent\n", "Receiving response failed."}),
    CaseName());

// A final response that announces a data set has it read and dropped; the next find on the association then
// takes the next message ID and gets its own answer.
TEST_F(ScriptedFindTest, FinalResponseDatasetIsDropped)
{
    writeMatch("A");
    writeMatch("B");
    startAndConnect(QStringLiteral("receive\nrespond 0000 dataset=A.dcm\nreceive\nrespond ff00 dataset=B.dcm\n"
                                   "respond 0000\n"));
    const auto identifier = worklistIdentifier();
    // The final success carries dataset A, which is read and discarded, so count stays 0 and
    // nothing is kept.
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));
    EXPECT_EQ(answers.count, 0);
    EXPECT_FALSE(answers.first);
    ASSERT_TRUE(handler.find(worklist, identifier.get(), answers));
    ASSERT_EQ(answers.count, 1);
    EXPECT_EQ(patientIdOf(answers.first.get()), "B");
    scu.release();
    // Release first and wait for the peer's record of it, so the message IDs read next are
    // complete.
    ASSERT_TRUE(eventuallyContains([this] { return scp.record(); }, QStringLiteral("RELEASE")));
    // IDs 1 and 2 show the second find took the next ID after the first, despite the discarded
    // dataset in between.
    EXPECT_EQ(scp.messageIds(), (QList<int>{1, 2}));
}

TEST_F(ScriptedFindTest, ClassWithoutAcceptedContextSendsNothing)
{
    // An empty script, and only Secondary Capture is proposed, so no context exists for the
    // worklist class. The log shows find fails before any DIMSE exchange starts.
    ASSERT_TRUE(scp.start(QString())) << scp.output().toStdString();
    ASSERT_TRUE(connectTo(scp.port(), UID_SecondaryCaptureImageStorage));
    const auto identifier = worklistIdentifier();
    EXPECT_FALSE(handler.find(worklist, identifier.get(), answers));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INFO       ] : C-FIND ",
                                                 "[ERROR      ] :   No accepted presentation context. ",
                                                 findFailed}));
}

// The toolkit refuses to send a C-FIND request without identifier.
TEST_F(ScriptedFindTest, MissingIdentifierIsNotSent)
{
    startAndConnect(QStringLiteral("receive\nrespond 0000\n"));
    // A null identifier fails at sending, so the exchange ends with the sending failure lines.
    EXPECT_FALSE(handler.find(worklist, nullptr, answers));
    EXPECT_EQ(lastLines(3), exchangeFailureLines("Sending request failed.", "C-FIND failed."));
}

// Store and find share the association's message counter.
TEST_F(ScriptedFindTest, StoreAndFindTakeConsecutiveMessageIds)
{
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000\n")))
        << scp.output().toStdString();
    // Both the storage and worklist classes are proposed, so each request below has an accepted
    // context.
    ASSERT_TRUE(scu.connect("ORVELLO", "PEER", "127.0.0.1", scp.port(), {UID_SecondaryCaptureImageStorage, worklist},
                            {}, 16384, 2));
    handler.attach(&scu);
    // A second handler on the same scu does the find, so IDs 1 then 2 cannot come from one
    // handler's own count.
    DimseCHandler other;
    other.attach(&scu);

    DcmDataset instance;
    instance.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    instance.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    // The store goes first and must take ID 1; the find by the other handler then takes ID 2.
    EXPECT_TRUE(handler.store(UID_SecondaryCaptureImageStorage, "1.2.3.4", &instance));
    const auto identifier = worklistIdentifier();
    EXPECT_TRUE(other.find(worklist, identifier.get(), answers));
    scu.release();
    ASSERT_TRUE(eventuallyContains([this] { return scp.record(); }, QStringLiteral("RELEASE")));
    EXPECT_EQ(scp.messageIds(), (QList<int>{1, 2}));
}

} // namespace
