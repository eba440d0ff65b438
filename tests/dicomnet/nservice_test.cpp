/*
 * Tests the normalized DIMSE operations of a print client (create, get, set and action) against
 * the scripted SCP, whose script tells it how to answer each request. Each test writes the data
 * sets its script names, starts the SCP, connects, and attaches the normalized handler to the same
 * association as the composite one. It then checks the return value, the status, the response data
 * set, the exact log lines and the SCP's record of what arrived. Table-driven suites cover
 * response statuses, protocol failures of the peer and argument errors, which must fail before a
 * message ID is used. Further tests bound the wait for a response and the memory held for large
 * data sets.
 */
#include "dicomnettest.h"

#include "dicomnet/datasetreceipt.h"
#include "dicomnet/dimsenhandler.h"

#include <QDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

namespace {

// The meta class is the only abstract syntax the association proposes; the film session and
// printer classes are reached through its presentation context, and the printer instance is the
// fixed instance that N-GET asks for.
const std::string grayscaleMeta = UID_BasicGrayscalePrintManagementMetaSOPClass;
const std::string filmSession = UID_BasicFilmSessionSOPClass;
const std::string printer = UID_PrinterSOPClass;
const std::string printerInstance = UID_PrinterSOPInstance;

// A print client's side of the normalized services against the scripted SCP: the association proposes the
// grayscale print meta class; receive calls time out after 2 s, so a response that never comes ends a test.
class NServiceTest : public AssociationTest {
protected:

    // Writes the data sets the script names into the SCP's directory, starts it and connects.
    void startAndConnect(const QString& script, const std::vector<std::pair<QString, DcmDataset*>>& files = {})
    {
        // Each file is written under its given name into the SCP's directory before the SCP
        // starts, because the script's dataset= words refer to these files.
        for (const auto& file : files)
            ASSERT_TRUE(writeDataset(*file.second, QDir(scp.directory()).filePath(file.first)));
        ASSERT_TRUE(scp.start(script)) << scp.output().toStdString();
        // Blocking mode 1 with a 2 s DIMSE timeout, and called AE title PRINTER instead of the
        // default PEER.
        ASSERT_TRUE(connectTo(scp.port(), grayscaleMeta, 1, 2, "PRINTER"));
        // The normalized handler shares the Scu with the composite handler attached in connectTo,
        // and gets the same blocking mode and timeout.
        normalized.attach(&scu);
        normalized.setBlockingMode(1, 2);
    }

    // The SCP's record once the client has released the association.
    QString recordAfterRelease()
    {
        scu.release();
        // The result of the poll is not checked: after about 10 s without RELEASE, the record is
        // returned as it stands and the test's own checks fail.
        eventuallyContains([&] { return scp.record(); }, QStringLiteral("RELEASE"));
        return scp.record();
    }

    ScriptedScp scp;
    DimseNHandler normalized;
    // Preset to a value no response in these tests carries, so a test can tell that a failed
    // operation left the status unwritten.
    DIC_US status = 0x1234;
    // Filled by each operation with the final response's data set; stays null when the peer sent
    // none or when it was dropped.
    std::unique_ptr<DcmDataset> response;
};

// Gives an empty string for a null item or a missing tag, so tests compare the response's values
// without checking it for null first.
OFString valueOf(DcmItem* item, const DcmTagKey& tag)
{
    OFString value;
    if (item != nullptr)
        item->findAndGetOFString(tag, value);
    return value;
}

TEST_F(NServiceTest, CreateReceivesTheInstanceUidAndDatasetOfThePeer)
{
    DcmDataset answer;
    answer.putAndInsertString(DCM_NumberOfCopies, "2");
    startAndConnect(QStringLiteral("receive\nrespond 0000 uid=1.2.826.0.1.99.1 dataset=answer.dcm\n"),
                    {{QStringLiteral("answer.dcm"), &answer}});
    DcmDataset attributes;
    attributes.putAndInsertString(DCM_MediumType, "PAPER");
    std::string uid;
    // The uid goes in empty and comes back as the Affected SOP Instance UID of the peer's
    // response.
    EXPECT_TRUE(normalized.nCreate(filmSession, uid, &attributes, status, response, grayscaleMeta));
    EXPECT_EQ(uid, "1.2.826.0.1.99.1");
    EXPECT_EQ(status, 0x0000);
    EXPECT_EQ(valueOf(response.get(), DCM_NumberOfCopies), "2");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[INFO       ] : N-CREATE. ",
                           "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.1'. ",
                           "[INFO       ] :   Meta SOP Class UID: `1.2.840.10008.5.1.1.9'. ",
                           "[INFO       ] :   DIMSE messages exchange. ",
                           "[INFO       ] :     Sending request. ",
                           "[INFO       ] :     Receiving response. ",
                           "[INFO       ] :     Response dataset present. Receiving. ",
                           "[SUCCESS    ] :     Response status: OK. ",
                           "[SUCCESS    ] :   Exchanging DIMSE messages finished. ",
                           "[INFO       ] :   Affected SOP Instance UID: `1.2.826.0.1.99.1'. ",
                           "[SUCCESS    ] : N-CREATE finished. "}));

    const QString record = recordAfterRelease();
    // Context 1 is the only proposed context, 0140 is the create request's command field, and
    // message ID 1 is the first the handler uses.
    EXPECT_TRUE(record.contains(QStringLiteral("REQUEST context=1 command=0140 message-id=1"))) << record.toStdString();
    // The caller's attributes travel as the request data set; Medium Type is (2000,0030).
    EXPECT_TRUE(record.contains(QStringLiteral("(2000,0030) CS [PAPER]"))) << record.toStdString();
    // No Affected SOP Instance UID goes out when the caller has none.
    EXPECT_FALSE(record.contains(QStringLiteral("(0000,1000)"))) << record.toStdString();
}

TEST_F(NServiceTest, CreateWithAnInstanceUidSendsItAndTakesThePeersUid)
{
    startAndConnect(QStringLiteral("receive\nrespond 0000 uid=1.2.826.0.1.99.2\n"));
    std::string uid = "1.2.826.0.1.99.1";
    // A non-empty uid is warned about and logged, sent as (0000,1000), and then replaced by the
    // UID in the peer's response.
    EXPECT_TRUE(normalized.nCreate(filmSession, uid, nullptr, status, response, grayscaleMeta));
    EXPECT_EQ(uid, "1.2.826.0.1.99.2");
    EXPECT_EQ(response.get(), nullptr);
    const std::vector<std::string> all = lines();
    // The size is asserted first, so the indexing below cannot go past the end.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[2], "[WARNING    ] :   Passed SOP Instance UID is not empty. ");
    EXPECT_EQ(all[3], "[INFO       ] :   SOP Instance UID: `1.2.826.0.1.99.1'. ");
    const QString record = recordAfterRelease();
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,1000) UI [1.2.826.0.1.99.1]"))) << record.toStdString();
}

TEST_F(NServiceTest, CreateAnsweredWithoutInstanceUidLeavesTheUidEmpty)
{
    // With uid=- the script responds without an Affected SOP Instance UID, so the empty uid stays
    // empty and the operation still succeeds.
    startAndConnect(QStringLiteral("receive\nrespond 0000 uid=-\n"));
    std::string uid;
    EXPECT_TRUE(normalized.nCreate(filmSession, uid, nullptr, status, response, grayscaleMeta));
    EXPECT_EQ(uid, "");
    EXPECT_EQ(lastLines(2), (std::vector<std::string>{"[SUCCESS    ] :   Exchanging DIMSE messages finished. ",
                                                      "[SUCCESS    ] : N-CREATE finished. "}));
}

TEST_F(NServiceTest, GetWithoutAttributeListAsksForEverything)
{
    DcmDataset answer;
    answer.putAndInsertString(DCM_PrinterStatus, "NORMAL");
    startAndConnect(QStringLiteral("receive\nrespond 0000 dataset=answer.dcm\n"), {{QStringLiteral("answer.dcm"), &answer}});
    // A null attribute list makes the request carry no Attribute Identifier List (0000,1005),
    // which the record check below confirms.
    EXPECT_TRUE(normalized.nGet(printer, printerInstance, nullptr, 5, status, response, grayscaleMeta));
    EXPECT_EQ(valueOf(response.get(), DCM_PrinterStatus), "NORMAL");
    // The third line, after the operation and class lines, shows the requested instance.
    EXPECT_EQ(lines()[2], "[INFO       ] :   SOP Instance UID: `1.2.840.10008.5.1.1.17'. ");
    EXPECT_EQ(lastLines(1), std::vector<std::string>{"[SUCCESS    ] : N-GET finished. "});
    const QString record = recordAfterRelease();
    EXPECT_TRUE(record.contains(QStringLiteral("command=0110"))) << record.toStdString();
    // 0110 is the get request's command field; the SCP record names the requested instance
    // (0000,1001) by its UID name rather than by its digits.
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,1001) UI =PrinterSOPInstance"))) << record.toStdString();
    EXPECT_FALSE(record.contains(QStringLiteral("(0000,1005)"))) << record.toStdString();
}

// Event reports before the response are answered with success and their event types; their information never
// reaches the caller, who gets only the response's own data set.
TEST_F(NServiceTest, EventReportsBeforeTheResponseAreAnswered)
{
    DcmDataset event;
    event.putAndInsertString(DCM_PrinterStatus, "WARNING");
    // Event type 2 carries a data set and event type 1 none, so both paths of event handling are
    // logged; the response then ends the set.
    startAndConnect(QStringLiteral("receive\nevent 2 dataset=event.dcm\nevent 1\nrespond 0000\n"),
                    {{QStringLiteral("event.dcm"), &event}});
    DcmDataset modifications;
    modifications.putAndInsertString(DCM_ImageBoxPosition, "1");
    EXPECT_TRUE(normalized.nSet(UID_BasicGrayscaleImageBoxSOPClass, "1.2.3.4", &modifications, status, response,
                             grayscaleMeta));
    // Null although event 2 carried a data set: only the response's own data set would be kept.
    EXPECT_EQ(response.get(), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[INFO       ] : N-SET. ",
                           "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.4'. ",
                           "[INFO       ] :   SOP Instance UID: `1.2.3.4'. ",
                           "[INFO       ] :   Meta SOP Class UID: `1.2.840.10008.5.1.1.9'. ",
                           "[INFO       ] :   DIMSE messages exchange. ",
                           "[INFO       ] :     Sending request. ",
                           "[INFO       ] :     Receiving response. ",
                           "[INFO       ] :     Handling N-EVENT-REPORT request. ",
                           "[INFO       ] :     Receiving dataset. ",
                           "[INFO       ] :     Sending N-EVENT-REPORT response. ",
                           "[INFO       ] :     Receiving response. ",
                           "[INFO       ] :     Handling N-EVENT-REPORT request. ",
                           "[INFO       ] :     Sending N-EVENT-REPORT response. ",
                           "[INFO       ] :     Receiving response. ",
                           "[SUCCESS    ] :     Response status: OK. ",
                           "[SUCCESS    ] :   Exchanging DIMSE messages finished. ",
                           "[SUCCESS    ] : N-SET finised. "}));
    const QString record = recordAfterRelease();
    // Each answer carries success, the event type of its report and a message ID, 1 and then 2, in
    // the order the reports came.
    EXPECT_TRUE(record.contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000 message-id=1 event-type=2\n"
                                               "EVENT-RESPONSE command=8100 status=0000 message-id=2 event-type=1\n")))
        << record.toStdString();
}

// Requests without a data set, or with an empty one, say so in their Data Set Type.
TEST_F(NServiceTest, RequestsWithoutDatasetAreSentWithDataSetTypeNull)
{
    // An empty script; both requests below still succeed against it.
    startAndConnect(QString());
    DcmDataset empty;
    // An empty data set is treated like no data set at all.
    EXPECT_TRUE(normalized.nSet(UID_BasicGrayscaleImageBoxSOPClass, "1.2.3.4", &empty, status, response, grayscaleMeta));
    EXPECT_TRUE(normalized.nAction(filmSession, "1.2.3.5", 1, nullptr, status, response, grayscaleMeta));
    const QString record = recordAfterRelease();
    // Data Set Type (0000,0800) of 257 marks a message without a data set; both requests carry it,
    // and no DATASET entry is recorded.
    EXPECT_EQ(record.count(QStringLiteral("(0000,0800) US 257")), 2) << record.toStdString();
    EXPECT_FALSE(record.contains(QStringLiteral("DATASET"))) << record.toStdString();
    // The action type ID 1 of the nAction call goes out as (0000,1008).
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,1008) US 1 "))) << record.toStdString();
    // The two requests use message IDs 1 and 2.
    EXPECT_EQ(scp.messageIds(), (QList<int>{1, 2}));
}

// One response status, whether the operation passes, and the status line the log is expected to
// show for it.
struct NStatusCase {
    const char* name;
    unsigned status;
    bool passes;
    const char* level;  // the level of the status line, as the log writes it
    const char* line;   // the status line, empty when none
};

void PrintTo(const NStatusCase& c, std::ostream* os) { *os << c.name; }

class NStatusTest : public NServiceTest, public ::testing::WithParamInterface<NStatusCase> {};

// Success and the general warnings pass, the warnings with their words; the statuses of the service class (0xBxxx,
// 0xCxxx) reach the caller without a line; the general failures, and statuses no table knows, fail the operation.
TEST_P(NStatusTest, StatusCheckDecides)
{
    const NStatusCase& c = GetParam();
    DcmDataset answer;
    answer.putAndInsertString(DCM_PrinterStatus, "FAILURE");
    // The status is written as four hex digits padded with zeros: 0x0105 gives 0105, and 0xfe00
    // gives fe00.
    startAndConnect(QStringLiteral("receive\nrespond %1 dataset=answer.dcm\n").arg(c.status, 4, 16, QLatin1Char('0')),
                    {{QStringLiteral("answer.dcm"), &answer}});
    EXPECT_EQ(normalized.nAction(filmSession, "1.2.3.5", 1, nullptr, status, response, grayscaleMeta), c.passes);
    // The status is only handed back when the operation passes; on failure it keeps the preset
    // 0x1234.
    EXPECT_EQ(status, c.passes ? c.status : 0x1234u);
    // The data set of the final response reaches the caller also when its status fails the operation.
    EXPECT_EQ(valueOf(response.get(), DCM_PrinterStatus), "FAILURE");
    std::vector<std::string> expected;
    // The expected tail is the status line, if the case has one, followed by the two lines that
    // end the exchange and the operation; for a passing warning such as 0x0107 that makes three
    // lines.
    if (*c.line != '\0')
        expected.push_back(std::string("[") + c.level + "] :     " + c.line + " ");
    if (c.passes) {
        expected.push_back("[SUCCESS    ] :   Exchanging DIMSE messages finished. ");
        expected.push_back("[SUCCESS    ] : N-ACTION finished. ");
    } else {
        expected.push_back("[ERROR      ] :   DIMSE Message exchange failed. ");
        expected.push_back("[ERROR      ] : N-ACTION failed. ");
    }
    EXPECT_EQ(lastLines(expected.size()), expected);
    // With no status line, the line that precedes the two closing lines must be the data set
    // receipt, so nothing at all was written about the status.
    if (*c.line == '\0') {
        EXPECT_EQ(lastLines(3)[0], "[INFO       ] :     Response dataset present. Receiving. ");
    }
}

// B600 and C600 pass without any line; an unknown status such as 0125 fails, and its line shows it
// in hex without leading zeros, as `125'.
INSTANTIATE_TEST_SUITE_P(
    Statuses, NStatusTest,
    ::testing::Values(
        NStatusCase{"Success", 0x0000, true, "SUCCESS    ", "Response status: OK."},
        NStatusCase{"NoSuchAttribute0105", 0x0105, false, "ERROR      ", "Response status: `No such attribute'."},
        NStatusCase{"AttributesListError0107", 0x0107, true, "WARNING    ", "Response status: `Attributes list Error'."},
        NStatusCase{"ProcessingFailure0110", 0x0110, false, "ERROR      ", "Response status: `Processing failure'."},
        NStatusCase{"SopClassNotSupported0122", 0x0122, false, "ERROR      ",
                    "Response status: `SOP Class not supported'."},
        NStatusCase{"DuplicateInvocation0210", 0x0210, false, "ERROR      ",
                    "Response status: `Duplicate invokation'."},
        NStatusCase{"ResourceLimitation0213", 0x0213, false, "ERROR      ", "Response status: `Resource limitation'."},
        NStatusCase{"CancelFE00", 0xfe00, false, "ERROR      ", "Response status: `Cancel'."},
        NStatusCase{"OutOfRange0116", 0x0116, true, "WARNING    ", "Response status: `Attribute value out of range'."},
        NStatusCase{"Unknown0125", 0x0125, false, "ERROR      ", "Unrecognized status = `125'."},
        NStatusCase{"PrintWarningB600", 0xb600, true, "", ""},
        NStatusCase{"PrintFailureC600", 0xc600, true, "", ""}),
    CaseName());

// A peer that keeps sending event reports gets no longer than the DIMSE timeout for its response, all event
// reports included: here 1 s, while the reports go on for 2 s before the response.
TEST_F(NServiceTest, EventReportsDoNotProlongTheWaitForTheResponse)
{
    // Eight reports 250 ms apart keep the peer busy for 2 s before it responds.
    QString script = QStringLiteral("receive\n");
    for (int i = 0; i < 8; ++i)
        script += QStringLiteral("pause 250\nevent 1\n");
    startAndConnect(script + QStringLiteral("respond 0000\n"));
    // The timeout is lowered to 1 s here, after startAndConnect set 2 s, so the response comes
    // after the bound.
    normalized.setBlockingMode(1, 1);
    EXPECT_FALSE(normalized.nAction(filmSession, "1.2.3.5", 1, nullptr, status, response, grayscaleMeta));
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(lastLines(3), (std::vector<std::string>{"[ERROR      ] :     No response received within `1' seconds. ",
                                                      "[ERROR      ] :   DIMSE Message exchange failed. ",
                                                      "[ERROR      ] : N-ACTION failed. "}));
    EXPECT_GE(lines().size(), 9u);
}

// A data set of `bytes` bytes or a little more: one long text value.
DcmDataset largeDataset(std::size_t bytes)
{
    DcmDataset dataset;
    // The printer status plus one text value of exactly `bytes` characters, hence "a little more"
    // than the requested size.
    dataset.putAndInsertString(DCM_PrinterStatus, "NORMAL");
    dataset.putAndInsertOFStringArray(DCM_TextValue, OFString(bytes, 'A'));
    return dataset;
}

// A response data set above the bound is read to its end and dropped: the request fails with a line that says
// why, and the association stays in step for the next request, whose answer arrives whole.
TEST_F(NServiceTest, ResponseDatasetAboveTheBoundIsDroppedAndTheAssociationGoesOn)
{
    // Kept 1024 bytes above responseDatasetLimit, the bound that the error line prints as
    // 16777216.
    DcmDataset huge = largeDataset(responseDatasetLimit + 1024);
    DcmDataset small;
    small.putAndInsertString(DCM_PrinterStatus, "NORMAL");
    startAndConnect(QStringLiteral("receive\nrespond 0000 dataset=huge.dcm\nreceive\nrespond 0000 dataset=small.dcm\n"),
                    {{QStringLiteral("huge.dcm"), &huge}, {QStringLiteral("small.dcm"), &small}});
    // A 20 s timeout leaves room to send more than 16 MiB over the association.
    normalized.setBlockingMode(1, 20);
    EXPECT_FALSE(normalized.nGet(printer, printerInstance, nullptr, 0, status, response, grayscaleMeta));
    EXPECT_EQ(response.get(), nullptr);
    EXPECT_EQ(lastLines(5), (std::vector<std::string>{
                                "[INFO       ] :     Response dataset present. Receiving. ",
                                "[ERROR      ] :     Received dataset is larger than `16777216' bytes. It is dropped. ",
                                "[ERROR      ] :     DIMSE response dataset receiving failed ",
                                "[ERROR      ] :   DIMSE Message exchange failed. ",
                                "[ERROR      ] : N-GET failed. "}));

    // The second get works and gets the small data set, without the huge one's text value, so the
    // huge data set was read to its end and left nothing on the association.
    EXPECT_TRUE(normalized.nGet(printer, printerInstance, nullptr, 0, status, response, grayscaleMeta));
    EXPECT_EQ(valueOf(response.get(), DCM_PrinterStatus), "NORMAL");
    EXPECT_FALSE(response->tagExists(DCM_TextValue));
}

// The information of an event report is not used: however large, none of it is kept in memory.
TEST_F(NServiceTest, LargeEventReportIsReadWithoutKeepingIt)
{
    DcmDataset event = largeDataset(48 * 1024 * 1024);
    startAndConnect(QStringLiteral("receive\nevent 2 dataset=event.dcm\nrespond 0000\n"),
                    {{QStringLiteral("event.dcm"), &event}});
    // The test's own copy is cleared once written to its file, so the growth measured below is the
    // handler's.
    event.clear();
    normalized.setBlockingMode(1, 20);
    bool done = false;
    // peakMemoryGrowth gives a negative value when no peak can be read, as the assertion below
    // takes it.
    const long long growth = peakMemoryGrowth([&] {
        done = normalized.nAction(filmSession, "1.2.3.5", 1, nullptr, status, response, grayscaleMeta);
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(status, 0x0000);
    ASSERT_GE(growth, 0) << "the kernel tells no peak memory";
    // Under 16 MiB of growth for a 48 MiB event shows that the report's data set was not kept
    // whole.
    EXPECT_LT(growth, 16 * 1024 * 1024);
}

class NProtocolFailureTest : public NServiceTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(NProtocolFailureTest, ExchangeFails)
{
    const ProtocolCase& c = GetParam();
    startAndConnect(QString::fromLatin1(c.script));
    // Each failure leaves the status at its preset value and the response null.
    EXPECT_FALSE(normalized.nGet(printer, printerInstance, nullptr, 0, status, response, grayscaleMeta));
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(response.get(), nullptr);
    EXPECT_EQ(lastLines(3), (std::vector<std::string>{std::string("[ERROR      ] :     ") + c.reason + " ",
                                                      "[ERROR      ] :   DIMSE Message exchange failed. ",
                                                      "[ERROR      ] : N-GET failed. "}));
}

// A response with message ID 999 that does not match the request, a response of another command
// field (8120), silence until the 2 s timeout, and an abort by the peer.
INSTANTIATE_TEST_SUITE_P(
    Failures, NProtocolFailureTest,
    ::testing::Values(
        ProtocolCase{"WrongMessageId", "receive\nrespond 0000 msgid=999\n", "Unexpected response message ID."},
        ProtocolCase{"SetResponseToGet", "receive\nrespond 0000 command=8120\n", "Unexpected response command field."},
        ProtocolCase{"NoResponse", "receive\nsilent\n", "Receiving response failed."},
        ProtocolCase{"PeerAborts", "receive\nabort\n", "Receiving response failed."}),
    CaseName());

// Argument errors end an operation before anything is sent or a message ID is used.
struct ArgumentCase {
    // The case name, the call that must fail, and the exact log lines it writes.
    const char* name;
    std::function<bool(DimseNHandler&, DIC_US&, std::unique_ptr<DcmDataset>&)> call;
    std::vector<std::string> lines;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class NArgumentTest : public NServiceTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(NArgumentTest, NothingIsSent)
{
    startAndConnect(QString());
    // The call returns false and writes exactly the case's lines, with the status left at its
    // preset value.
    EXPECT_FALSE(GetParam().call(normalized, status, response));
    EXPECT_EQ(lines(), GetParam().lines);
    EXPECT_EQ(status, 0x1234);
    // The next request still takes the first message ID.
    EXPECT_TRUE(normalized.nGet(printer, printerInstance, nullptr, 0, status, response, grayscaleMeta));
    recordAfterRelease();
    // A failed call uses no message ID, so the get after it still goes out with ID 1.
    EXPECT_EQ(scp.messageIds(), QList<int>{1});
}

// The meta line that is logged by the cases whose checks get past the class.
const std::string meta = "[INFO       ] :   Meta SOP Class UID: `1.2.840.10008.5.1.1.9'. ";

INSTANTIATE_TEST_SUITE_P(
    Arguments, NArgumentTest,
    ::testing::Values(
        ArgumentCase{"EmptySopClass",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         // An empty class is rejected right after the operation line, before any
                         // UID is logged.
                         return h.nGet("", printerInstance, nullptr, 0, s, r, grayscaleMeta);
                     },
                     {"[INFO       ] : N-GET. ", "[ERROR      ] :   Empty SOP Class UID passed. ",
                      "[ERROR      ] : N-GET failed. "}},
        ArgumentCase{"SetWithoutInstance",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         DcmDataset list;
                         // For set and action, an empty instance is rejected after the class line
                         // and before the meta line.
                         return h.nSet(UID_BasicGrayscaleImageBoxSOPClass, "", &list, s, r, grayscaleMeta);
                     },
                     {"[INFO       ] : N-SET. ", "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.4'. ",
                      "[ERROR      ] :   Empty SOP Instance UID passed. ", "[ERROR      ] : N-SET failed. "}},
        ArgumentCase{"ActionWithoutInstance",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         return h.nAction(filmSession, "", 1, nullptr, s, r, grayscaleMeta);
                     },
                     {"[INFO       ] : N-ACTION. ", "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.1'. ",
                      "[ERROR      ] :   Empty SOP Instance UID passed. ", "[ERROR      ] : N-ACTION failed. "}},
        ArgumentCase{"SetWithoutModificationList",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         // The missing modification list is only checked after the meta line.
                         return h.nSet(UID_BasicGrayscaleImageBoxSOPClass, "1.2.3", nullptr, s, r, grayscaleMeta);
                     },
                     {"[INFO       ] : N-SET. ", "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.4'. ",
                      "[INFO       ] :   SOP Instance UID: `1.2.3'. ", meta,
                      "[ERROR      ] :   Empty modification list dataset. ", "[ERROR      ] : N-SET failed. "}},
        ArgumentCase{"ClassNotAccepted",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         std::string uid;
                         // With an empty meta class the film session class itself is looked up,
                         // and it was never proposed, so no accepted context exists.
                         return h.nCreate(filmSession, uid, nullptr, s, r, "");
                     },
                     {"[INFO       ] : N-CREATE. ", "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.1'. ",
                      "[ERROR      ] :   There is no accepted presentation context for given SOP Class or Meta SOP "
                      "Class. ",
                      "[ERROR      ] : N-CREATE failed. "}},
        ArgumentCase{"OverlongInstanceUid",
                     [](DimseNHandler& h, DIC_US& s, std::unique_ptr<DcmDataset>& r) {
                         // A 65-character instance UID passes the earlier checks and fails the
                         // 64-character limit for UIDs.
                         return h.nAction(filmSession, std::string(65, '1'), 1, nullptr, s, r, grayscaleMeta);
                     },
                     {"[INFO       ] : N-ACTION. ", "[INFO       ] :   SOP Class UID: `1.2.840.10008.5.1.1.1'. ",
                      "[INFO       ] :   SOP Instance UID: `" + std::string(65, '1') + "'. ", meta,
                      "[ERROR      ] :   UID: `" + std::string(65, '1') + "' is longer than 64 characters. ",
                      "[ERROR      ] : N-ACTION failed. "}}),
    CaseName());

} // namespace
