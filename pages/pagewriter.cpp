#include "pages/pagewriter.h"

#include "core/log.h"
#include "core/platform.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <functional>
#include <cstring>
#include <vector>


namespace {

void appendLittleEndian(QByteArray& bytes, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
}

// A 32-bit BMP with an alpha channel: a version 4 header whose bit-field masks name red, green, blue and
// alpha, rows from the bottom up. The image's resolution goes into the header.
bool writeBmpWithAlpha(QIODevice& device, const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    if (argb.isNull())
        return false;
    const quint32 headerSize = 14 + 108;
    const quint64 pixelBytes = quint64(argb.width()) * quint64(argb.height()) * 4;
    if (pixelBytes + headerSize > 0xffffffffu)
        return false;
    QByteArray header("BM");
    appendLittleEndian(header, quint32(headerSize + pixelBytes), 4);
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, headerSize, 4);
    appendLittleEndian(header, 108, 4);
    appendLittleEndian(header, quint32(argb.width()), 4);
    appendLittleEndian(header, quint32(argb.height()), 4);
    appendLittleEndian(header, 1, 2);
    appendLittleEndian(header, 32, 2);
    appendLittleEndian(header, 3, 4);  // BI_BITFIELDS
    appendLittleEndian(header, quint32(pixelBytes), 4);
    appendLittleEndian(header, quint32(std::max(0, argb.dotsPerMeterX())), 4);
    appendLittleEndian(header, quint32(std::max(0, argb.dotsPerMeterY())), 4);
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, 0, 4);
    for (const quint32 mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u})
        appendLittleEndian(header, mask, 4);
    appendLittleEndian(header, 0x73524742, 4);  // 'sRGB': no end points or gamma follow
    header += QByteArray(36 + 12, '\0');
    if (device.write(header) != header.size())
        return false;
    // Rows as the bytes of each pixel's 32-bit value, low byte first.
    QByteArray row(argb.width() * 4, Qt::Uninitialized);
    for (int y = argb.height() - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* out = reinterpret_cast<uchar*>(row.data());
        for (int x = 0; x < argb.width(); ++x, out += 4) {
            out[0] = uchar(line[x]);
            out[1] = uchar(line[x] >> 8);
            out[2] = uchar(line[x] >> 16);
            out[3] = uchar(line[x] >> 24);
        }
        if (device.write(row) != row.size())
            return false;
    }
    return true;
}

// The colours of an image in a 32-bit format, as far as a palette can take them.
struct Colours {
    std::vector<QRgb> distinct;  // sorted; holds more than 256 only when the image has more
    bool grey = true;            // every pixel opaque with red, green and blue equal
    bool opaque = true;
};

Colours coloursOf(const QImage& image)
{
    Colours colours;
    QRgb last = 0;
    bool haveLast = false;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            if (haveLast && pixel == last)
                continue;
            last = pixel;
            haveLast = true;
            const auto at = std::lower_bound(colours.distinct.begin(), colours.distinct.end(), pixel);
            if (at != colours.distinct.end() && *at == pixel)
                continue;
            colours.distinct.insert(at, pixel);
            if (qAlpha(pixel) != 255)
                colours.opaque = false;
            if (qAlpha(pixel) != 255 || qRed(pixel) != qGreen(pixel) || qGreen(pixel) != qBlue(pixel))
                colours.grey = false;
            if (colours.distinct.size() > 256)
                return colours;
        }
    }
    return colours;
}

bool holds(const QList<QRgb>& table, const std::vector<QRgb>& colours)
{
    return std::all_of(colours.begin(), colours.end(), [&](QRgb colour) { return table.contains(colour); });
}

// The 32-bit image as a palette (Indexed8) or 1-bit (Mono) image with the colour table, which holds every
// colour of the image. Each pixel is looked up once per run of equal pixels: Qt's own conversion hashes every
// pixel, several seconds for a page of 600 dots per inch.
QImage withColourTable(const QImage& argb, QImage::Format format, const QList<QRgb>& table)
{
    QImage out(argb.size(), format);
    if (out.isNull())
        return out;
    out.setColorTable(table);
    out.setDotsPerMeterX(argb.dotsPerMeterX());
    out.setDotsPerMeterY(argb.dotsPerMeterY());
    out.setOffset(argb.offset());
    if (argb.colorSpace().isValid())
        out.setColorSpace(argb.colorSpace());
    for (const QString& key : argb.textKeys())
        out.setText(key, argb.text(key));
    std::vector<std::pair<QRgb, uchar>> lookup;
    for (int i = 0; i < table.size(); ++i)
        lookup.emplace_back(table.at(i), uchar(i));
    std::sort(lookup.begin(), lookup.end());
    const bool mono = format == QImage::Format_Mono;
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* target = out.scanLine(y);
        if (mono)
            std::memset(target, 0, size_t(out.bytesPerLine()));
        QRgb last = table.isEmpty() ? 0 : ~line[0];
        uchar index = 0;
        for (int x = 0; x < argb.width(); ++x) {
            if (line[x] != last) {
                last = line[x];
                const auto at = std::lower_bound(lookup.begin(), lookup.end(), std::make_pair(last, uchar(0)));
                index = at != lookup.end() && at->first == last ? at->second : 0;
            }
            if (mono)
                target[x >> 3] |= uchar((index & 1) << (7 - (x & 7)));
            else
                target[x] = index;
        }
    }
    return out;
}

// Whether every pixel is opaque grey, read at 16 bits a channel.
bool isGrey64(const QImage& image)
{
    if (image.format() == QImage::Format_Grayscale16 || image.format() == QImage::Format_Grayscale8)
        return true;
    const QImage wide = image.format() == QImage::Format_RGBX64 || image.format() == QImage::Format_RGBA64
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < wide.height(); ++y) {
        const QRgba64* line = reinterpret_cast<const QRgba64*>(wide.constScanLine(y));
        for (int x = 0; x < wide.width(); ++x) {
            const QRgba64 pixel = line[x];
            if (!pixel.isOpaque() || pixel.red() != pixel.green() || pixel.green() != pixel.blue())
                return false;
        }
    }
    return true;
}

// A grey image (isGrey64) in 16-bit grey, each pixel at its own level. Qt's conversion weighs the channels in
// linear light and rounds on the way back, which moves levels that were grey already.
QImage grey16Of(const QImage& image)
{
    const QImage wide = image.format() == QImage::Format_RGBX64 || image.format() == QImage::Format_RGBA64
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA64);
    QImage grey(image.size(), QImage::Format_Grayscale16);
    if (wide.isNull() || grey.isNull())
        return QImage();
    grey.setDotsPerMeterX(image.dotsPerMeterX());
    grey.setDotsPerMeterY(image.dotsPerMeterY());
    grey.setOffset(image.offset());
    if (image.colorSpace().isValid())
        grey.setColorSpace(image.colorSpace());
    for (const QString& key : image.textKeys())
        grey.setText(key, image.text(key));
    for (int y = 0; y < wide.height(); ++y) {
        const QRgba64* line = reinterpret_cast<const QRgba64*>(wide.constScanLine(y));
        quint16* out = reinterpret_cast<quint16*>(grey.scanLine(y));
        for (int x = 0; x < wide.width(); ++x)
            out[x] = line[x].red();
    }
    return grey;
}

} // namespace

PageFormat pageFormatOf(const QImage& page)
{
    return PageFormat{page.format(), page.colorTable(), page.hasAlphaChannel()};
}

QImage inPageFormat(const QImage& result, const PageFormat& page)
{
    if (result.isNull())
        return result;
    if (result.format() == page.format && result.colorTable() == page.colorTable)
        return result;
    // A page of 16 bits a channel keeps its depth: 8 bits or a palette would lose it. A 16-bit grey page stays
    // grey while the result is grey; a coloured stamp makes it 16-bit colour.
    if (page.format == QImage::Format_Grayscale16)
        return isGrey64(result) ? grey16Of(result) : result.convertToFormat(QImage::Format_RGBX64);
    if (QImage::toPixelFormat(page.format).bitsPerPixel() > 32)
        return result.convertToFormat(page.format);
    // Read as 32-bit values. A premultiplied result of an opaque page is opaque throughout, so its values are
    // the colours themselves.
    const QImage::Format wanted = result.hasAlphaChannel() && !page.alpha ? QImage::Format_RGB32 : QImage::Format_ARGB32;
    const bool direct = result.format() == wanted || result.format() == QImage::Format_RGB32;
    const QImage argb = direct ? result : result.convertToFormat(wanted);
    if (argb.isNull())
        return argb;
    const Colours colours = coloursOf(argb);
    const bool fewColours = colours.distinct.size() <= 256;
    QImage kept;
    if (fewColours && !page.colorTable.isEmpty() && holds(page.colorTable, colours.distinct)) {
        kept = withColourTable(argb, page.format == QImage::Format_Indexed8 ? QImage::Format_Indexed8 : QImage::Format_Mono,
                               page.colorTable);
    } else if (colours.grey && page.format == QImage::Format_Grayscale8) {
        kept = argb.convertToFormat(QImage::Format_Grayscale8);
    } else if (page.alpha && !colours.opaque) {
        // Alpha stays with a page that had it, in 32 bits (where a palette's alpha is not written by every
        // format).
        return argb;
    } else if (fewColours && holds({qRgb(0, 0, 0), qRgb(255, 255, 255)}, colours.distinct)) {
        // 1-bit pages are written as black and white: only those two colours take this form.
        kept = withColourTable(argb, QImage::Format_Mono, {qRgb(255, 255, 255), qRgb(0, 0, 0)});
    } else if (colours.grey) {
        kept = argb.convertToFormat(QImage::Format_Grayscale8);
    } else if (fewColours) {
        kept = withColourTable(argb, QImage::Format_Indexed8,
                               QList<QRgb>(colours.distinct.begin(), colours.distinct.end()));
    } else {
        return argb.hasAlphaChannel() ? argb : argb.convertToFormat(QImage::Format_RGB32);
    }
    return kept;
}

bool writePage(const QImage& image, const QString& path, QString* reason, const PageReplace& replace)
{
    if (image.isNull()) {
        setReason(reason, QStringLiteral("the image to write is empty (out of memory)"));
        return false;
    }
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    if (format.isEmpty()) {
        setReason(reason, QStringLiteral("the file name has no suffix that names an image format"));
        return false;
    }
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        setReason(reason, QStringLiteral("no image writer exists for the suffix `%1'").arg(outsideText(QString::fromLatin1(format))));
        return false;
    }
    QString writerError;
    const bool replaced = replace(
        [&](QIODevice& device) {
            if (format == "bmp" && image.hasAlphaChannel()) {
                if (writeBmpWithAlpha(device, image))
                    return true;
                writerError = QStringLiteral("the BMP page could not be written");
                return false;
            }
            QImageWriter writer(&device, format);
            // Compressed without loss, as drivers write their TIFF pages: uncompressed, a text page grows
            // thirty times.
            if (format == "tif" || format == "tiff")
                writer.setCompression(1);
            if (writer.write(image))
                return true;
            // A write that failed on the file itself is told by the file's error; otherwise the writer says why.
            const auto* file = qobject_cast<QFileDevice*>(&device);
            if (file == nullptr || file->error() == QFileDevice::NoError)
                writerError = writer.errorString();
            return false;
        },
        reason);
    if (!replaced && !writerError.isEmpty())
        setReason(reason, writerError);
    return replaced;
}

QImage inColourFormat(const QImage& page)
{
    if (page.format() == QImage::Format_Grayscale16)
        return page.convertToFormat(QImage::Format_RGBX64);
    if (page.depth() >= 8 && page.format() != QImage::Format_Indexed8 && page.format() != QImage::Format_Grayscale8)
        return page;
    return page.convertToFormat(page.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}
