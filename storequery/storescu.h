#pragma once

#include "dicomnet/connectionparameters.h"
#include "dicomnet/dimsechandler.h"
#include "dicomnet/scu.h"

#include <dcmtk/dcmdata/dcxfer.h>

#include <string>

class DcmDataset;

// The storage client of the `Store` action: one association with an archive for Secondary Capture Image
// Storage, the configured compressed transfer syntax proposed first, one C-STORE per page.
class StoreScu : public ScuClient {
public:
    StoreScu();

    void setTransferSyntax(E_TransferSyntax transferSyntax) { transferSyntax_ = transferSyntax; }

    bool connect(const ConnectionParameters& archive);
    // The transfer syntax the archive accepted for Secondary Capture; EXS_Unknown when not connected.
    E_TransferSyntax acceptedTransferSyntax() const;
    bool store(DcmDataset* dataset);

private:
    DimseCHandler handler_;
    E_TransferSyntax transferSyntax_ = EXS_Unknown;
};
