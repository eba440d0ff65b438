#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "dicomnet/dicomnettest.h"
#include "storequery/findscu.h"
#include "storequery/storescu.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

namespace {

ConnectionParameters peerAt(quint16 port)
{
    ConnectionParameters peer;
    peer.myAeTitle = QStringLiteral("ORVELLO");
    peer.peerAeTitle = QStringLiteral("PEER");
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = port;
    peer.maxPdu = 16384;
    peer.associationTimeout = 5;
    peer.blockingMode = 1;
    peer.dimseTimeout = 5;
    return peer;
}

// Connects a store client, aborts it and stores once more.
bool storeAfterAbort(quint16 port, bool& connected)
{
    StoreScu scu;
    connected = scu.connect(peerAt(port));
    scu.abort();
    DcmDataset instance;
    instance.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    instance.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    return scu.store(&instance);
}

// Connects a find client for the worklist, aborts it and queries once more.
bool findAfterAbort(quint16 port, bool& connected)
{
    FindScu scu;
    connected = scu.connect(peerAt(port), UID_FINDModalityWorklistInformationModel);
    scu.abort();
    DcmDataset identifier;
    identifier.putAndInsertString(DCM_PatientName, "");
    return scu.find(&identifier);
}

struct AbortCase {
    const char* name;
    bool (*runAfterAbort)(quint16 port, bool& connected);
    const char* line;     // the failure that shows that no association was used
    const char* request;  // the command the peer must not receive
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class ClientAbortTest : public ::testing::TestWithParam<AbortCase> {};

// A client that aborted holds no association: its handler asks the client's Scu and finds none, instead of
// sending on the association the abort freed.
TEST_P(ClientAbortTest, OperationAfterAbortFindsNoAssociation)
{
    const AbortCase& c = GetParam();
    LogCapture log;
    ScriptedScp scp;
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\n"))) << scp.output().toStdString();
    bool connected = false;
    EXPECT_FALSE(c.runAfterAbort(scp.port(), connected));
    EXPECT_TRUE(connected);
    EXPECT_TRUE(log.contains(QLatin1String(c.line))) << log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(eventuallyContains([&scp] { return scp.record(); }, QStringLiteral("END ")))
        << scp.record().toStdString();
    EXPECT_FALSE(scp.record().contains(QLatin1String(c.request))) << scp.record().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientAbortTest,
    ::testing::Values(AbortCase{"Store", storeAfterAbort, "No accepted Presentation Context found for SOP Class",
                                "command=0001"},
                      AbortCase{"Find", findAfterAbort, "No accepted presentation context.", "command=0020"}),
    CaseName());

} // namespace
