#include "dicomnet/dimsechandler.h"

#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dimse.h>

namespace {

const QString exchangeFailed = QStringLiteral("DIMSE message exchange failed.");

QString text(const std::string& value)
{
    return QString::fromLatin1(value.c_str());
}

// A status as the log writes it: lower-case hexadecimal digits without leading zeros.
QString statusText(DIC_US status)
{
    return QString::number(status, 16);
}

} // namespace

DimseCHandler::DimseCHandler() = default;

DcmDataset* DimseCHandler::receiveDataset(T_ASC_PresentationContextID& presentationContext)
{
    logInfo(QStringLiteral("Receiving response dataset."));
    DcmDataset* dataset = nullptr;
    if (DIMSE_receiveDataSetInMemory(association_, dimseBlockingMode(), timeout_, &presentationContext, &dataset,
                                     nullptr, nullptr).bad()) {
        delete dataset;
        logErrorAndEnd(QStringLiteral("Receiving response failed."), exchangeFailed);
        return nullptr;
    }
    return dataset;
}

bool DimseCHandler::exchange(T_ASC_PresentationContextID presentationContext, T_DIMSE_Message& request,
                             DcmDataset* dataset, T_DIMSE_Message& response, QList<DcmDataset*>& results)
{
    Q_UNUSED(results);
    logBegin(QStringLiteral("DIMSE messages exchange."));

    const T_DIMSE_DataSetType dataSetType =
        dataset != nullptr && dataset->card() > 0 ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    T_DIMSE_Command expected;
    DIC_US messageId = 0;
    switch (request.CommandField) {
    case DIMSE_C_STORE_RQ:
        request.msg.CStoreRQ.DataSetType = dataSetType;
        messageId = request.msg.CStoreRQ.MessageID;
        expected = DIMSE_C_STORE_RSP;
        break;
    default:
        logErrorAndEnd(QStringLiteral("Unrecognized message type."), exchangeFailed);
        return false;
    }

    logInfo(QStringLiteral("Sending request."));
    if (DIMSE_sendMessageUsingMemoryData(association_, presentationContext, &request, nullptr, dataset, nullptr,
                                         nullptr).bad()) {
        logErrorAndEnd(QStringLiteral("Sending request failed."), exchangeFailed);
        return false;
    }

    for (;;) {
        logInfo(QStringLiteral("Receiving response."));
        if (DIMSE_receiveCommand(association_, dimseBlockingMode(), timeout_, &presentationContext, &response,
                                 nullptr).bad()) {
            logErrorAndEnd(QStringLiteral("Receiving response failed."), exchangeFailed);
            return false;
        }
        if (response.CommandField != expected) {
            logErrorAndEnd(QStringLiteral("Unexpected response command field."), exchangeFailed);
            return false;
        }
        if (response.msg.CStoreRSP.MessageIDBeingRespondedTo != messageId) {
            logErrorAndEnd(QStringLiteral("Unexpected response message ID."), exchangeFailed);
            return false;
        }
        // The status of a C-STORE response is judged by store().
        break;
    }

    logEnd(QStringLiteral("DIMSE message exchange finished."));
    return true;
}

bool DimseCHandler::store(const std::string& sopClassUid, const std::string& sopInstanceUid, DcmDataset* dataset)
{
    logBegin(QStringLiteral("C-STORE."));
    const QString storeFailed = QStringLiteral("C-STORE failed.");

    // A dataset read from a file is sent in the first context accepted for its class; one built in memory has
    // no transfer syntax yet and is looked up with the empty syntax.
    const DcmXfer transferSyntax(dataset != nullptr ? dataset->getOriginalXfer() : EXS_Unknown);
    T_ASC_PresentationContextID presentationContext = 0;
    if (association_ != nullptr) {
        presentationContext =
            transferSyntax.getXfer() == EXS_Unknown
                ? ASC_findAcceptedPresentationContextID(association_, sopClassUid.c_str(), transferSyntax.getXferID())
                : ASC_findAcceptedPresentationContextID(association_, sopClassUid.c_str());
    }
    if (presentationContext == 0) {
        logErrorAndEnd(QStringLiteral("No accepted Presentation Context found for SOP Class: `%1' and Transfer "
                                      "Syntax: `%2'.")
                           .arg(text(sopClassUid), QLatin1String(transferSyntax.getXferName())),
                       storeFailed);
        return false;
    }

    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_STORE_RQ;
    T_DIMSE_C_StoreRQ& storeRequest = request.msg.CStoreRQ;
    if (!copyUid(storeRequest.AffectedSOPClassUID, sopClassUid)
        || !copyUid(storeRequest.AffectedSOPInstanceUID, sopInstanceUid)) {
        logErrorAndEnd(QStringLiteral("UID: `%1' is longer than 64 characters.")
                           .arg(text(sopClassUid.size() >= sizeof(DIC_UI) ? sopClassUid : sopInstanceUid)),
                       storeFailed);
        return false;
    }
    storeRequest.MessageID = nextMessageId();
    storeRequest.Priority = DIMSE_PRIORITY_LOW;
    storeRequest.DataSetType = DIMSE_DATASET_PRESENT;

    T_DIMSE_Message response{};
    QList<DcmDataset*> unused;
    if (!exchange(presentationContext, request, dataset, response, unused)) {
        logEndFailure(storeFailed);
        return false;
    }

    const DIC_US status = response.msg.CStoreRSP.DimseStatus;
    const QString statusFailed = QStringLiteral("C_STORE failed.");
    if (status == STATUS_Success) {
        logSuccess(QStringLiteral("Response status: OK."));
    } else if ((status & 0xff00) == 0xa900) {
        logErrorAndEnd(QStringLiteral("Response status: `Error: Data Set does not match SOP Class'."), statusFailed);
        return false;
    } else if ((status & 0xff00) == 0xa700) {
        logErrorAndEnd(QStringLiteral("Response status: `Refused: Out of Resources'."), statusFailed);
        return false;
    } else if ((status & 0xff00) == 0xa800) {
        logErrorAndEnd(QStringLiteral("Response status: `Refused: SOP Class not supported'."), statusFailed);
        return false;
    } else if ((status & 0xf000) == 0xc000) {
        logErrorAndEnd(QStringLiteral("Response status: `Error: Cannot understand'."), statusFailed);
        return false;
    } else if (status == 0xb000) {
        logWarning(QStringLiteral("Response status: `Coercion of Data Elements'."));
    } else if (status == 0xb007) {
        logWarning(QStringLiteral("Response status: `Data Set does not match SOP Class'."));
    } else if (status == 0xb006) {
        logWarning(QStringLiteral("Response status: `Elements Discarded'."));
    } else if (status == 0x0001 || (status & 0xf000) == 0xb000) {
        logWarning(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)));
    } else {
        // Any other status is a failure: counting it as stored would delete the job's files.
        logErrorAndEnd(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)), statusFailed);
        return false;
    }
    logEnd(QStringLiteral("C-STORE finished."));
    return true;
}
