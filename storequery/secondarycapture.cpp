#include "storequery/secondarycapture.h"

#include "core/log.h"

#include <QDateTime>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcuid.h>

const char* const SECONDARY_CAPTURE_SOP_CLASS_UID = "1.2.840.10008.5.1.4.1.1.7";

namespace {

const char* const studyUidRoot = "1.2.276.0.7230010.3.1.2";
const char* const seriesUidRoot = "1.2.276.0.7230010.3.1.3";
const char* const instanceUidRoot = "1.2.276.0.7230010.3.1.4";

QString newUid(const char* root)
{
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, root);
    return QString::fromLatin1(uid);
}

// The generator appends host, process, time and counter components to its root and cuts the result at
// 64 characters, which can make two identifiers equal. A root leaves enough room when a root of one
// character plus the same components, and a margin for the counter to grow, still fits.
bool leavesRoomForComponents(const QByteArray& root)
{
    static const int componentLength = int(newUid("1").size()) - 1;
    return root.size() + componentLength + 4 <= 64;
}

bool hasNonEmptyValue(DcmDataset& dataset, const DcmTagKey& tag)
{
    const char* value = nullptr;
    return dataset.findAndGetString(tag, value).good() && value != nullptr && *value != '\0';
}

void addWhenAbsent(DcmDataset& dataset, const DcmTagKey& tag, const char* value)
{
    if (!dataset.tagExists(tag))
        dataset.putAndInsertString(tag, value);
}

const DcmTagKey compressionHistoryTags[] = {
    DCM_ImageType,                    // lossy encoding marks the image DERIVED
    DCM_DerivationDescription,        // every conversion appends its description
    DCM_SourceImageSequence,
    DCM_LossyImageCompression,
    DCM_LossyImageCompressionRatio,   // appended by every lossy conversion
    DCM_LossyImageCompressionMethod,
};

} // namespace

void putRunAttributes(DcmDataset& dataset, int colorMode)
{
    const bool rgb = colorMode == StoreColorMode::RGB;
    const bool twelveBits = colorMode == StoreColorMode::MONOCHROME12;
    dataset.putAndInsertString(DCM_SOPClassUID, SECONDARY_CAPTURE_SOP_CLASS_UID);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, rgb ? "RGB" : "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, rgb ? 3 : 1);
    dataset.putAndInsertUint16(DCM_BitsAllocated, twelveBits ? 16 : 8);
    dataset.putAndInsertUint16(DCM_BitsStored, twelveBits ? 12 : 8);
    dataset.putAndInsertUint16(DCM_HighBit, twelveBits ? 11 : 7);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    dataset.putAndInsertUint16(DCM_SmallestImagePixelValue, 0);
    dataset.putAndInsertUint16(DCM_LargestImagePixelValue, twelveBits ? 4080 : 255);
}

void copyPageDataset(DcmDataset& dataset, DcmDataset& pageDataset)
{
    const unsigned long count = pageDataset.card();
    if (count == 0)
        return;
    logBegin(QStringLiteral("Copying image-specific tags."), LogLevel::Info);
    for (unsigned long i = 0; i < count; ++i) {
        DcmElement* element = pageDataset.getElement(i);
        if (element == nullptr)
            continue;
        switch (element->ident()) {
        case EVR_SQ: case EVR_OB: case EVR_OW: case EVR_OF: case EVR_UN: case EVR_US: case EVR_UL:
        case EVR_SS: case EVR_SL: case EVR_FL: case EVR_FD: case EVR_AT: case EVR_ox: case EVR_xs:
        case EVR_lt: case EVR_na: case EVR_up: case EVR_item: case EVR_metainfo: case EVR_dataset:
        case EVR_fileFormat: case EVR_dicomDir: case EVR_dirRecord: case EVR_pixelSQ: case EVR_pixelItem:
        case EVR_UNKNOWN: case EVR_UNKNOWN2B: case EVR_PixelData: case EVR_OverlayData:
            continue;
        default:
            break;
        }
        char* raw = nullptr;
        element->getString(raw);
        const char* value = raw != nullptr ? raw : "";
        DcmTag tag = element->getTag();
        dataset.putAndInsertString(tag, value, OFTrue);
        logInfo(QStringLiteral("Tag: `%1': `%2'. ")
                    .arg(QString::fromLatin1(tag.getTagName()), QString::fromLatin1(value)));
    }
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}

QByteArray encodePixels(const QImage& image, int colorMode)
{
    // Every pixel is read through its 32-bit colour value, whatever format the page loaded in.
    const QImage rgb = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                           ? image
                           : image.convertToFormat(QImage::Format_ARGB32);
    const int width = rgb.width();
    const int height = rgb.height();
    const qsizetype pixels = qsizetype(width) * height;
    const int bytesPerPixel = colorMode == StoreColorMode::RGB ? 3 : colorMode == StoreColorMode::MONOCHROME12 ? 2 : 1;
    QByteArray buffer(pixels * bytesPerPixel, Qt::Uninitialized);
    uchar* out = reinterpret_cast<uchar*>(buffer.data());
    for (int y = 0; y < height; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = line[x];
            switch (colorMode) {
            case StoreColorMode::RGB:
                *out++ = uchar(qRed(pixel));
                *out++ = uchar(qGreen(pixel));
                *out++ = uchar(qBlue(pixel));
                break;
            case StoreColorMode::MONOCHROME12: {
                const int word = qGray(pixel) * 16;
                *out++ = uchar(word & 0xff);
                *out++ = uchar(word >> 8);
                break;
            }
            default:
                *out++ = uchar(qGray(pixel));
                break;
            }
        }
    }
    return buffer;
}

void fillSecondaryCaptureDataset(DcmDataset& dataset, const QImage& image, int pageNumber, int colorMode)
{
    dataset.putAndInsertString(DCM_SOPInstanceUID, newUid(instanceUidRoot).toLatin1().constData());
    addWhenAbsent(dataset, DCM_InstanceNumber, QByteArray::number(pageNumber).constData());

    if (!hasNonEmptyValue(dataset, DCM_StudyInstanceUID)) {
        const QString uid = newUid(studyUidRoot);
        logInfo(QStringLiteral("No Study Instance UID tag found, generate the new one: `%1'.").arg(uid));
        dataset.putAndInsertString(DCM_StudyInstanceUID, uid.toLatin1().constData());
    }
    if (!hasNonEmptyValue(dataset, DCM_SeriesInstanceUID)) {
        OFString studyUid;
        dataset.findAndGetOFString(DCM_StudyInstanceUID, studyUid);
        const QByteArray root(studyUid.c_str());
        const QString uid = newUid(leavesRoomForComponents(root) ? root.constData() : seriesUidRoot);
        logInfo(QStringLiteral("No Series Instance UID tag found, generate the new one: `%1'.").arg(uid));
        dataset.putAndInsertString(DCM_SeriesInstanceUID, uid.toLatin1().constData());
    }

    const QDateTime now = currentDateTime();
    addWhenAbsent(dataset, DCM_ContentDate, now.toString(QStringLiteral("yyyyMMdd")).toLatin1().constData());
    addWhenAbsent(dataset, DCM_ContentTime, now.toString(QStringLiteral("hhmmss")).toLatin1().constData());

    dataset.putAndInsertString(DCM_ConversionType, "SI");
    dataset.putAndInsertString(DCM_PatientOrientation, "A\\R");
    dataset.putAndInsertString(DCM_PatientPosition, "HFP");

    for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
                                 DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_ReferringPhysicianName,
                                 DCM_StudyID, DCM_SeriesNumber})
        addWhenAbsent(dataset, tag, "");

    dataset.putAndInsertUint16(DCM_Rows, Uint16(image.height()));
    dataset.putAndInsertUint16(DCM_Columns, Uint16(image.width()));

    const QByteArray pixels = encodePixels(image, colorMode);
    dataset.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.constData()),
                                   static_cast<unsigned long>(pixels.size()));
}

CompressionHistory::CompressionHistory(DcmDataset& dataset)
    : saved_(new DcmDataset)
{
    for (const DcmTagKey& tag : compressionHistoryTags) {
        DcmElement* element = nullptr;
        if (dataset.findAndGetElement(tag, element, OFFalse, OFTrue).good() && element != nullptr)
            saved_->insert(element, OFTrue);
    }
}

CompressionHistory::~CompressionHistory()
{
    delete saved_;
}

void CompressionHistory::restore(DcmDataset& dataset) const
{
    for (const DcmTagKey& tag : compressionHistoryTags) {
        dataset.findAndDeleteElement(tag);
        DcmElement* element = nullptr;
        if (saved_->findAndGetElement(tag, element, OFFalse, OFTrue).good() && element != nullptr)
            dataset.insert(element, OFTrue);
    }
}
