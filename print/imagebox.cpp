#include "print/printscu.h"

#include "core/log.h"
#include "pages/pagereader.h"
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

// A page the image box can describe: it has pixels (a printer would accept an image box without them and print
// an empty page), and Rows and Columns (16-bit) and the Pixel Data length (32-bit) can hold it.
bool checkImageFits(const QImage& image, int printMode, LogStep& step)
{
    if (image.width() <= 0 || image.height() <= 0)
        return step.failWith(QStringLiteral("Image of %1 x %2 pixels is empty: nothing to print.")
                                 .arg(image.width())
                                 .arg(image.height()));
    const quint64 size = printPixelDataSize(quint64(image.width()), quint64(image.height()), printMode);
    if (image.width() > 0xffff || image.height() > 0xffff || size >= std::numeric_limits<Uint32>::max())
        return step.failWith(QStringLiteral("Image of %1 x %2 pixels is too large for an image box.")
                                 .arg(image.width())
                                 .arg(image.height()));
    return true;
}

// The item of the image sequence with the description of the page's pixels in the mode's format; null when the
// step failed.
std::unique_ptr<DcmItem> newImageItem(const QImage& image, int printMode, LogStep& step)
{
    std::unique_ptr<DcmItem> item(new (std::nothrow) DcmItem);
    if (!item) {
        failOutOfMemory(step);
        return nullptr;
    }
    const bool grey = printMode != PrintMode::Color;
    const bool twelveBits = printMode == PrintMode::Grayscale12;
    // An empty text is not sent: Planar Configuration in grayscale, the Pixel Aspect Ratio of square pixels.
    const struct {
        PrintAttribute attribute;
        std::string text;
    } rows[] = {
        {{DCM_SamplesPerPixel, EVR_US, "DCM_SamplesPerPixel"}, grey ? "1" : "3"},
        {{DCM_PhotometricInterpretation, EVR_CS, "DCM_PhotometricInterpretation"}, grey ? "MONOCHROME2" : "RGB"},
        {{DCM_PlanarConfiguration, EVR_US, "DCM_PlanarConfiguration"}, grey ? "" : "0"},
        {{DCM_PixelRepresentation, EVR_US, "DCM_PixelRepresentation"}, "0"},
        {{DCM_Rows, EVR_US, "DCM_Rows"}, std::to_string(image.height())},
        {{DCM_Columns, EVR_US, "DCM_Columns"}, std::to_string(image.width())},
        {{DCM_PixelAspectRatio, EVR_IS, "DCM_PixelAspectRatio"}, pixelAspectRatio(image).toStdString()},
        {{DCM_BitsAllocated, EVR_US, "DCM_BitsAllocated"}, twelveBits ? "16" : "8"},
        {{DCM_BitsStored, EVR_US, "DCM_BitsStored"}, twelveBits ? "12" : "8"},
        {{DCM_HighBit, EVR_US, "DCM_HighBit"}, twelveBits ? "11" : "7"},
    };
    for (const auto& row : rows) {
        if (!row.text.empty() && !putPrintAttribute(*item, row.attribute, row.text, step))
            return nullptr;
    }
    return item;
}

// The Pixel Data element with the page's pixels in the mode's format, converted straight into the element's own
// value, the one buffer of the page; null when memory ran out. The element is OW in every mode: bytes count as
// little-endian words, padded with a zero byte to even length.
std::unique_ptr<DcmPolymorphOBOW> newPixelData(const QImage& image, int printMode, LogStep& step)
{
    // The pixels are read as 32-bit RGB values; other formats are converted first so that each pixel gives the
    // colour it shows.
    QImage converted;
    const QImage* source = &image;
    const QImage::Format format = image.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied) {
        converted = image.convertToFormat(QImage::Format_RGB32);
        if (converted.isNull() && !image.isNull()) {
            failOutOfMemory(step);
            return nullptr;
        }
        source = &converted;
    }
    const quint64 size = printPixelDataSize(quint64(image.width()), quint64(image.height()), printMode);
    std::unique_ptr<DcmPolymorphOBOW> pixelData(new (std::nothrow) DcmPolymorphOBOW(DCM_PixelData));
    Uint16* words = nullptr;
    if (!pixelData || pixelData->createUint16Array(Uint32((size + 1) / 2), words).bad() || words == nullptr) {
        failOutOfMemory(step);
        return nullptr;
    }
    convertPrintPixels(*source, printMode, words);
    if (printMode != PrintMode::Grayscale12) {
        if (size % 2 != 0)
            reinterpret_cast<Uint8*>(words)[size] = 0;
        swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, Uint32(size + size % 2), sizeof(Uint16));
    }
    return pixelData;
}

// Puts the pixels into the item and the item, as the only one of the mode's image sequence, into the request.
// The N-SET goes out with every part or not at all: an image box without pixels would print an empty page.
bool insertImageSequence(DcmDataset& modifications, std::unique_ptr<DcmItem> item,
                         std::unique_ptr<DcmPolymorphOBOW> pixelData, bool color, LogStep& step)
{
    std::unique_ptr<DcmSequenceOfItems> sequence(
        new (std::nothrow) DcmSequenceOfItems(color ? DCM_BasicColorImageSequence : DCM_BasicGrayscaleImageSequence));
    if (!sequence)
        return failOutOfMemory(step);
    return insertRequestElement(*item, std::move(pixelData), true, step)
           && insertRequestItem(*sequence, std::move(item), step)
           && insertRequestElement(modifications, std::move(sequence), true, step);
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
    LogStep step(QStringLiteral("Creating Basic Image Box."), QStringLiteral("Basic Image Box creation failed."));
    if (imageBoxUids_.empty())
        return step.failWith(QStringLiteral("No Basic Image Box Instance UID left."));
    const std::string instanceUid = imageBoxUids_.front();
    imageBoxUids_.pop_front();

    logInfo(QStringLiteral("Preperaing dataset with Image Box attributes."));
    DcmDataset modifications;
    if (!putPrintAttributes(modifications, attributes, imageBoxAttributeTable(), *this, step)
        || !checkImageFits(image, printMode_, step))
        return false;
    std::unique_ptr<DcmItem> item = newImageItem(image, printMode_, step);
    if (!item)
        return false;
    std::unique_ptr<DcmPolymorphOBOW> pixelData = newPixelData(image, printMode_, step);
    if (!pixelData || !insertImageSequence(modifications, std::move(item), std::move(pixelData), isColor(), step))
        return false;

    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool set = handler_.nSet(isColor() ? basicColorImageBoxSopClassUid : basicGrayscaleImageBoxSopClassUid,
                                   instanceUid, &modifications, status, response, metaSopClassUid());
    if (!set || !checkStatus(status))
        return false;
    step.end(QStringLiteral("Basic Image Box created."));
    return true;
}
