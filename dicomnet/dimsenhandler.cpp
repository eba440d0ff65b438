/*
 * Implements the requesting side of N-GET, N-SET, N-CREATE and N-ACTION on top of the base
 * handler's request path. Each public operation builds its command and calls perform. perform
 * opens a log step, checks the UIDs and finds the presentation context in start, copies the UIDs
 * with copyUids, takes the next message ID and hands the request to run. run gives exchange a
 * judge that receives any response data set and then checks the status against the N-service
 * table. The step is failed by run or ended by perform.
 */
#include "dicomnet/dimsenhandler.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/dimse.h>

namespace {

// Shared by the rules and by run's judge, so every failure inside the exchange closes the block
// with the same line.
const QString exchangeFailed = QStringLiteral("DIMSE Message exchange failed.");

// The exchange of every normalized request.
const DimseHandler::ExchangeRules exchangeRules{exchangeFailed, QStringLiteral("Exchanging DIMSE messages finished."),
                                                true};

// UIDs for the log: those of a print run may come from the printer, so they are capped like all outside text.
QString uidText(const std::string& value)
{
    return outsideText(fromDicomText(value));
}

// The N-service statuses (DICOM PS3.7 Annex C, PS3.4 Annex H), tested in this order.
using Verdict = DimseNHandler::Verdict;
// findStatusLine returns the first line whose masked status equals value, so order settles
// overlaps: 0xA7F3 & 0xFF00 = 0xA700 gives Out of resources, and 0xB105 & 0xF000 = 0xB000 gives
// Service. Service lines have no text because checkStatus never logs them. Success (0x0000) is not
// listed; checkStatus handles it before the lookup.
const DimseNHandler::StatusLine statusLines[] = {
    {0xffff, 0x0001, Verdict::Warning, "Requested optional attributes are not supported"},
    {0xffff, 0x0105, Verdict::Failure, "No such attribute"},
    {0xffff, 0x0106, Verdict::Failure, "Invalid attribute value"},
    {0xffff, 0x0107, Verdict::Warning, "Attributes list Error"},
    {0xffff, 0x0110, Verdict::Failure, "Processing failure"},
    {0xffff, 0x0111, Verdict::Failure, "Duplicate SOP instance"},
    {0xffff, 0x0112, Verdict::Failure, "No such object instance"},
    {0xffff, 0x0113, Verdict::Failure, "No such event type"},
    {0xffff, 0x0114, Verdict::Failure, "No such argument"},
    {0xffff, 0x0115, Verdict::Failure, "Invalid argument value"},
    {0xffff, 0x0116, Verdict::Warning, "Attribute value out of range"},
    {0xffff, 0x0117, Verdict::Failure, "Invalid object instance"},
    {0xffff, 0x0118, Verdict::Failure, "No such SOP Class"},
    {0xffff, 0x0119, Verdict::Failure, "Class interface conflict"},
    {0xffff, 0x0120, Verdict::Failure, "Missing attribute"},
    {0xffff, 0x0121, Verdict::Failure, "Missing attribute value"},
    {0xffff, 0x0122, Verdict::Failure, "SOP Class not supported"},
    {0xffff, 0x0123, Verdict::Failure, "No such action"},
    {0xffff, 0x0124, Verdict::Failure, "Not authorized"},
    {0xffff, 0x0210, Verdict::Failure, "Duplicate invokation"},
    {0xffff, 0x0211, Verdict::Failure, "Unrecognized operation"},
    {0xffff, 0x0212, Verdict::Failure, "Mistyped argument"},
    {0xffff, 0x0213, Verdict::Failure, "Resource limitation"},
    {0xff00, 0xa700, Verdict::Failure, "Out of resources"},
    {0xff00, 0xa900, Verdict::Failure, "Data set does not match SOP class"},
    {0xf000, 0xb000, Verdict::Service, nullptr},
    {0xf000, 0xc000, Verdict::Service, nullptr},
    {0xffff, 0xfe00, Verdict::Failure, "Cancel"},
};

} // namespace

DimseNHandler::DimseNHandler() = default;

bool DimseNHandler::checkStatus(DIC_US status)
{
    // Tested before the table: no table line matches 0x0000, so without this step success would
    // fall through to the unrecognized branch.
    if (status == STATUS_Success) {
        logSuccess(QStringLiteral("Response status: OK."));
        return true;
    }
    if (const StatusLine* line = findStatusLine(statusLines, status)) {
        switch (line->verdict) {
        case Verdict::Warning:
            logWarning(QStringLiteral("Response status: `%1'.").arg(QLatin1String(line->text)));
            return true;
        case Verdict::Failure:
            logError(QStringLiteral("Response status: `%1'.").arg(QLatin1String(line->text)));
            return false;
        // No line is logged: the caller, who receives the status, words and judges it.
        case Verdict::Service:
            return true;
        }
    }
    // A status no table knows cannot be taken for success.
    logError(QStringLiteral("Unrecognized status = `%1'.").arg(QString::number(status, 16)));
    // For example, 0xD001 matches no line and is logged as `d001'.
    return false;
}

T_ASC_PresentationContextID DimseNHandler::start(LogStep& step, const std::string& sopClassUid,
                                                 const std::string& sopInstanceUid, bool instanceRequired,
                                                 const std::string& metaSopClassUid, bool modificationListMissing)
{
    // Each check fails the step through failWith, which logs and ends it, and returns 0 so that
    // perform stops before any request field is touched.
    if (sopClassUid.empty()) {
        step.failWith(QStringLiteral("Empty SOP Class UID passed."));
        return 0;
    }
    logInfo(QStringLiteral("SOP Class UID: `%1'.").arg(uidText(sopClassUid)));
    if (instanceRequired) {
        if (sopInstanceUid.empty()) {
            step.failWith(QStringLiteral("Empty SOP Instance UID passed."));
            return 0;
        }
        logInfo(QStringLiteral("SOP Instance UID: `%1'.").arg(uidText(sopInstanceUid)));
    } else if (!sopInstanceUid.empty()) {
        logWarning(QStringLiteral("Passed SOP Instance UID is not empty."));
        logInfo(QStringLiteral("SOP Instance UID: `%1'.").arg(uidText(sopInstanceUid)));
    }
    if (!metaSopClassUid.empty())
        logInfo(QStringLiteral("Meta SOP Class UID: `%1'.").arg(uidText(metaSopClassUid)));
    // Checked after the UIDs are logged, so the log of a refused N-SET still names its target.
    if (modificationListMissing) {
        step.failWith(QStringLiteral("Empty modification list dataset."));
        return 0;
    }
    // The meta SOP class is used when it is given. A result of 0 means the peer accepted neither,
    // and it is also the value that tells perform to stop.
    const T_ASC_PresentationContextID context = findPresentationContext(sopClassUid, metaSopClassUid);
    if (context == 0)
        step.failWith(QStringLiteral("There is no accepted presentation context for given SOP Class or Meta SOP "
                                     "Class."));
    return context;
}

bool DimseNHandler::copyUids(DIC_UI& classField, const std::string& sopClassUid, DIC_UI& instanceField,
                             const std::string& sopInstanceUid, LogStep& step)
{
    // A UID that does not fit is refused rather than cut into another UID.
    for (const std::string* uid : {&sopClassUid, &sopInstanceUid}) {
        // Both UIDs are checked before either is copied, so a refusal leaves the request fields
        // untouched. DIC_UI holds 64 characters plus the terminator: a 64-character UID (size 64 <
        // 65) fits, and a 65-character one is refused. This check is why the results of copyUid
        // can be ignored below.
        if (uid->size() >= sizeof(DIC_UI)) {
            return step.failWith(QStringLiteral("UID: `%1' is longer than 64 characters.").arg(uidText(*uid)));
        }
    }
    copyUid(classField, sopClassUid);
    copyUid(instanceField, sopInstanceUid);
    return true;
}

bool DimseNHandler::run(T_ASC_PresentationContextID presentationContext, T_DIMSE_Message& request,
                        DcmDataset* dataset, T_DIMSE_Message& response, DIC_US& status,
                        std::unique_ptr<DcmDataset>& responseDataset, LogStep& step)
{
    // Emptied first so that a data set from an earlier call is never taken for this one's.
    responseDataset.reset();
    const auto judge = [this, &responseDataset](T_ASC_PresentationContextID& context,
                                                const T_DIMSE_Message& answer) {
        const ResponseFields fields = responseFields(answer);
        // The data set is received before the status is judged, so responseDataset holds it even
        // when the status then fails the operation.
        if (fields.dataSetType != DIMSE_DATASET_NULL) {
            responseDataset = receiveDataset(context, QStringLiteral("Response dataset present. Receiving."),
                                             QStringLiteral("DIMSE response dataset receiving failed"), exchangeFailed);
            // receiveDataset has already logged the failure and closed the block, so only the
            // verdict is returned.
            if (!responseDataset)
                return Answer::Failed;
        }
        if (!checkStatus(fields.status)) {
            // A failing status has to close the exchange's block here, as receiveDataset does for
            // its own failures.
            logEndFailure(exchangeFailed);
            return Answer::Failed;
        }
        // Final: the first matching response ends the exchange; these requests expect no pending
        // responses.
        return Answer::Final;
    };
    if (!exchange(exchangeRules, presentationContext, request, dataset, response, judge)) {
        // The exchange's block is already closed; this ends the operation's step with its failed
        // line.
        step.fail();
        return false;
    }
    // Written only after the exchange succeeded, so on failure status keeps the caller's value.
    status = responseFields(response).status;
    return true;
}

bool DimseNHandler::perform(const Texts& texts, const Target& target, T_DIMSE_Message& request,
                            const RequestFields& fields, DcmDataset* dataset, DIC_US& status,
                            std::unique_ptr<DcmDataset>& response,
                            const std::function<void(const T_DIMSE_Message&)>& answered)
{
    // The texts are 8-bit literals, read as Latin-1.
    LogStep step(QLatin1String(texts.begin), QLatin1String(texts.failed));
    const T_ASC_PresentationContextID context =
        start(step, target.sopClassUid, target.sopInstanceUid, target.instanceRequired, target.metaSopClassUid,
              target.modificationListMissing);
    if (context == 0
        || !copyUids(fields.sopClassUid, target.sopClassUid, fields.sopInstanceUid, target.sopInstanceUid, step))
        return false;
    // Taken only after every check has passed, so a refused request uses up no message ID from the
    // association's counter.
    fields.messageId = nextMessageId();

    // Zero-initialised. answered reads it only after run has filled it with the final response.
    T_DIMSE_Message answer{};
    if (!run(context, request, dataset, answer, status, response, step))
        return false;
    if (answered)
        answered(answer);
    // run leaves the step open on success. It ends here, after answered, so the lines that
    // answered logs fall inside the block.
    step.end(QLatin1String(texts.finished));
    return true;
}

bool DimseNHandler::nGet(const std::string& sopClassUid, const std::string& sopInstanceUid, DIC_US* attributeList,
                         int count, DIC_US& status, std::unique_ptr<DcmDataset>& response, const std::string& metaSopClassUid)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_GET_RQ;
    T_DIMSE_N_GetRQ& get = request.msg.NGetRQ;
    get.AttributeIdentifierList = attributeList;
    // A null list sends a count of 0, which asks for all attributes, whatever count the caller
    // passed.
    get.ListCount = attributeList != nullptr ? count : 0;
    // The dataset argument is nullptr: an N-GET request carries no data set.
    return perform({"N-GET.", "N-GET finished.", "N-GET failed."},
                   {sopClassUid, sopInstanceUid, true, metaSopClassUid}, request,
                   {get.RequestedSOPClassUID, get.RequestedSOPInstanceUID, get.MessageID}, nullptr, status, response);
}

bool DimseNHandler::nSet(const std::string& sopClassUid, const std::string& sopInstanceUid,
                         DcmDataset* modificationList, DIC_US& status, std::unique_ptr<DcmDataset>& response,
                         const std::string& metaSopClassUid)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_SET_RQ;
    T_DIMSE_N_SetRQ& set = request.msg.NSetRQ;
    // modificationListMissing makes start refuse a null list; a non-null list is sent as the
    // request's data set.
    return perform({"N-SET.", "N-SET finised.", "N-SET failed."},
                   {sopClassUid, sopInstanceUid, true, metaSopClassUid, modificationList == nullptr}, request,
                   {set.RequestedSOPClassUID, set.RequestedSOPInstanceUID, set.MessageID}, modificationList, status,
                   response);
}

bool DimseNHandler::nCreate(const std::string& sopClassUid, std::string& sopInstanceUid, DcmDataset* attributes,
                            DIC_US& status, std::unique_ptr<DcmDataset>& response, const std::string& metaSopClassUid)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_CREATE_RQ;
    T_DIMSE_N_CreateRQ& create = request.msg.NCreateRQ;
    // The flag tells the peer that the request names the instance. Without it, the peer chooses
    // the instance UID.
    if (!sopInstanceUid.empty())
        create.opts = O_NCREATE_AFFECTEDSOPINSTANCEUID;
    const auto keepInstance = [&sopInstanceUid](const T_DIMSE_Message& answer) {
        const T_DIMSE_N_CreateRSP& created = answer.msg.NCreateRSP;
        // The UID is written back only when the response carries it; otherwise sopInstanceUid
        // keeps what the caller passed, even if that was empty.
        if ((created.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) != 0) {
            sopInstanceUid = created.AffectedSOPInstanceUID;
            logInfo(QStringLiteral("Affected SOP Instance UID: `%1'.").arg(uidText(sopInstanceUid)));
        }
    };
    // instanceRequired is false: an empty UID is allowed here, and copyUids copies it as an empty
    // field.
    return perform({"N-CREATE.", "N-CREATE finished.", "N-CREATE failed."},
                   {sopClassUid, sopInstanceUid, false, metaSopClassUid}, request,
                   {create.AffectedSOPClassUID, create.AffectedSOPInstanceUID, create.MessageID}, attributes, status,
                   response, keepInstance);
}

bool DimseNHandler::nAction(const std::string& sopClassUid, const std::string& sopInstanceUid, DIC_US actionTypeId,
                            DcmDataset* actionInformation, DIC_US& status, std::unique_ptr<DcmDataset>& response,
                            const std::string& metaSopClassUid)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ& action = request.msg.NActionRQ;
    // actionInformation is optional and is passed on unchanged as the request's data set.
    action.ActionTypeID = actionTypeId;
    return perform({"N-ACTION.", "N-ACTION finished.", "N-ACTION failed."},
                   {sopClassUid, sopInstanceUid, true, metaSopClassUid}, request,
                   {action.RequestedSOPClassUID, action.RequestedSOPInstanceUID, action.MessageID},
                   actionInformation, status, response);
}
