#pragma once

#include "dicomnet/connectionparameters.h"
#include "dicomnet/dimsechandler.h"
#include "dicomnet/scu.h"

#include <QList>

#include <string>

class DcmDataset;

// The find client of the query actions: one association with an archive or a worklist provider that proposes
// exactly one query SOP class, one C-FIND, and the identifiers the peer sent back. The client owns the answers
// until it is destroyed; it never releases or aborts on its own, so the caller ends the association first.
class FindScu {
public:
    FindScu();
    ~FindScu();
    FindScu(const FindScu&) = delete;
    FindScu& operator=(const FindScu&) = delete;

    // Opens the association for the SOP class; true when the peer accepted it.
    bool connect(const ConnectionParameters& peer, const std::string& sopClassUid);
    // Sends the identifier (which stays the caller's) and collects every pending answer's identifier. True when
    // the peer ended the exchange with success; answers received before a failure are kept.
    bool find(DcmDataset* identifier);
    // The answers in the order received.
    const QList<DcmDataset*>& results() const { return results_; }
    bool release();
    void abort();

private:
    Scu scu_;
    DimseCHandler handler_;
    std::string sopClassUid_;
    QList<DcmDataset*> results_;
};
