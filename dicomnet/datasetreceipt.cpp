#include "dicomnet/datasetreceipt.h"

#include "dicomnet/presentationcontext.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dul.h>

namespace {

// The next fragment of the association: one already read, or the next PDU's first.
OFCondition nextFragment(T_ASC_Association* association, T_DIMSE_BlockingMode mode, int timeout, DUL_PDV& pdv)
{
    if (DUL_NextPDV(&association->DULassociation, &pdv).good())
        return EC_Normal;
    const OFCondition read = DUL_ReadPDVs(&association->DULassociation, nullptr,
                                          mode == DIMSE_BLOCKING ? DUL_BLOCK : DUL_NOBLOCK, timeout);
    // The toolkit tells the arrival of the next data PDU in a condition of its own.
    if (read.bad() && read != DUL_PDATAPDUARRIVED)
        return read;
    return DUL_NextPDV(&association->DULassociation, &pdv);
}

} // namespace

DatasetReceipt receiveBoundedDataset(T_ASC_Association* association, T_DIMSE_BlockingMode mode, int timeout,
                                     T_ASC_PresentationContextID& context, std::size_t limit,
                                     std::unique_ptr<DcmDataset>* dataset)
{
    if (association == nullptr)
        return DatasetReceipt::Failed;
    std::unique_ptr<DcmDataset> decoded;
    E_TransferSyntax syntax = EXS_Unknown;
    std::size_t received = 0;
    bool parseFailed = false;
    bool first = true;
    // One stream for the whole data set: it keeps the bytes an element still lacks for the next fragment.
    DcmInputBufferStream stream;
    for (;;) {
        DUL_PDV pdv{};
        if (nextFragment(association, mode, timeout, pdv).bad())
            return DatasetReceipt::Failed;
        // A command in the middle of a data set, or a data set that changes its context, is out of step.
        if (pdv.pdvType != DUL_DATASETPDV || (!first && pdv.presentationContextID != context))
            return DatasetReceipt::Failed;
        if (first) {
            first = false;
            context = pdv.presentationContextID;
            syntax = acceptedTransferSyntax(association, context);
            if (syntax == EXS_Unknown)
                return DatasetReceipt::Failed;
            if (dataset != nullptr) {
                decoded = std::make_unique<DcmDataset>();
                decoded->transferInit();
            }
        }
        received += pdv.fragmentLength;
        // Past the bound the data set read so far is freed at once; the rest is only counted.
        if (decoded && received > limit)
            decoded.reset();
        if (decoded && !parseFailed) {
            // The fragment is decoded as it comes; the last one must complete the data set.
            stream.setBuffer(pdv.data, offile_off_t(pdv.fragmentLength));
            if (pdv.lastPDV)
                stream.setEos();
            const OFCondition parsed = decoded->read(stream, syntax, EGL_noChange);
            stream.releaseBuffer();
            if (parsed.bad() && (pdv.lastPDV || parsed != EC_StreamNotifyClient))
                parseFailed = true;
        }
        if (pdv.lastPDV)
            break;
    }
    if (dataset == nullptr)
        return DatasetReceipt::Received;
    if (received > limit)
        return DatasetReceipt::TooLarge;
    if (parseFailed)
        return DatasetReceipt::Unreadable;
    if (!decoded)
        return DatasetReceipt::Failed;
    decoded->transferEnd();
    *dataset = std::move(decoded);
    return DatasetReceipt::Received;
}
