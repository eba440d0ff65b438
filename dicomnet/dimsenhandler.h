#pragma once

#include "dicomnet/dimsehandler.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

class LogStep;

// The requesting side of the normalized services N-GET, N-SET, N-CREATE and N-ACTION. While a response is
// awaited the peer may send N-EVENT-REPORT requests (a printer reporting its state): each is answered with
// success and the wait goes on, within a bound on the whole wait. Every response status passes the N-service
// status check first: only success, the general warnings and the statuses of the service class (0xBxxx, 0xCxxx,
// which the caller must judge) reach the caller.
//
// Common to the four operations: the texts are 8-bit; when the meta SOP class UID is not empty the request
// goes on the presentation context accepted for it, otherwise on the one accepted for the SOP class. The
// result is true when the request was sent, its final response arrived and matched, and its status passed;
// only then is `status` written. `response` is emptied first; it receives the data set of the final response
// whenever one arrived (also when the status then fails the operation).
class DimseNHandler : public DimseHandler {
public:
    DimseNHandler();

    // N-GET of the attributes in `attributeList` (group/element pairs, `count` numbers), of all attributes
    // when the list is null.
    bool nGet(const std::string& sopClassUid, const std::string& sopInstanceUid, DIC_US* attributeList, int count,
              DIC_US& status, std::unique_ptr<DcmDataset>& response, const std::string& metaSopClassUid);
    // N-SET with the modification list, which is required.
    bool nSet(const std::string& sopClassUid, const std::string& sopInstanceUid, DcmDataset* modificationList,
              DIC_US& status, std::unique_ptr<DcmDataset>& response, const std::string& metaSopClassUid);
    // N-CREATE. An empty instance UID lets the peer choose one; the UID the peer returns is written back.
    bool nCreate(const std::string& sopClassUid, std::string& sopInstanceUid, DcmDataset* attributes,
                 DIC_US& status, std::unique_ptr<DcmDataset>& response, const std::string& metaSopClassUid);
    // N-ACTION of the action type, with optional action information.
    bool nAction(const std::string& sopClassUid, const std::string& sopInstanceUid, DIC_US actionTypeId,
                 DcmDataset* actionInformation, DIC_US& status, std::unique_ptr<DcmDataset>& response,
                 const std::string& metaSopClassUid);

private:
    // The general N-service status check. Success and the general warnings (0x0001, 0x0107, 0x0116) pass, the
    // warnings with their line; the statuses of the service class (0xBxxx warnings, 0xCxxx failures) pass
    // without a line, for the caller to word and judge; every other status fails with its line, also one that no
    // table knows.
    static bool checkStatus(DIC_US status);

    // The texts of one operation's log block.
    struct Texts {
        const char* begin;
        const char* finished;
        const char* failed;
    };
    // What every operation does in its block before it builds its request: checks the SOP class, the SOP
    // instance (required unless `instanceRequired` is false), a missing N-SET modification list, and finds the
    // presentation context. Returns the context; 0 after a failure, logged and the step ended.
    T_ASC_PresentationContextID start(LogStep& step, const std::string& sopClassUid, const std::string& sopInstanceUid,
                                      bool instanceRequired, const std::string& metaSopClassUid,
                                      bool modificationListMissing = false);
    // Copies the UIDs into request fields; false (logged, the step ended) when one is too long for DICOM.
    static bool copyUids(DIC_UI& classField, const std::string& sopClassUid, DIC_UI& instanceField,
                         const std::string& sopInstanceUid, LogStep& step);
    // Runs the exchange of a built request: event reports answered, the final response and its data set in,
    // its status checked; on success writes the response's status. The operation's step is ended with its
    // failure line after a failure and left open on success.
    bool run(T_ASC_PresentationContextID presentationContext, T_DIMSE_Message& request, DcmDataset* dataset,
             T_DIMSE_Message& response, DIC_US& status, std::unique_ptr<DcmDataset>& responseDataset, LogStep& step);

    // The instance an operation addresses, as `start` checks it.
    struct Target {
        const std::string& sopClassUid;
        const std::string& sopInstanceUid;
        bool instanceRequired;
        const std::string& metaSopClassUid;
        bool modificationListMissing = false;
    };
    // The fields of a request that every operation fills the same way.
    struct RequestFields {
        DIC_UI& sopClassUid;
        DIC_UI& sopInstanceUid;
        DIC_US& messageId;
    };
    // The one path of the four operations around a request whose command and own fields are set: `start`, the
    // UIDs and the next message ID into the request's fields, `run`; then `answered` (when given) reads the
    // final response and the block ends with the operation's finished line.
    bool perform(const Texts& texts, const Target& target, T_DIMSE_Message& request, const RequestFields& fields,
                 DcmDataset* dataset, DIC_US& status, std::unique_ptr<DcmDataset>& response,
                 const std::function<void(const T_DIMSE_Message&)>& answered = nullptr);
};
