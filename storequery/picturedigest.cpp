#include "storequery/picturedigest.h"

#include "spool/jobstate.h"

#include <QCryptographicHash>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace {

// Each attribute goes in as its tag, its presence and its value, so that no two descriptions run together.
void addDescription(QCryptographicHash& hash, DcmDataset& dataset)
{
    for (const DcmTagKey& tag : {DCM_Rows, DCM_Columns, DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
                                 DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation,
                                 DCM_PlanarConfiguration, DCM_NumberOfFrames}) {
        OFString value;
        const bool present = dataset.findAndGetOFStringArray(tag, value).good();
        const QByteArray entry = QByteArray::number(tag.getGroup()) + ',' + QByteArray::number(tag.getElement())
            + (present ? '=' : '-') + QByteArray(value.c_str(), qsizetype(value.length())) + '\n';
        hash.addData(entry);
    }
}

// The pixel data as the page was encoded into it, before any compression for the transfer. Null when there is
// none or it is compressed.
const Uint8* uncompressedPixels(DcmDataset& dataset, Uint32& length)
{
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->ident() != EVR_PixelData)
        return nullptr;
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData->getCurrentRepresentationKey(current, parameter);
    if (DcmXfer(current).isEncapsulated())
        return nullptr;
    Uint8* bytes = nullptr;
    if (pixelData->getUint8Array(bytes).bad() || bytes == nullptr)
        return nullptr;
    length = pixelData->getLength();
    return bytes;
}

} // namespace

QByteArray pictureDigest(DcmDataset& dataset)
{
    Uint32 length = 0;
    const Uint8* pixels = uncompressedPixels(dataset, length);
    if (pixels == nullptr)
        return QByteArray();
    // BLAKE2b: one pass over the pixels, the fastest of the toolkit's cryptographic digests here.
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    addDescription(hash, dataset);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(pixels), qsizetype(length)));
    const QByteArray digest = hash.result().toHex();
    static_assert(JobState::pictureDigestLength == 64, "a 256-bit digest in hexadecimal");
    return digest;
}
