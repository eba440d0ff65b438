#pragma once

// The data set that follows a command, read fragment by fragment with a bound on what is kept. A peer may
// announce a data set of any size; the toolkit's own receipt keeps all of it in memory before anyone can look
// at it. Here a data set larger than the bound, or one nobody wants, is read to its end and dropped, so that
// the association stays in step with the peer and memory stays bounded.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstddef>
#include <memory>

class DcmDataset;

// The largest data set a response may bring: far above any answer a printer, archive or worklist gives.
constexpr std::size_t responseDatasetLimit = 16 * 1024 * 1024;

enum class DatasetReceipt {
    Received,  // read and, when asked for, decoded
    TooLarge,  // read to its end and dropped: more than the bound
    Unreadable, // read to its end and dropped: its bytes are no data set of the context's transfer syntax
    Failed     // not read to its end (the association broke or timed out, or it was out of step)
};

// Reads the next data set on the association. With `dataset` null every data set is dropped and the bound does
// not apply. `context` is set to the presentation context the data set came on.
DatasetReceipt receiveBoundedDataset(T_ASC_Association* association, T_DIMSE_BlockingMode mode, int timeout,
                                     T_ASC_PresentationContextID& context, std::size_t limit,
                                     std::unique_ptr<DcmDataset>* dataset);
