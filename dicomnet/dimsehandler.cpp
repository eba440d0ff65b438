#include "dicomnet/dimsehandler.h"

#include "core/log.h"
#include "dicomnet/datasetreceipt.h"
#include "dicomnet/presentationcontext.h"
#include "dicomnet/responsewait.h"
#include "dicomnet/scu.h"

#include <QElapsedTimer>

#include <dcmtk/dcmdata/dcdatset.h>

#include <utility>

namespace {

// How long the wait for one normalized response may last in total when the receive calls have no time-out of
// their own: the toolkit's own socket time-out.
constexpr int fixedResponseLimit = 60;

template <typename Response>
DimseHandler::ResponseFields fieldsOf(const Response& response)
{
    return {response.MessageIDBeingRespondedTo, response.DimseStatus, response.DataSetType};
}

// Hands a toolkit out-parameter to its owner when the call it was passed to returns: the toolkit's
// `T** out` is written into a raw pointer that the owner takes over at the end of the full expression.
template <typename T>
class Adopt {
public:
    explicit Adopt(std::unique_ptr<T>& owner) : owner_(owner) {}
    ~Adopt() { owner_.reset(raw_); }
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;
    operator T**() { return &raw_; }

private:
    std::unique_ptr<T>& owner_;
    T* raw_ = nullptr;
};

bool hasElements(const DcmDataset* dataset)
{
    return dataset != nullptr && dataset->card() > 0;
}

} // namespace

DimseHandler::DimseHandler() = default;

DimseHandler::~DimseHandler() = default;

void DimseHandler::attach(const Scu* scu)
{
    scu_ = scu;
}

T_ASC_Association* DimseHandler::association() const
{
    return scu_ != nullptr ? scu_->association() : nullptr;
}

void DimseHandler::setEventReportReader(EventReportReader reader)
{
    eventReportReader_ = std::move(reader);
}

void DimseHandler::setBlockingMode(int blockingMode, int timeout)
{
    blockingMode_ = blockingMode;
    timeout_ = timeout;
}

T_ASC_PresentationContextID DimseHandler::findPresentationContext(const std::string& sopClassUid,
                                                                  const std::string& metaSopClassUid) const
{
    return acceptedPresentationContext(association(), metaSopClassUid.empty() ? sopClassUid : metaSopClassUid);
}

DIC_US DimseHandler::nextMessageId()
{
    return association()->nextMsgID++;
}

T_DIMSE_BlockingMode DimseHandler::dimseBlockingMode() const
{
    return blockingMode_ == 0 ? DIMSE_BLOCKING : DIMSE_NONBLOCKING;
}

int DimseHandler::responseLimit() const
{
    return dimseBlockingMode() == DIMSE_NONBLOCKING && timeout_ > 0 ? timeout_ : fixedResponseLimit;
}

bool DimseHandler::copyUid(DIC_UI& target, const std::string& uid)
{
    if (uid.size() >= sizeof(DIC_UI))
        return false;
    OFStandard::strlcpy(target, uid.c_str(), sizeof(DIC_UI));
    return true;
}

DimseHandler::ResponseFields DimseHandler::responseFields(const T_DIMSE_Message& response)
{
    switch (response.CommandField) {
    case DIMSE_C_STORE_RSP: return fieldsOf(response.msg.CStoreRSP);
    case DIMSE_C_FIND_RSP: return fieldsOf(response.msg.CFindRSP);
    case DIMSE_N_GET_RSP: return fieldsOf(response.msg.NGetRSP);
    case DIMSE_N_SET_RSP: return fieldsOf(response.msg.NSetRSP);
    case DIMSE_N_ACTION_RSP: return fieldsOf(response.msg.NActionRSP);
    case DIMSE_N_CREATE_RSP: return fieldsOf(response.msg.NCreateRSP);
    default: return {};
    }
}

bool DimseHandler::prepareRequest(T_DIMSE_Message& request, const DcmDataset* dataset, DIC_US& messageId,
                                  T_DIMSE_Command& expected)
{
    const T_DIMSE_DataSetType dataSetType = hasElements(dataset) ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    auto prepare = [&](auto& fields, T_DIMSE_Command answer) {
        fields.DataSetType = dataSetType;
        messageId = fields.MessageID;
        expected = answer;
        return true;
    };
    switch (request.CommandField) {
    case DIMSE_C_STORE_RQ: return prepare(request.msg.CStoreRQ, DIMSE_C_STORE_RSP);
    case DIMSE_C_FIND_RQ: return prepare(request.msg.CFindRQ, DIMSE_C_FIND_RSP);
    case DIMSE_N_GET_RQ: return prepare(request.msg.NGetRQ, DIMSE_N_GET_RSP);
    case DIMSE_N_SET_RQ: return prepare(request.msg.NSetRQ, DIMSE_N_SET_RSP);
    case DIMSE_N_ACTION_RQ: return prepare(request.msg.NActionRQ, DIMSE_N_ACTION_RSP);
    case DIMSE_N_CREATE_RQ: return prepare(request.msg.NCreateRQ, DIMSE_N_CREATE_RSP);
    default: return false;
    }
}

bool DimseHandler::exchange(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                            T_DIMSE_Message& request, DcmDataset* dataset, T_DIMSE_Message& response,
                            const ResponseHandler& handle)
{
    logBegin(QStringLiteral("DIMSE messages exchange."));
    T_DIMSE_Command expected;
    DIC_US messageId = 0;
    if (!sendRequest(rules, presentationContext, request, dataset, messageId, expected))
        return false;
    return receiveResponses(rules, presentationContext, messageId, expected, response, handle);
}

bool DimseHandler::sendRequest(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                               T_DIMSE_Message& request, DcmDataset* dataset, DIC_US& messageId,
                               T_DIMSE_Command& expected)
{
    if (!prepareRequest(request, dataset, messageId, expected)) {
        logErrorAndEnd(QStringLiteral("Unrecognized message type."), rules.failed);
        return false;
    }

    logInfo(QStringLiteral("Sending request."));
    // An empty data set is not sent: the toolkit would send its (empty) encoding after a null data set type.
    if (DIMSE_sendMessageUsingMemoryData(association(), presentationContext, &request, nullptr,
                                         hasElements(dataset) ? dataset : nullptr, nullptr, nullptr).bad()) {
        logErrorAndEnd(QStringLiteral("Sending request failed."), rules.failed);
        return false;
    }
    return true;
}

bool DimseHandler::receiveResponses(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                                    DIC_US messageId, T_DIMSE_Command expected, T_DIMSE_Message& response,
                                    const ResponseHandler& handle)
{
    // The wait for each response is bounded in total, not per message or per read: a printer that keeps
    // sending event reports, or a peer that sends its response a byte at a time, must not hold the service.
    // The connection fails any read past the bound; each receive of a normalized exchange also waits at most
    // for what is left of it.
    const int limit = responseLimit();
    ResponseWait responseWait(association(), limit);
    QElapsedTimer waiting;
    waiting.start();
    bool quiet = false;
    bool eventReports = false;
    for (;;) {
        T_DIMSE_BlockingMode mode = dimseBlockingMode();
        int wait = timeout_;
        if (rules.normalized) {
            const qint64 left = qint64(limit) * 1000 - waiting.elapsed();
            if (left <= 0) {
                logErrorAndEnd(QStringLiteral("No response received within `%1' seconds.").arg(limit), rules.failed);
                return false;
            }
            mode = DIMSE_NONBLOCKING;
            wait = int((left + 999) / 1000);
        }
        T_ASC_PresentationContextID context = presentationContext;
        // No operation uses a status detail; its owner frees it.
        std::unique_ptr<DcmDataset> statusDetail;
        // The answers a cancelled query still receives are not written one by one.
        if (!quiet)
            logInfo(QStringLiteral("Receiving response."));
        const bool received = DIMSE_receiveCommand(association(), mode, wait, &context, &response,
                                                   Adopt<DcmDataset>(statusDetail), nullptr)
                                  .good();
        if (!received) {
            // Event reports that used up the wait are named as such; a peer that sent nothing (or a response
            // it did not finish) has its receipt fail as any other.
            if (eventReports && responseWait.expired())
                logErrorAndEnd(QStringLiteral("No response received within `%1' seconds.").arg(limit), rules.failed);
            else
                logErrorAndEnd(QStringLiteral("Receiving response failed."), rules.failed);
            return false;
        }
        if (rules.normalized && response.CommandField == DIMSE_N_EVENT_REPORT_RQ) {
            if (!answerEventReport(context, response, rules.failed))
                return false;
            eventReports = true;
            continue;
        }
        if (!answersRequest(rules, response, messageId, expected))
            return false;
        switch (handle(context, response)) {
        case Answer::Pending:
            // The next response has a wait of its own.
            responseWait.restart();
            waiting.restart();
            eventReports = false;
            continue;
        case Answer::PendingInSameWait:
            quiet = true;
            continue;
        case Answer::Failed: return false;
        case Answer::Final: logEnd(rules.finished); return true;
        }
    }
}

bool DimseHandler::answersRequest(const ExchangeRules& rules, const T_DIMSE_Message& response, DIC_US messageId,
                                  T_DIMSE_Command expected)
{
    if (response.CommandField != expected) {
        logErrorAndEnd(QStringLiteral("Unexpected response command field."), rules.failed);
        return false;
    }
    if (responseFields(response).messageIdBeingRespondedTo != messageId) {
        logErrorAndEnd(QStringLiteral("Unexpected response message ID."), rules.failed);
        return false;
    }
    return true;
}

std::unique_ptr<DcmDataset> DimseHandler::receiveDataset(T_ASC_PresentationContextID& context,
                                                         const QString& receiving, const QString& failure,
                                                         const QString& failed)
{
    if (!receiving.isEmpty())
        logInfo(receiving);
    std::unique_ptr<DcmDataset> dataset;
    switch (receiveBoundedDataset(association(), dimseBlockingMode(), timeout_, context, responseDatasetLimit,
                                  &dataset)) {
    case DatasetReceipt::Received: return dataset;
    case DatasetReceipt::TooLarge:
        logError(QStringLiteral("Received dataset is larger than `%1' bytes. It is dropped.")
                     .arg(qulonglong(responseDatasetLimit)));
        break;
    case DatasetReceipt::Unreadable:
    case DatasetReceipt::Failed: break;
    }
    logErrorAndEnd(failure, failed);
    return nullptr;
}

bool DimseHandler::dropDataset(T_ASC_PresentationContextID& context, const QString& receiving,
                               const QString& failure, const QString& failed)
{
    if (!receiving.isEmpty())
        logInfo(receiving);
    if (receiveBoundedDataset(association(), dimseBlockingMode(), timeout_, context, 0, nullptr)
        == DatasetReceipt::Received)
        return true;
    logErrorAndEnd(failure, failed);
    return false;
}

bool DimseHandler::answerEventReport(T_ASC_PresentationContextID presentationContext, const T_DIMSE_Message& event,
                                     const QString& failed)
{
    const T_DIMSE_N_EventReportRQ& report = event.msg.NEventReportRQ;
    logInfo(QStringLiteral("Handling N-EVENT-REPORT request."));
    T_ASC_PresentationContextID context = presentationContext;
    // The event's information is kept only for a reader, and only within its bound: information that is too
    // large or cannot be read is dropped, and the event is still answered, as one without information.
    std::unique_ptr<DcmDataset> information;
    if (report.DataSetType != DIMSE_DATASET_NULL) {
        logInfo(QStringLiteral("Receiving dataset."));
        const bool keep = static_cast<bool>(eventReportReader_);
        if (receiveBoundedDataset(association(), dimseBlockingMode(), timeout_, context, eventInformationLimit,
                                  keep ? &information : nullptr)
            == DatasetReceipt::Failed) {
            logErrorAndEnd(QStringLiteral("Receiving dataset failed."), failed);
            return false;
        }
    }
    if (eventReportReader_)
        eventReportReader_(report, information.get());

    T_DIMSE_Message answer{};
    answer.CommandField = DIMSE_N_EVENT_REPORT_RSP;
    T_DIMSE_N_EventReportRSP& reply = answer.msg.NEventReportRSP;
    reply.MessageIDBeingRespondedTo = report.MessageID;
    reply.DimseStatus = STATUS_Success;
    reply.DataSetType = DIMSE_DATASET_NULL;
    reply.EventTypeID = report.EventTypeID;
    reply.opts = O_NEVENTREPORT_EVENTTYPEID;

    logInfo(QStringLiteral("Sending N-EVENT-REPORT response."));
    if (DIMSE_sendMessageUsingMemoryData(association(), presentationContext, &answer, nullptr, nullptr, nullptr,
                                         nullptr).bad()) {
        logErrorAndEnd(QStringLiteral("Sending response failed."), failed);
        return false;
    }
    return true;
}
