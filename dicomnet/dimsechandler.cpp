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

// A status (or range of statuses: those equal to `value` in the bits of `mask`) with its words in the log.
struct StatusLine {
    DIC_US mask;
    DIC_US value;
    bool failure;
    const char* text;
};

// C-STORE statuses with a line of their own, tested in this order.
const StatusLine storeStatusLines[] = {
    {0xff00, 0xa900, true, "Error: Data Set does not match SOP Class"},
    {0xff00, 0xa700, true, "Refused: Out of Resources"},
    {0xff00, 0xa800, true, "Refused: SOP Class not supported"},
    {0xf000, 0xc000, true, "Error: Cannot understand"},
    {0xffff, 0xb000, false, "Coercion of Data Elements"},
    {0xffff, 0xb007, false, "Data Set does not match SOP Class"},
    {0xffff, 0xb006, false, "Elements Discarded"},
};

// Final C-FIND statuses with a line of their own.
const StatusLine findStatusLines[] = {
    {0xffff, 0xa900, true, "Identifier does not match SOP Class"},
    {0xffff, 0xa700, true, "Refused: Out of Resources"},
    {0xf000, 0xc000, true, "Unable to process"},
};

template <std::size_t count>
const StatusLine* findStatusLine(const StatusLine (&lines)[count], DIC_US status)
{
    for (const StatusLine& line : lines) {
        if ((status & line.mask) == line.value)
            return &line;
    }
    return nullptr;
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
    logBegin(QStringLiteral("DIMSE messages exchange."));

    T_DIMSE_Command expected;
    DIC_US messageId = 0;
    if (!prepareRequest(request, dataset, messageId, expected)) {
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
        if (response.CommandField == DIMSE_C_STORE_RSP) {
            if (response.msg.CStoreRSP.MessageIDBeingRespondedTo != messageId) {
                logErrorAndEnd(QStringLiteral("Unexpected response message ID."), exchangeFailed);
                return false;
            }
            // The status of a C-STORE response is judged by store().
            break;
        }

        const T_DIMSE_C_FindRSP& findResponse = response.msg.CFindRSP;
        if (findResponse.MessageIDBeingRespondedTo != messageId) {
            logErrorAndEnd(QStringLiteral("Unexpected response message ID."), exchangeFailed);
            return false;
        }
        const bool datasetFollows = findResponse.DataSetType != DIMSE_DATASET_NULL;
        const DIC_US status = findResponse.DimseStatus;
        if (status == STATUS_Pending || status == STATUS_FIND_Pending_WarningUnsupportedOptionalKeys) {
            if (status == STATUS_FIND_Pending_WarningUnsupportedOptionalKeys)
                logWarning(QStringLiteral("One or more Optional Keys were not supported for existence and/or "
                                          "matching for this Identifier."));
            if (datasetFollows) {
                DcmDataset* identifier = receiveDataset(presentationContext);
                if (identifier == nullptr)
                    return false;
                results.append(identifier);
            } else {
                logWarning(QStringLiteral("Recieved pending status without dataset."));
            }
            continue;
        }

        // Any other status is the final one: no further response will come. A data set it announces is read
        // and dropped, so that the association stays in step.
        if (datasetFollows) {
            DcmDataset* dropped = receiveDataset(presentationContext);
            if (dropped == nullptr)
                return false;
            delete dropped;
        }
        if (status == STATUS_Success) {
            logInfo(QStringLiteral("All identifier received."));
            break;
        }
        const QString finishedWithErrors = QStringLiteral("DIMSE message exchange finished with errors.");
        if (const StatusLine* line = findStatusLine(findStatusLines, status)) {
            logErrorAndEnd(QStringLiteral("Received status: `%1'.").arg(QLatin1String(line->text)),
                           finishedWithErrors);
        } else {
            logWarning(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)));
            logEndFailure(finishedWithErrors);
        }
        return false;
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
    // A class with an accepted context fits into a UID field; an instance UID that does not fit is refused
    // rather than cut into another UID.
    copyUid(storeRequest.AffectedSOPClassUID, sopClassUid);
    if (!copyUid(storeRequest.AffectedSOPInstanceUID, sopInstanceUid)) {
        logErrorAndEnd(QStringLiteral("UID: `%1' is longer than 64 characters.").arg(text(sopInstanceUid)),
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
    } else if (const StatusLine* line = findStatusLine(storeStatusLines, status)) {
        const QString message = QStringLiteral("Response status: `%1'.").arg(QLatin1String(line->text));
        if (line->failure) {
            logErrorAndEnd(message, statusFailed);
            return false;
        }
        logWarning(message);
    } else if (status == 0x0001 || (status & 0xf000) == 0xb000) {
        // Other warnings count as stored without a line of their own.
    } else {
        // Any other status is a failure: counting it as stored would delete the job's files.
        logErrorAndEnd(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)), statusFailed);
        return false;
    }
    logEnd(QStringLiteral("C-STORE finished."));
    return true;
}

bool DimseCHandler::find(const std::string& sopClassUid, DcmDataset* identifier, QList<DcmDataset*>& results)
{
    logBegin(QStringLiteral("C-FIND"));
    const QString findFailed = QStringLiteral("C-FIND failed.");

    const T_ASC_PresentationContextID presentationContext =
        association_ != nullptr ? ASC_findAcceptedPresentationContextID(association_, sopClassUid.c_str()) : 0;
    if (presentationContext == 0) {
        logErrorAndEnd(QStringLiteral("No accepted presentation context."), findFailed);
        return false;
    }

    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_FIND_RQ;
    T_DIMSE_C_FindRQ& findRequest = request.msg.CFindRQ;
    // A class with an accepted context fits into a UID field.
    copyUid(findRequest.AffectedSOPClassUID, sopClassUid);
    findRequest.MessageID = nextMessageId();
    findRequest.Priority = DIMSE_PRIORITY_LOW;
    findRequest.DataSetType = DIMSE_DATASET_PRESENT;

    T_DIMSE_Message response{};
    if (!exchange(presentationContext, request, identifier, response, results)) {
        logEndFailure(findFailed);
        return false;
    }
    logEnd(QStringLiteral("C-FIND finished."));
    return true;
}
