#include "storequery/picturedigest.h"

#include "spool/jobstate.h"

#include <QCryptographicHash>
#include <QList>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace {

// The attributes that describe the pixels, in the order they go into the digest.
constexpr int describingCount = 10;
const DcmTagKey describing[describingCount] = {DCM_Rows, DCM_Columns, DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
                                               DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation,
                                               DCM_PlanarConfiguration, DCM_NumberOfFrames};

// Each attribute goes in as its tag, its presence and its value, so that no two descriptions run together; the
// whole description in one piece. The attributes are found in one pass over the dataset's top level (each tag is
// there at most once), as a look-up of each tag would find them.
void addDescription(QCryptographicHash& hash, DcmDataset& dataset)
{
    DcmElement* found[describingCount] = {};
    for (DcmObject* object = dataset.nextInContainer(nullptr); object != nullptr; object = dataset.nextInContainer(object)) {
        for (int i = 0; i < describingCount; ++i) {
            if (object->getTag() == describing[i])
                found[i] = static_cast<DcmElement*>(object);
        }
    }
    // Each tag as the description writes it ("40,16"), made once.
    static const QList<QByteArray> tagTexts = [] {
        QList<QByteArray> texts;
        for (const DcmTagKey& tag : describing)
            texts.append(QByteArray::number(tag.getGroup()) + ',' + QByteArray::number(tag.getElement()));
        return texts;
    }();
    QByteArray description;
    description.reserve(256);
    OFString value;
    for (int i = 0; i < describingCount; ++i) {
        value.clear();
        const bool present = found[i] != nullptr && found[i]->getOFStringArray(value).good();
        if (!present)
            value.clear();
        description.append(tagTexts[i]).append(present ? '=' : '-');
        description.append(value.c_str(), qsizetype(value.length())).append('\n');
    }
    hash.addData(description);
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
