#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class DcmDataset;
class Scu;

// The base of the DIMSE message handlers: the association every message of the handler travels on, the DIMSE
// blocking mode and timeout of every receive call, the lookup of accepted presentation contexts, and the one
// request path every operation of the handlers goes through. A client attaches its Scu once (and sets the mode
// after connecting); the handler never opens, releases or aborts the association.
class DimseHandler {
public:
    DimseHandler();
    virtual ~DimseHandler();

    // The Scu whose association every message travels on. The handler keeps no copy of the association: it asks
    // the Scu at each use, so an association the Scu has released or aborted is never used. Null detaches.
    void attach(const Scu* scu);
    // Stores the blocking mode (0 blocking, 1 non-blocking) and the timeout in seconds of every receive call.
    void setBlockingMode(int blockingMode, int timeout);

    // What a peer's N-EVENT-REPORT request told: its command (event type, affected class and instance) and its
    // event information, null when it brought none or none that could be read within eventInformationLimit.
    // Called after the event information was read and before the answer is sent.
    using EventReportReader =
        std::function<void(const T_DIMSE_N_EventReportRQ& report, DcmDataset* information)>;
    // The largest event information kept for the reader: a printer tells a few short texts.
    static constexpr std::size_t eventInformationLimit = 64 * 1024;
    // The reader of the event reports the peer sends during a normalized exchange; without one (the default)
    // their information is dropped unread. Every event report is answered with success either way.
    void setEventReportReader(EventReportReader reader);

    // The identifier of an accepted presentation context for the meta SOP class when it is not empty, else for
    // the SOP class; 0 when there is none.
    T_ASC_PresentationContextID findPresentationContext(const std::string& sopClassUid,
                                                        const std::string& metaSopClassUid) const;

    // The terms of the request path, named also by the handlers' own tables.

    // The fields every response has, whatever its command.
    struct ResponseFields {
        DIC_US messageIdBeingRespondedTo = 0;
        DIC_US status = 0;
        T_DIMSE_DataSetType dataSetType = DIMSE_DATASET_NULL;
    };

    // How one kind of exchange words its log block and waits for its response.
    struct ExchangeRules {
        QString failed;    // ends the block after a failure
        QString finished;  // ends the block after success
        // The normalized services: event reports the peer sends before the response are answered, and the wait
        // for the response is bounded in total rather than per message.
        bool normalized;
    };

    // What an operation makes of a response that matched its request.
    enum class Answer {
        Final,    // the exchange ends with it
        Pending,  // another response follows, with a wait of its own
        PendingInSameWait,  // another response follows within what is left of this response's wait
        Failed    // the exchange failed: logged, the block closed
    };

    // How a handler's status table judges a status.
    enum class Verdict {
        Warning,  // passes, with its line at WARNING
        Failure,  // fails the operation, with its line at ERROR
        Service   // a status of the service class (0xBxxx warnings, 0xCxxx failures): passes to the caller, who
                  // words and judges it
    };

    // A status (or range of statuses: those equal to `value` in the bits of `mask`) with its verdict and its
    // words in the log.
    struct StatusLine {
        DIC_US mask;
        DIC_US value;
        Verdict verdict;
        const char* text;
    };

protected:
    // The first line of the table that the status matches; null when none does.
    template <std::size_t count>
    static const StatusLine* findStatusLine(const StatusLine (&lines)[count], DIC_US status)
    {
        for (const StatusLine& line : lines) {
            if ((status & line.mask) == line.value)
                return &line;
        }
        return nullptr;
    }

    // Judges one matching response; may receive the data set it announces on the context.
    using ResponseHandler =
        std::function<Answer(T_ASC_PresentationContextID& context, const T_DIMSE_Message& response)>;

    // The association's message counter: its value now, then advanced (wrapping at 16 bits). The counter
    // belongs to the association, so message IDs are unique across all handlers that share it.
    DIC_US nextMessageId();
    T_DIMSE_BlockingMode dimseBlockingMode() const;
    // Copies a UID into a message field; false when it is too long for DICOM (more than 64 characters).
    static bool copyUid(DIC_UI& target, const std::string& uid);
    static ResponseFields responseFields(const T_DIMSE_Message& response);

    // The one request path: prepares the built request (its data set type and the response that answers it),
    // sends it with the data set (an empty one is not sent), and receives until a response of the expected
    // command and message ID; `handle` judges each such response. Inside its own log block.
    bool exchange(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                  T_DIMSE_Message& request, DcmDataset* dataset, T_DIMSE_Message& response,
                  const ResponseHandler& handle);
    // Receives the data set a message announced, after the line `receiving` (none when empty); null after a
    // failed receipt, with the line `failure` and the block closed with `failed`. A data set larger than
    // responseDatasetLimit is read to its end and dropped, and fails the receipt with a line of its own.
    std::unique_ptr<DcmDataset> receiveDataset(T_ASC_PresentationContextID& context, const QString& receiving,
                                               const QString& failure, const QString& failed);
    // Reads the data set a message announced to its end and keeps nothing of it, however large; false, with
    // the lines as above, when it cannot be read.
    bool dropDataset(T_ASC_PresentationContextID& context, const QString& receiving, const QString& failure,
                     const QString& failed);

    // The association the attached Scu holds now; null when it holds none.
    T_ASC_Association* association() const;

    int blockingMode_ = 0;
    int timeout_ = -1;

private:
    const Scu* scu_ = nullptr;
    EventReportReader eventReportReader_;

    // Sets the request's data set type (present only for a dataset with elements) and tells its message ID and
    // the command of the response that answers it. False for a command that no handler sends.
    static bool prepareRequest(T_DIMSE_Message& request, const DcmDataset* dataset, DIC_US& messageId,
                               T_DIMSE_Command& expected);
    // The steps of exchange, in the order of its log; a step that fails has closed the block. The request
    // prepared and sent, with its message ID and the command of the response that answers it.
    bool sendRequest(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                     T_DIMSE_Message& request, DcmDataset* dataset, DIC_US& messageId, T_DIMSE_Command& expected);
    // Receives until the handler's judgement ends the exchange: event reports of a normalized exchange answered,
    // each response that answers the request judged by `handle`, every wait bounded as the rules say.
    bool receiveResponses(const ExchangeRules& rules, T_ASC_PresentationContextID presentationContext,
                          DIC_US messageId, T_DIMSE_Command expected, T_DIMSE_Message& response,
                          const ResponseHandler& handle);
    // Whether the response has the expected command and answers the request's message ID.
    static bool answersRequest(const ExchangeRules& rules, const T_DIMSE_Message& response, DIC_US messageId,
                               T_DIMSE_Command expected);
    // Receives the data set of an N-EVENT-REPORT request (if any), hands it with the request to the event report
    // reader (when there is one), drops it and sends the success response.
    bool answerEventReport(T_ASC_PresentationContextID presentationContext, const T_DIMSE_Message& event,
                           const QString& failed);
    // Seconds the wait for one response may last in total, its data set and event reports included, whatever
    // the peer's pace: the DIMSE timeout in non-blocking mode, otherwise the toolkit's own socket time-out.
    int responseLimit() const;
};
