#pragma once

#include "dicomnet/dimsehandler.h"

#include <QList>

#include <string>

class DcmDataset;

// The requesting side of the composite services C-STORE and C-FIND.
class DimseCHandler : public DimseHandler {
public:
    DimseCHandler();

    // Sends the dataset with C-STORE. True when the exchange succeeded and the status is success (0x0000) or a
    // warning (0x0001, 0xBxxx); every other status is a failure, so a refused instance is never taken as stored.
    bool store(const std::string& sopClassUid, const std::string& sopInstanceUid, DcmDataset* dataset);

    // Sends the identifier with C-FIND and appends every identifier of a pending response to `results`, in
    // order of arrival; the appended datasets belong to the list's owner, also when the find fails. True when
    // the exchange ended with status 0x0000.
    bool find(const std::string& sopClassUid, DcmDataset* identifier, QList<DcmDataset*>& results);

private:
    // Judges a C-FIND response: collects the identifier of a pending one, judges the status of the final one.
    Answer judgeFindResponse(T_ASC_PresentationContextID& context, const T_DIMSE_C_FindRSP& response,
                             QList<DcmDataset*>& results);
    // Receives the data set a C-FIND response announced; null after a failed receipt (logged, block closed).
    std::unique_ptr<DcmDataset> receiveFindDataset(T_ASC_PresentationContextID& context);
};
