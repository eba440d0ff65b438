#include "storequery/secondarycapture.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "pages/pagereader.h"

#include <QDateTime>

#include <memory>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

const char* const SECONDARY_CAPTURE_SOP_CLASS_UID = "1.2.840.10008.5.1.4.1.1.7";

namespace {

const char* const studyUidRoot = "1.2.276.0.7230010.3.1.2";
const char* const seriesUidRoot = "1.2.276.0.7230010.3.1.3";
const char* const instanceUidRoot = "1.2.276.0.7230010.3.1.4";

QString newUid(const char* root)
{
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, root);
    return fromDicomText(uid);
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
    // Planar Configuration describes how several samples of a pixel are laid out; with one sample it must
    // be absent.
    if (rgb)
        dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    else
        dataset.findAndDeleteElement(DCM_PlanarConfiguration);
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
        // Only elements with a text form are copied (SQ, OB, OW, US, FD and the like have none). The page's text
        // is decoded by the set the page declares and written in the instance's one set, which the page's own
        // declaration does not replace.
        if (!element->isaString() || element->getTag() == DCM_SpecificCharacterSet)
            continue;
        const QString value = elementText(pageDataset, *element);
        const DcmTag tag = element->getTag();
        writeTagText(dataset, tag, value);
        logInfo(QStringLiteral("Tag: `%1': `%2'. ").arg(tagName(tag), outsideText(value)));
    }
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}

namespace {

int bytesPerPixel(int colorMode)
{
    return colorMode == StoreColorMode::RGB ? 3 : colorMode == StoreColorMode::MONOCHROME12 ? 2 : 1;
}

// Writes one pixel, given its 32-bit colour value, in the colour mode's encoding.
inline uchar* putPixel(uchar* out, QRgb pixel, int colorMode)
{
    switch (colorMode) {
    case StoreColorMode::RGB:
        out[0] = uchar(qRed(pixel));
        out[1] = uchar(qGreen(pixel));
        out[2] = uchar(qBlue(pixel));
        return out + 3;
    case StoreColorMode::MONOCHROME12: {
        const int word = qGray(pixel) * 16;
        out[0] = uchar(word & 0xff);
        out[1] = uchar(word >> 8);
        return out + 2;
    }
    default:
        out[0] = uchar(qGray(pixel));
        return out + 1;
    }
}

// The encoded form of each of 256 colour indices; an index beyond the colour table is black.
struct ColourTable {
    ColourTable(const QList<QRgb>& colours, int colorMode) : size(bytesPerPixel(colorMode))
    {
        for (int index = 0; index < 256; ++index)
            putPixel(encoded[index], index < colours.size() ? colours.at(index) : qRgb(0, 0, 0), colorMode);
    }

    uchar* putRow(const uchar* indices, int width, uchar* out) const
    {
        if (size == 1) {
            for (int x = 0; x < width; ++x)
                out[x] = encoded[indices[x]][0];
            return out + width;
        }
        for (int x = 0; x < width; ++x) {
            const uchar* colour = encoded[indices[x]];
            for (int byte = 0; byte < size; ++byte)
                *out++ = colour[byte];
        }
        return out;
    }

    const int size;
    uchar encoded[256][3];
};

QList<QRgb> greyColours()
{
    QList<QRgb> colours;
    for (int index = 0; index < 256; ++index)
        colours.append(qRgb(index, index, index));
    return colours;
}

// One row of blue, green and red bytes in the colour mode's encoding.
void putBgrRow(const uchar* bgr, int width, int colorMode, uchar* out)
{
    switch (colorMode) {
    case StoreColorMode::RGB:
        for (int x = 0; x < width; ++x, bgr += 3, out += 3) {
            out[0] = bgr[2];
            out[1] = bgr[1];
            out[2] = bgr[0];
        }
        break;
    case StoreColorMode::MONOCHROME12:
        for (int x = 0; x < width; ++x, bgr += 3, out += 2) {
            const int word = qGray(bgr[2], bgr[1], bgr[0]) * 16;
            out[0] = uchar(word & 0xff);
            out[1] = uchar(word >> 8);
        }
        break;
    default:
        for (int x = 0; x < width; ++x, bgr += 3)
            *out++ = uchar(qGray(bgr[2], bgr[1], bgr[0]));
        break;
    }
}

} // namespace

void encodePixels(const QImage& image, int colorMode, uchar* out)
{
    const int width = image.width();
    const int height = image.height();
    const QImage::Format format = image.format();

    // Pages of up to 256 colours (palette and grey pages) go through a table of their encoded colours; every
    // other format is read through each pixel's 32-bit colour value, one converted row at a time.
    if (format == QImage::Format_Indexed8 || format == QImage::Format_Grayscale8) {
        const ColourTable table(format == QImage::Format_Grayscale8 ? greyColours() : image.colorTable(), colorMode);
        for (int y = 0; y < height; ++y)
            out = table.putRow(image.constScanLine(y), width, out);
        return;
    }

    const bool direct = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32;
    for (int y = 0; y < height; ++y) {
        const QImage row = direct ? QImage() : image.copy(0, y, width, 1).convertToFormat(QImage::Format_ARGB32);
        const QRgb* line = reinterpret_cast<const QRgb*>(direct ? image.constScanLine(y) : row.constScanLine(0));
        for (int x = 0; x < width; ++x)
            out = putPixel(out, line[x], colorMode);
    }
}

bool encodePixels(BmpPageRows& rows, int colorMode, uchar* out, QString* reason)
{
    const int width = rows.size().width();
    const qint64 rowLength = qint64(width) * bytesPerPixel(colorMode);
    // Rows come in the file's order, from the bottom of the page in most files: each goes to its own place.
    if (rows.layout() == BmpPageRows::Layout::Indexed8) {
        const ColourTable table(rows.colours(), colorMode);
        return rows.read([&](int y, const uchar* indices) { table.putRow(indices, width, out + y * rowLength); },
                         reason);
    }
    return rows.read([&](int y, const uchar* bgr) { putBgrRow(bgr, width, colorMode, out + y * rowLength); },
                     reason);
}

qint64 pixelDataLength(QSize size, int colorMode)
{
    return qint64(size.width()) * size.height() * bytesPerPixel(colorMode);
}

qint64 pixelDataLength(const QImage& image, int colorMode)
{
    return pixelDataLength(image.size(), colorMode);
}

bool fitsPixelData(QSize size, int colorMode)
{
    // Rows and Columns are 16-bit values, and an element's length is a 32-bit value that must stay even.
    return size.width() <= 65535 && size.height() <= 65535 && pixelDataLength(size, colorMode) < 0xfffffffeLL;
}

bool fitsPixelData(const QImage& image, int colorMode)
{
    return fitsPixelData(image.size(), colorMode);
}

QByteArray encodePixels(const QImage& image, int colorMode)
{
    QByteArray buffer(qsizetype(image.width()) * image.height() * bytesPerPixel(colorMode), Qt::Uninitialized);
    encodePixels(image, colorMode, reinterpret_cast<uchar*>(buffer.data()));
    return buffer;
}

namespace {

PixelAllocationCheck pixelAllocationCheck = nullptr;

} // namespace

void setPixelAllocationCheck(PixelAllocationCheck check)
{
    pixelAllocationCheck = check;
}

void declareCharacterSet(DcmDataset& dataset)
{
    removeEmptyCharacterSet(dataset);
    if (!dataset.tagExists(DCM_SpecificCharacterSet) && dataset.containsExtendedCharacters())
        dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
}

namespace {

// The page's own instance: a new SOP Instance UID, its number, and the study and series UIDs the job lacks.
void addInstanceUids(DcmDataset& dataset, int pageNumber)
{
    dataset.putAndInsertString(DCM_SOPInstanceUID, toDicomText(newUid(instanceUidRoot)).constData());
    addWhenAbsent(dataset, DCM_InstanceNumber, QByteArray::number(pageNumber).constData());

    if (!hasNonEmptyValue(dataset, DCM_StudyInstanceUID)) {
        const QString uid = newUid(studyUidRoot);
        logInfo(QStringLiteral("No Study Instance UID tag found, generate the new one: `%1'.").arg(uid));
        dataset.putAndInsertString(DCM_StudyInstanceUID, toDicomText(uid).constData());
    }
    if (!hasNonEmptyValue(dataset, DCM_SeriesInstanceUID)) {
        OFString studyUid;
        dataset.findAndGetOFString(DCM_StudyInstanceUID, studyUid);
        const QByteArray root(studyUid.c_str());
        const QString uid = newUid(leavesRoomForComponents(root) ? root.constData() : seriesUidRoot);
        logInfo(QStringLiteral("No Series Instance UID tag found, generate the new one: `%1'.").arg(uid));
        dataset.putAndInsertString(DCM_SeriesInstanceUID, toDicomText(uid).constData());
    }
}

// The attributes of a Secondary Capture instance that do not come from the page: its content time, conversion
// type and orientation, the type 2 attributes the job lacks, and the character set.
void addCaptureAttributes(DcmDataset& dataset)
{
    const QDateTime now = currentDateTime();
    addWhenAbsent(dataset, DCM_ContentDate, toDicomText(now.toString(QStringLiteral("yyyyMMdd"))).constData());
    addWhenAbsent(dataset, DCM_ContentTime, toDicomText(now.toString(QStringLiteral("hhmmss"))).constData());

    dataset.putAndInsertString(DCM_ConversionType, "SI");
    dataset.putAndInsertString(DCM_PatientOrientation, "A\\R");
    dataset.putAndInsertString(DCM_PatientPosition, "HFP");

    for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
                                 DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_ReferringPhysicianName,
                                 DCM_StudyID, DCM_SeriesNumber})
        addWhenAbsent(dataset, tag, "");
    // Type 2 of the General Equipment module, which any equipment attribute of the job (an Institution Name)
    // brings into the instance.
    addWhenAbsent(dataset, DCM_Manufacturer, "");
    declareCharacterSet(dataset);
}

// The page's rows, columns and pixel aspect ratio.
void addPageSize(DcmDataset& dataset, QSize size, const QByteArray& aspectRatio)
{
    dataset.putAndInsertUint16(DCM_Rows, Uint16(size.height()));
    dataset.putAndInsertUint16(DCM_Columns, Uint16(size.width()));
    // Required when the pixels are not square; a page with square pixels must not keep an earlier page's.
    if (aspectRatio.isEmpty())
        dataset.findAndDeleteElement(DCM_PixelAspectRatio);
    else
        dataset.putAndInsertString(DCM_PixelAspectRatio, aspectRatio.constData());
}

// The pixels are encoded straight into the Pixel Data element's own buffer, the one buffer of the page. A
// page of the previous page's length reuses that buffer, without its compressed forms: a new buffer costs
// the toolkit's zero-filling and the page faults of its first touch, a third of the time of a large page.
// A page whose buffer cannot be made must not go out with the previous page's pixels.
Uint8* pixelDataBuffer(DcmDataset& dataset, QSize size, int colorMode)
{
    const qint64 length = pixelDataLength(size, colorMode);
    if (!fitsPixelData(size, colorMode) || (pixelAllocationCheck != nullptr && !pixelAllocationCheck(length))) {
        dataset.findAndDeleteElement(DCM_PixelData);
        return nullptr;
    }
    Uint8* buffer = nullptr;
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).good() && element->ident() == EVR_PixelData) {
        auto* previous = static_cast<DcmPixelData*>(element);
        previous->removeAllButOriginalRepresentations();
        // Only the uncompressed pixels that an earlier page put here are overwritten; taking them as bytes also
        // brings them back to the host's byte order if a big endian syntax swapped them.
        E_TransferSyntax representation = EXS_Unknown;
        const DcmRepresentationParameter* parameter = nullptr;
        previous->getOriginalRepresentationKey(representation, parameter);
        if (DcmXfer(representation).isEncapsulated() || previous->getLength() != Uint32(length)
            || previous->getUint8Array(buffer).bad())
            buffer = nullptr;
    }
    if (buffer == nullptr) {
        dataset.findAndDeleteElement(DCM_PixelData);
        auto pixelData = std::make_unique<DcmPixelData>(DCM_PixelData);
        if (pixelData->createUint8Array(Uint32(length), buffer).bad() || buffer == nullptr)
            return nullptr;
        if (dataset.insert(pixelData.get(), OFTrue).bad())
            return nullptr;
        pixelData.release();
    }
    return buffer;
}

// Everything of a page but its pixels, and the Pixel Data buffer they go into; null when that cannot be had.
Uint8* preparePage(DcmDataset& dataset, QSize size, const QByteArray& aspectRatio, int pageNumber, int colorMode)
{
    addInstanceUids(dataset, pageNumber);
    addCaptureAttributes(dataset);
    addPageSize(dataset, size, aspectRatio);
    return pixelDataBuffer(dataset, size, colorMode);
}

} // namespace

bool fillSecondaryCaptureDataset(DcmDataset& dataset, const QImage& image, int pageNumber, int colorMode)
{
    Uint8* buffer = preparePage(dataset, image.size(), pixelAspectRatio(image), pageNumber, colorMode);
    if (buffer == nullptr)
        return false;
    encodePixels(image, colorMode, buffer);
    return true;
}

PageFill fillSecondaryCaptureDataset(DcmDataset& dataset, BmpPageRows& rows, int pageNumber, int colorMode,
                                     QString* reason)
{
    Uint8* buffer = preparePage(dataset, rows.size(), rows.pixelAspectRatio(), pageNumber, colorMode);
    if (buffer == nullptr)
        return PageFill::NotAllocated;
    if (!encodePixels(rows, colorMode, buffer, reason)) {
        // Rows not read would go out as the previous page's.
        dataset.findAndDeleteElement(DCM_PixelData);
        return PageFill::NotRead;
    }
    return PageFill::Filled;
}

namespace {

// Puts a copy of the source's top-level element of the tag into the target, replacing; nothing when the
// source has none. A copy the target refuses is freed.
void copyElement(DcmItem& source, DcmItem& target, const DcmTagKey& tag)
{
    DcmElement* element = nullptr;
    if (source.findAndGetElement(tag, element, OFFalse, OFTrue).bad() || element == nullptr)
        return;
    std::unique_ptr<DcmElement> copy(element);
    if (target.insert(copy.get(), OFTrue).good())
        copy.release();
}

} // namespace

CompressionHistory::CompressionHistory(DcmDataset& dataset)
    : saved_(std::make_unique<DcmDataset>())
{
    for (const DcmTagKey& tag : compressionHistoryTags)
        copyElement(dataset, *saved_, tag);
}

CompressionHistory::~CompressionHistory() = default;

void CompressionHistory::restore(DcmDataset& dataset) const
{
    for (const DcmTagKey& tag : compressionHistoryTags) {
        dataset.findAndDeleteElement(tag);
        copyElement(*saved_, dataset, tag);
    }
}
