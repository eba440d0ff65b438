#pragma once

#include "dicomnet/dimsehandler.h"

#include <memory>
#include <string>

class DcmDataset;

// The requesting side of the composite services C-STORE and C-FIND.
class DimseCHandler : public DimseHandler {
public:
    DimseCHandler();

    // Sends the dataset with C-STORE. True when the exchange succeeded and the status is success (0x0000) or a
    // warning (0x0001, 0xBxxx); every other status is a failure, so a refused instance is never taken as stored.
    bool store(const std::string& sopClassUid, const std::string& sopInstanceUid, DcmDataset* dataset);

    // What the pending responses of C-FIND brought: only the first identifier is kept (the one a query uses),
    // the others are counted and dropped.
    struct FindAnswers {
        std::unique_ptr<DcmDataset> first;
        int count = 0;
    };

    // Sends the identifier with C-FIND and adds the identifiers of the pending responses to `answers`: the
    // first one when `answers` holds none yet, and the count of all. Once two have arrived the query has
    // several matches, which is all a query tells apart, so the rest is cancelled (C-CANCEL) and what still
    // comes is only counted. True when the exchange ended with status 0x0000, or with any final status after
    // the cancel; what arrived before a failure stays in `answers`.
    bool find(const std::string& sopClassUid, DcmDataset* identifier, FindAnswers& answers);

private:
    // Judges a C-FIND response: keeps or counts the identifier of a pending one, cancels the query at the
    // second, judges the status of the final one.
    Answer judgeFindResponse(T_ASC_PresentationContextID& context, const T_DIMSE_C_FindRSP& response,
                             FindAnswers& answers, int& arrived, bool& cancelled);
    // Receives the data set a C-FIND response announced; null after a failed receipt (logged, block closed).
    std::unique_ptr<DcmDataset> receiveFindDataset(T_ASC_PresentationContextID& context);
};
