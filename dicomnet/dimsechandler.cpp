#include "dicomnet/dimsechandler.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "dicomnet/presentationcontext.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dimse.h>

namespace {

// The exchange of every composite request.
const DimseHandler::ExchangeRules exchangeRules{QStringLiteral("DIMSE message exchange failed."),
                                                QStringLiteral("DIMSE message exchange finished."), false};

// A status as the log writes it: lower-case hexadecimal digits without leading zeros.
QString statusText(DIC_US status)
{
    return QString::number(status, 16);
}

using Verdict = DimseCHandler::Verdict;

// C-STORE statuses with a line of their own, tested in this order.
const DimseCHandler::StatusLine storeStatusLines[] = {
    {0xff00, 0xa900, Verdict::Failure, "Error: Data Set does not match SOP Class"},
    {0xff00, 0xa700, Verdict::Failure, "Refused: Out of Resources"},
    {0xff00, 0xa800, Verdict::Failure, "Refused: SOP Class not supported"},
    {0xf000, 0xc000, Verdict::Failure, "Error: Cannot understand"},
    {0xffff, 0xb000, Verdict::Warning, "Coercion of Data Elements"},
    {0xffff, 0xb007, Verdict::Warning, "Data Set does not match SOP Class"},
    {0xffff, 0xb006, Verdict::Warning, "Elements Discarded"},
};

// Final C-FIND statuses with a line of their own.
const DimseCHandler::StatusLine findStatusLines[] = {
    {0xffff, 0xa900, Verdict::Failure, "Identifier does not match SOP Class"},
    {0xffff, 0xa700, Verdict::Failure, "Refused: Out of Resources"},
    {0xf000, 0xc000, Verdict::Failure, "Unable to process"},
};

} // namespace

DimseCHandler::DimseCHandler() = default;

std::unique_ptr<DcmDataset> DimseCHandler::receiveFindDataset(T_ASC_PresentationContextID& context)
{
    return receiveDataset(context, QStringLiteral("Receiving response dataset."),
                          QStringLiteral("Receiving response failed."), exchangeRules.failed);
}

DimseHandler::Answer DimseCHandler::judgeFindResponse(T_ASC_PresentationContextID& context,
                                                      const T_DIMSE_C_FindRSP& response, FindAnswers& answers,
                                                      int& arrived, bool& cancelled)
{
    const bool datasetFollows = response.DataSetType != DIMSE_DATASET_NULL;
    const DIC_US status = response.DimseStatus;
    if (status == STATUS_Pending || status == STATUS_FIND_Pending_WarningUnsupportedOptionalKeys) {
        if (status == STATUS_FIND_Pending_WarningUnsupportedOptionalKeys && !cancelled)
            logWarning(QStringLiteral("One or more Optional Keys were not supported for existence and/or "
                                      "matching for this Identifier."));
        if (!datasetFollows) {
            if (!cancelled)
                logWarning(QStringLiteral("Recieved pending status without dataset."));
            return cancelled ? Answer::PendingInSameWait : Answer::Pending;
        }
        // Received also when it is dropped, so that the association stays in step.
        if (cancelled) {
            if (!dropDataset(context, QString(), QStringLiteral("Receiving response failed."), exchangeRules.failed))
                return Answer::Failed;
            ++answers.count;
            ++arrived;
            return Answer::PendingInSameWait;
        }
        std::unique_ptr<DcmDataset> identifier = receiveFindDataset(context);
        if (!identifier)
            return Answer::Failed;
        ++answers.count;
        ++arrived;
        if (!answers.first)
            answers.first = std::move(identifier);
        if (arrived < 2)
            return Answer::Pending;
        // Two answers tell the several-matches case; a peer may have thousands more. The answers still on
        // their way when the peer sees the cancel are counted and dropped, all within the wait for one
        // response.
        if (DIMSE_sendCancelRequest(association(), context, response.MessageIDBeingRespondedTo).bad()) {
            logErrorAndEnd(QStringLiteral("Sending C-CANCEL failed."), exchangeRules.failed);
            return Answer::Failed;
        }
        cancelled = true;
        return Answer::PendingInSameWait;
    }

    // Any other status is the final one: no further response will come. A data set it announces is read and
    // dropped, so that the association stays in step.
    if (datasetFollows
        && !dropDataset(context, QStringLiteral("Receiving response dataset."),
                        QStringLiteral("Receiving response failed."), exchangeRules.failed))
        return Answer::Failed;
    if (cancelled) {
        // Cancel (0xFE00) as a rule, or the end of a query the peer finished before it saw the cancel.
        logInfo(QStringLiteral("Query cancelled after several matches: `%1' answers arrived.").arg(arrived));
        return Answer::Final;
    }
    if (status == STATUS_Success) {
        logInfo(QStringLiteral("All identifier received."));
        return Answer::Final;
    }
    const QString finishedWithErrors = QStringLiteral("DIMSE message exchange finished with errors.");
    if (const StatusLine* line = findStatusLine(findStatusLines, status)) {
        logErrorAndEnd(QStringLiteral("Received status: `%1'.").arg(QLatin1String(line->text)), finishedWithErrors);
    } else {
        logWarning(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)));
        logEndFailure(finishedWithErrors);
    }
    return Answer::Failed;
}

bool DimseCHandler::store(const std::string& sopClassUid, const std::string& sopInstanceUid, DcmDataset* dataset)
{
    LogStep step(QStringLiteral("C-STORE."), QStringLiteral("C-STORE failed."));

    // A dataset read from a file is sent in the first context accepted for its class; one built in memory has
    // no transfer syntax yet and is looked up with the empty syntax.
    const DcmXfer transferSyntax(dataset != nullptr ? dataset->getOriginalXfer() : EXS_Unknown);
    const T_ASC_PresentationContextID presentationContext = acceptedPresentationContext(
        association(), sopClassUid, transferSyntax.getXfer() == EXS_Unknown ? transferSyntax.getXferID() : nullptr);
    if (presentationContext == 0) {
        logError(QStringLiteral("No accepted Presentation Context found for SOP Class: `%1' and Transfer "
                                      "Syntax: `%2'.")
                           .arg(fromDicomText(sopClassUid), QLatin1String(transferSyntax.getXferName())));
        step.fail();
        return false;
    }

    T_DIMSE_Message request{};
    request.CommandField = DIMSE_C_STORE_RQ;
    T_DIMSE_C_StoreRQ& storeRequest = request.msg.CStoreRQ;
    // A class with an accepted context fits into a UID field; an instance UID that does not fit is refused
    // rather than cut into another UID.
    copyUid(storeRequest.AffectedSOPClassUID, sopClassUid);
    if (!copyUid(storeRequest.AffectedSOPInstanceUID, sopInstanceUid)) {
        return step.failWith(QStringLiteral("UID: `%1' is longer than 64 characters.").arg(fromDicomText(sopInstanceUid)));
    }
    storeRequest.MessageID = nextMessageId();
    storeRequest.Priority = DIMSE_PRIORITY_LOW;
    storeRequest.DataSetType = DIMSE_DATASET_PRESENT;

    T_DIMSE_Message response{};
    // The status of a C-STORE response is judged below.
    const auto judge = [](T_ASC_PresentationContextID&, const T_DIMSE_Message&) { return Answer::Final; };
    if (!exchange(exchangeRules, presentationContext, request, dataset, response, judge)) {
        step.fail();
        return false;
    }

    const DIC_US status = response.msg.CStoreRSP.DimseStatus;
    const QString statusFailed = QStringLiteral("C_STORE failed.");
    if (status == STATUS_Success) {
        logSuccess(QStringLiteral("Response status: OK."));
    } else if (const StatusLine* line = findStatusLine(storeStatusLines, status)) {
        const QString message = QStringLiteral("Response status: `%1'.").arg(QLatin1String(line->text));
        if (line->verdict == Verdict::Failure) {
            logError(message);
            step.fail(statusFailed, LogLevel::Error);
            return false;
        }
        logWarning(message);
    } else if (status == 0x0001 || (status & 0xf000) == 0xb000) {
        // Other warnings count as stored without a line of their own.
    } else {
        // Any other status is a failure: counting it as stored would delete the job's files.
        logError(QStringLiteral("Unknwon status received: `%1'.").arg(statusText(status)));
        step.fail(statusFailed, LogLevel::Error);
        return false;
    }
    step.end(QStringLiteral("C-STORE finished."));
    return true;
}

bool DimseCHandler::find(const std::string& sopClassUid, DcmDataset* identifier, FindAnswers& answers)
{
    LogStep step(QStringLiteral("C-FIND"), QStringLiteral("C-FIND failed."));

    const T_ASC_PresentationContextID presentationContext = acceptedPresentationContext(association(), sopClassUid);
    if (presentationContext == 0) {
        return step.failWith(QStringLiteral("No accepted presentation context."));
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
    int arrived = 0;
    bool cancelled = false;
    const auto judge = [&](T_ASC_PresentationContextID& context, const T_DIMSE_Message& answer) {
        return judgeFindResponse(context, answer.msg.CFindRSP, answers, arrived, cancelled);
    };
    if (!exchange(exchangeRules, presentationContext, request, identifier, response, judge)) {
        step.fail();
        return false;
    }
    step.end(QStringLiteral("C-FIND finished."));
    return true;
}
