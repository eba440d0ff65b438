#include "print/printscu.h"

#include "core/log.h"
#include "spool/spoolimage.h"
#include "print/printelements.h"

#include <QImage>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcswap.h>

#include <limits>
#include <memory>
#include <new>

namespace {

// The grey level of a pixel: the weights are applied in double precision, red and green added first, and the
// sum truncated (so (128, 128, 128) gives 127).
inline double greyLevel(int red, int green, int blue)
{
    const double r = red * 0.3;
    const double g = green * 0.59;
    const double b = blue * 0.11;
    const double sum = r + g;
    return sum + b;
}

} // namespace

quint64 printPixelDataSize(quint64 width, quint64 height, int printMode)
{
    const quint64 pixels = width * height;
    switch (printMode) {
    case PrintMode::Color: return 3 * pixels;
    case PrintMode::Grayscale12: return 2 * pixels;
    default: return pixels;
    }
}

void convertPrintPixels(const QImage& image, int printMode, void* buffer)
{
    const int width = image.width();
    const int height = image.height();
    Uint8* bytes = static_cast<Uint8*>(buffer);
    Uint16* words = static_cast<Uint16*>(buffer);
    std::size_t index = 0;
    for (int y = 0; y < height; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x, ++index) {
            const QRgb pixel = line[x];
            switch (printMode) {
            case PrintMode::Color:
                bytes[3 * index] = Uint8(qRed(pixel));
                bytes[3 * index + 1] = Uint8(qGreen(pixel));
                bytes[3 * index + 2] = Uint8(qBlue(pixel));
                break;
            case PrintMode::Grayscale12:
                words[index] = Uint16(greyLevel(16 * qRed(pixel), 16 * qGreen(pixel), 16 * qBlue(pixel)));
                break;
            default:
                bytes[index] = Uint8(greyLevel(qRed(pixel), qGreen(pixel), qBlue(pixel)));
                break;
            }
        }
    }
}

bool PrintScu::createImageBox(const BasicImageBoxAttributes& attributes, const QImage& image)
{
    logBegin(QStringLiteral("Creating Basic Image Box."));
    const QString memoryFailed = QStringLiteral("Memory allocation failed.");
    const QString failed = QStringLiteral("Basic Image Box creation failed.");
    if (imageBoxUids_.empty()) {
        logErrorAndEnd(QStringLiteral("No Basic Image Box Instance UID left."), failed);
        return false;
    }
    const std::string instanceUid = imageBoxUids_.front();
    imageBoxUids_.pop_front();

    logInfo(QStringLiteral("Preperaing dataset with Image Box attributes."));
    DcmDataset modifications;
    const auto put = [&failed](DcmItem& container, const PrintAttribute& attribute, const std::string& text) {
        return text.empty() || putPrintAttribute(container, attribute, text, failed);
    };
    if (!put(modifications, {DCM_ImageBoxPosition, EVR_US, "DCM_ImagePosition"}, attributes.imagePosition)
        || !put(modifications, {DCM_Polarity, EVR_CS, "DCM_Polarity"}, attributes.Polarity)
        || !put(modifications, {DCM_MagnificationType, EVR_CS, "DCM_MagnificationType"}, attributes.MagnificationType)
        || !put(modifications, {DCM_SmoothingType, EVR_CS, "DCM_SmoothingType"}, attributes.SmoothingType))
        return false;
    if (isColor()) {
        // Densities and configuration information have no meaning for colour pixels.
        static const struct {
            std::string BasicImageBoxAttributes::*field;
            const char* name;
        } greyOnly[] = {{&BasicImageBoxAttributes::MinDensity, "Min Density"},
                        {&BasicImageBoxAttributes::MaxDensity, "Max Density"},
                        {&BasicImageBoxAttributes::ConfigurationInformation, "Configuration Information"}};
        for (const auto& attribute : greyOnly) {
            if (!(attributes.*attribute.field).empty())
                logWarning(QStringLiteral("The attribute: `%1' has no meaning while printing in colour mode. Ignoring.")
                               .arg(QLatin1String(attribute.name)));
        }
    } else if (!put(modifications, {DCM_MinDensity, EVR_US, "DCM_MinDensity"}, attributes.MinDensity)
               || !put(modifications, {DCM_MaxDensity, EVR_US, "DCM_MaxDensity"}, attributes.MaxDensity)
               || !put(modifications, {DCM_ConfigurationInformation, EVR_ST, "DCM_ConfigurationInformation"},
                       attributes.ConfigurationInformation))
        return false;
    if (!put(modifications, {DCM_RequestedImageSize, EVR_DS, "DCM_RequestedImageSize"}, attributes.RequestedImageSize)
        || !put(modifications, {DCM_RequestedDecimateCropBehavior, EVR_CS, "DCM_RequestedDecimateCropBehavior"},
                attributes.RequestedDecimateCropBehavior))
        return false;

    // A printer would accept an image box without pixels and print an empty page.
    if (image.width() <= 0 || image.height() <= 0) {
        logErrorAndEnd(QStringLiteral("Image of %1 x %2 pixels is empty: nothing to print.")
                           .arg(image.width())
                           .arg(image.height()),
                       failed);
        return false;
    }
    // Rows and Columns are 16-bit and the Pixel Data length 32-bit: a larger page cannot be described.
    const quint64 size = printPixelDataSize(quint64(image.width()), quint64(image.height()), printMode_);
    if (image.width() > 0xffff || image.height() > 0xffff || size >= std::numeric_limits<Uint32>::max()) {
        logErrorAndEnd(QStringLiteral("Image of %1 x %2 pixels is too large for an image box.")
                           .arg(image.width())
                           .arg(image.height()),
                       failed);
        return false;
    }

    std::unique_ptr<DcmItem> item(new (std::nothrow) DcmItem);
    if (!item) {
        logEndFailure(memoryFailed);
        return false;
    }
    const bool grey = !isColor();
    const bool twelveBits = printMode_ == PrintMode::Grayscale12;
    const std::string rows = std::to_string(image.height());
    const std::string columns = std::to_string(image.width());
    // Sent whenever the pixels are not square.
    const std::string aspectRatio = pixelAspectRatio(image).toStdString();
    if (!put(*item, {DCM_SamplesPerPixel, EVR_US, "DCM_SamplesPerPixel"}, grey ? "1" : "3")
        || !put(*item, {DCM_PhotometricInterpretation, EVR_CS, "DCM_PhotometricInterpretation"},
                grey ? "MONOCHROME2" : "RGB")
        || !put(*item, {DCM_PlanarConfiguration, EVR_US, "DCM_PlanarConfiguration"}, grey ? "" : "0")
        || !put(*item, {DCM_PixelRepresentation, EVR_US, "DCM_PixelRepresentation"}, "0")
        || !put(*item, {DCM_Rows, EVR_US, "DCM_Rows"}, rows)
        || !put(*item, {DCM_Columns, EVR_US, "DCM_Columns"}, columns)
        || !put(*item, {DCM_PixelAspectRatio, EVR_IS, "DCM_PixelAspectRatio"}, aspectRatio)
        || !put(*item, {DCM_BitsAllocated, EVR_US, "DCM_BitsAllocated"}, twelveBits ? "16" : "8")
        || !put(*item, {DCM_BitsStored, EVR_US, "DCM_BitsStored"}, twelveBits ? "12" : "8")
        || !put(*item, {DCM_HighBit, EVR_US, "DCM_HighBit"}, twelveBits ? "11" : "7"))
        return false;

    // The pixels are read as 32-bit RGB values; other formats are converted first so that each pixel gives the
    // colour it shows.
    QImage converted;
    const QImage* source = &image;
    const QImage::Format format = image.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied) {
        converted = image.convertToFormat(QImage::Format_RGB32);
        if (converted.isNull() && !image.isNull()) {
            logEndFailure(memoryFailed);
            return false;
        }
        source = &converted;
    }
    // The pixels are converted straight into the Pixel Data element's own value, the one buffer of the page. The
    // element is OW in every mode: bytes count as little-endian words, padded with a zero byte to even length.
    std::unique_ptr<DcmPolymorphOBOW> pixelData(new (std::nothrow) DcmPolymorphOBOW(DCM_PixelData));
    Uint16* words = nullptr;
    if (!pixelData || pixelData->createUint16Array(Uint32((size + 1) / 2), words).bad() || words == nullptr) {
        logEndFailure(memoryFailed);
        return false;
    }
    convertPrintPixels(*source, printMode_, words);
    converted = QImage();
    if (!twelveBits) {
        if (size % 2 != 0)
            reinterpret_cast<Uint8*>(words)[size] = 0;
        swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, Uint32(size + size % 2), sizeof(Uint16));
    }
    // The N-SET goes out with every part or not at all: an image box without pixels would print an empty page.
    std::unique_ptr<DcmSequenceOfItems> sequence(new (std::nothrow) DcmSequenceOfItems(
        isColor() ? DCM_BasicColorImageSequence : DCM_BasicGrayscaleImageSequence));
    if (!sequence) {
        logEndFailure(memoryFailed);
        return false;
    }
    if (!insertRequestElement(*item, std::move(pixelData), true, failed)
        || !insertRequestItem(*sequence, std::move(item), failed)
        || !insertRequestElement(modifications, std::move(sequence), true, failed))
        return false;

    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool set = handler_.nSet(isColor() ? basicColorImageBoxSopClassUid : basicGrayscaleImageBoxSopClassUid,
                                   instanceUid, &modifications, status, response, metaSopClassUid());
    if (set && checkStatus(status)) {
        logEnd(QStringLiteral("Basic Image Box created."));
        return true;
    }
    logEndFailure(failed);
    return false;
}
