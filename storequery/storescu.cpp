/*
 * Implements the storage client. The constructor ties the DIMSE handler to the client. connect
 * opens one association for Secondary Capture, offering the configured compressed syntax first.
 * store sends each dataset through that handler as a C-STORE.
 */
#include "storequery/storescu.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "dicomnet/presentationcontext.h"
#include "storequery/secondarycapture.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/diutil.h>

#include <vector>

StoreScu::StoreScu()
{
    // Attached at construction so that the handler works over this client's association.
    handler_.attach(&scu_);
}

bool StoreScu::connect(const ConnectionParameters& archive)
{
    LogStep step(QStringLiteral("Connecting to Store SCP: `%1'.").arg(fromDicomText(archive.calledAeTitleText())),
                 QStringLiteral("Unable to establish connection."));

    // Only these three compressed syntaxes are put first. Any other value, EXS_Unknown included,
    // leaves the list empty.
    std::vector<std::string> preferred;
    switch (transferSyntax_) {
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess14SV1:
    case EXS_RLELossless:
        preferred.push_back(DcmXfer(transferSyntax_).getXferID());
        break;
    default:
        break;
    }

    if (!scu_.connect(archive, {SECONDARY_CAPTURE_SOP_CLASS_UID}, preferred))
        return false;
    // The association can be opened while the peer rejects Secondary Capture; that case fails the
    // step here.
    if (!scu_.isAccepted(SECONDARY_CAPTURE_SOP_CLASS_UID))
        return step.failWith(QStringLiteral("Peer does not accept proposed SOP Class UID."));
    handler_.setBlockingMode(archive.blockingMode, archive.dimseTimeout);
    step.end(QStringLiteral("Store SCP succesfully connected."));
    return true;
}

E_TransferSyntax StoreScu::acceptedTransferSyntax() const
{
    T_ASC_Association* association = scu_.association();
    const T_ASC_PresentationContextID id = acceptedPresentationContext(association, SECONDARY_CAPTURE_SOP_CLASS_UID);
    // A context id of 0 is taken as "none accepted", so EXS_Unknown is returned.
    return id == 0 ? EXS_Unknown : ::acceptedTransferSyntax(association, id);
}

bool StoreScu::store(DcmDataset* dataset)
{
    LogStep step(QStringLiteral("Storing."), QStringLiteral("Storing failed."));
    char sopClass[128] = {0};
    char sopInstance[128] = {0};
    // Only the instance UID is used: the class sent is always Secondary Capture, the one class
    // proposed.
    DU_findSOPClassAndInstanceInDataSet(dataset, sopClass, sizeof(sopClass), sopInstance, sizeof(sopInstance));
    if (!handler_.store(SECONDARY_CAPTURE_SOP_CLASS_UID, sopInstance, dataset))
        return false;
    step.end(QStringLiteral("Storing finished succesfully."));
    return true;
}
