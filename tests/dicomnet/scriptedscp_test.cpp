#include "dicomnettest.h"

#include <QDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// The scripted SCP accepts every class the clients of the system propose and records what it was offered.
TEST(ScriptedScpTest, AcceptsTheClientClassesAndRecordsTheAssociation)
{
    LogCapture log;
    ScriptedScp scp;
    ASSERT_TRUE(scp.start(QString())) << scp.output().toStdString();

    const std::vector<std::string> classes = {
        "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.1.9", "1.2.840.10008.5.1.1.18",
        "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.31"};
    Scu scu;
    ASSERT_TRUE(scu.connect("ORVELLO", "SCRIPTED", "127.0.0.1", scp.port(), classes, {"1.2.840.10008.1.2.5"}, 16384, 2));
    for (const std::string& sopClass : classes)
        EXPECT_TRUE(scu.isAccepted(sopClass)) << sopClass;
    EXPECT_FALSE(scu.isAccepted("1.2.840.10008.5.1.4.1.1.2"));
    scu.release();

    EXPECT_TRUE(eventuallyContains([&] { return scp.record(); }, QStringLiteral("RELEASE")));
    const QString record = scp.record();
    EXPECT_TRUE(record.startsWith(QStringLiteral("ASSOCIATION calling=ORVELLO called=SCRIPTED\n"))) << record.toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral(
        "CONTEXT id=11 abstract=1.2.840.10008.5.1.4.31 result=accepted "
        "proposed=1.2.840.10008.1.2.5\\1.2.840.10008.1.2.1\\1.2.840.10008.1.2.2\\1.2.840.10008.1.2\n")))
        << record.toStdString();
    EXPECT_TRUE(record.endsWith(QStringLiteral("RELEASE\n"))) << record.toStdString();
}

TEST(ScriptedScpTest, InvalidScriptDoesNotStart)
{
    ScriptedScp scp;
    EXPECT_FALSE(scp.start(QStringLiteral("receive\nrespnd 0000\n")));
    EXPECT_TRUE(scp.output().contains(QStringLiteral("line 2: unknown command respnd"))) << scp.output().toStdString();
}

// What the print work needs of the SCP: an N-EVENT-REPORT request before the response to an N-CREATE, then the
// response with a new instance UID and a data set. Driven here with the toolkit's own calls.
TEST(ScriptedScpTest, SendsEventReportsBeforeTheNormalizedResponse)
{
    LogCapture log;
    ScriptedScp scp;
    DcmDataset event;
    event.putAndInsertString(DCM_PrinterStatus, "NORMAL");
    ASSERT_TRUE(writeDataset(event, QDir(scp.directory()).filePath(QStringLiteral("event.dcm"))));
    DcmDataset created;
    created.putAndInsertString(DCM_NumberOfCopies, "1");
    ASSERT_TRUE(writeDataset(created, QDir(scp.directory()).filePath(QStringLiteral("created.dcm"))));
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nevent 3 dataset=event.dcm\nrespond 0000 dataset=created.dcm\n"
                                         "receive\nrespond 0107 uid=-\n")))
        << scp.output().toStdString();

    Scu scu;
    ASSERT_TRUE(scu.connect("ORVELLO", "PRINTER", "127.0.0.1", scp.port(),
                            {UID_BasicGrayscalePrintManagementMetaSOPClass}, {}, 16384, 2));
    T_ASC_Association* association = scu.association();
    T_ASC_PresentationContextID context =
        ASC_findAcceptedPresentationContextID(association, UID_BasicGrayscalePrintManagementMetaSOPClass);

    const auto sendCreate = [&](DIC_US messageId) {
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_CREATE_RQ;
        request.msg.NCreateRQ.MessageID = messageId;
        OFStandard::strlcpy(request.msg.NCreateRQ.AffectedSOPClassUID, UID_BasicFilmSessionSOPClass, sizeof(DIC_UI));
        request.msg.NCreateRQ.DataSetType = DIMSE_DATASET_NULL;
        return DIMSE_sendMessageUsingMemoryData(association, context, &request, nullptr, nullptr, nullptr, nullptr);
    };
    const auto receive = [&](T_DIMSE_Message& message, DcmDataset*& dataset) {
        dataset = nullptr;
        ASSERT_TRUE(DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 2, &context, &message, nullptr).good());
        const T_DIMSE_DataSetType type = message.CommandField == DIMSE_N_EVENT_REPORT_RQ
                                             ? message.msg.NEventReportRQ.DataSetType
                                             : message.msg.NCreateRSP.DataSetType;
        if (type != DIMSE_DATASET_NULL) {
            ASSERT_TRUE(DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, 2, &context, &dataset, nullptr,
                                                     nullptr).good());
        }
    };

    ASSERT_TRUE(sendCreate(1).good());
    T_DIMSE_Message message{};
    DcmDataset* dataset = nullptr;
    receive(message, dataset);
    ASSERT_EQ(message.CommandField, DIMSE_N_EVENT_REPORT_RQ);
    EXPECT_EQ(message.msg.NEventReportRQ.EventTypeID, 3);
    ASSERT_NE(dataset, nullptr);
    EXPECT_TRUE(dataset->tagExists(DCM_PrinterStatus));
    delete dataset;

    T_DIMSE_Message answer{};
    answer.CommandField = DIMSE_N_EVENT_REPORT_RSP;
    answer.msg.NEventReportRSP.MessageIDBeingRespondedTo = message.msg.NEventReportRQ.MessageID;
    answer.msg.NEventReportRSP.EventTypeID = 3;
    answer.msg.NEventReportRSP.DataSetType = DIMSE_DATASET_NULL;
    answer.msg.NEventReportRSP.opts = O_NEVENTREPORT_EVENTTYPEID;
    ASSERT_TRUE(DIMSE_sendMessageUsingMemoryData(association, context, &answer, nullptr, nullptr, nullptr, nullptr)
                    .good());

    receive(message, dataset);
    ASSERT_EQ(message.CommandField, DIMSE_N_CREATE_RSP);
    EXPECT_EQ(message.msg.NCreateRSP.MessageIDBeingRespondedTo, 1);
    EXPECT_EQ(message.msg.NCreateRSP.DimseStatus, 0);
    EXPECT_TRUE(message.msg.NCreateRSP.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID);
    EXPECT_GT(strlen(message.msg.NCreateRSP.AffectedSOPInstanceUID), 0u);
    ASSERT_NE(dataset, nullptr);
    EXPECT_TRUE(dataset->tagExists(DCM_NumberOfCopies));
    delete dataset;

    // The second request is answered with a status and without UID.
    ASSERT_TRUE(sendCreate(2).good());
    receive(message, dataset);
    ASSERT_EQ(message.CommandField, DIMSE_N_CREATE_RSP);
    EXPECT_EQ(message.msg.NCreateRSP.DimseStatus, 0x0107);
    EXPECT_FALSE(message.msg.NCreateRSP.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID);
    EXPECT_EQ(dataset, nullptr);
    scu.release();

    ASSERT_TRUE(eventuallyContains([&] { return scp.record(); }, QStringLiteral("RELEASE")));
    EXPECT_TRUE(scp.record().contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000 message-id=1 "
                                                     "event-type=3\n")))
        << scp.record().toStdString();
    EXPECT_EQ(scp.messageIds(), (QList<int>{1, 2}));
}

} // namespace
