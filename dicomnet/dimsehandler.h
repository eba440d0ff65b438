#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

#include <string>

// The base of the DIMSE message handlers: the association every message of the handler travels on, the DIMSE
// blocking mode and timeout of every receive call, and the lookup of accepted presentation contexts. A client
// attaches its association (and sets the mode) right after connecting; the handler never opens, releases or
// aborts it.
class DimseHandler {
public:
    DimseHandler();
    virtual ~DimseHandler();

    // Stores the association; it is not tested.
    virtual void setAssociation(T_ASC_Association* association);
    // Stores the blocking mode (0 blocking, 1 non-blocking) and the timeout in seconds of every receive call.
    void setBlockingMode(int blockingMode, int timeout);

    // The identifier of an accepted presentation context for the meta SOP class when it is not empty, else for
    // the SOP class; 0 when there is none.
    T_ASC_PresentationContextID findPresentationContext(const std::string& sopClassUid,
                                                        const std::string& metaSopClassUid) const;

protected:
    // The association's message counter: its value now, then advanced (wrapping at 16 bits). The counter
    // belongs to the association, so message IDs are unique across all handlers that share it.
    DIC_US nextMessageId();
    T_DIMSE_BlockingMode dimseBlockingMode() const;
    // Copies a UID into a message field; false when it is too long for DICOM (more than 64 characters).
    static bool copyUid(DIC_UI& target, const std::string& uid);
    // Sets the request's data set type (present only for a dataset with elements) and tells its message ID and
    // the command of the response that answers it. False for a command that no handler sends.
    static bool prepareRequest(T_DIMSE_Message& request, const DcmDataset* dataset, DIC_US& messageId,
                               T_DIMSE_Command& expected);

    T_ASC_Association* association_ = nullptr;
    int blockingMode_ = 0;
    int timeout_ = -1;
};
