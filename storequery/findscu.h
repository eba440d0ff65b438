#pragma once

#include "dicomnet/connectionparameters.h"
#include "dicomnet/dimsechandler.h"
#include "dicomnet/scu.h"

#include <string>

class DcmDataset;

// The find client of the query actions: one association with an archive or a worklist provider that proposes
// exactly one query SOP class, one C-FIND, and the first identifier the peer sent back with the number of them.
// The client owns the answer until it is destroyed; it never releases or aborts on its own, so the caller ends
// the association first.
class FindScu : public ScuClient {
public:
    FindScu();
    ~FindScu();
    FindScu(const FindScu&) = delete;
    FindScu& operator=(const FindScu&) = delete;

    // Opens the association for the SOP class; true when the peer accepted it.
    bool connect(const ConnectionParameters& peer, const std::string& sopClassUid);
    // Sends the identifier (which stays the caller's) and keeps the first answer and the number of answers;
    // after the second the query is cancelled (DimseCHandler::find). True when the peer ended the exchange with
    // success or after the cancel; answers received before a failure are kept.
    bool find(DcmDataset* identifier);
    // The first answer and the number of answers.
    const DimseCHandler::FindAnswers& answers() const { return answers_; }

private:
    DimseCHandler handler_;
    std::string sopClassUid_;
    DimseCHandler::FindAnswers answers_;
};
