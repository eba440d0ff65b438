#include "pages/pagereader.h"

#include "pages/pagecompleteness.h"

#include "core/log.h"
#include "core/platform.h"

#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Why the reader gave no image. Over the allocation limit the reader says only that it could not read the
// data: the page's size from its header tells the rest. The reader counts at least 4 bytes per pixel.
QString readFailure(const QImageReader& reader, QSize size)
{
    QString text = outsideText(reader.errorString());
    const qint64 limit = QImageReader::allocationLimit();
    if (limit > 0 && size.isValid() && qint64(size.width()) * size.height() * 4 > (limit << 20))
        text += QStringLiteral(": an image of %1 x %2 pixels is over the allocation limit of %3 MiB")
                    .arg(size.width())
                    .arg(size.height())
                    .arg(limit);
    return text;
}

const QString cutShort = QStringLiteral("the file is cut short");

// A JPEG's entropy-coded data takes at least one bit for every 8 x 8 block of its first component (the code
// of a block's DC value, whatever the coding process), so a file holds at most 512 pixels per byte. A header
// that claims more describes a picture that the file does not carry: the decoder would spend its time and
// memory on grey.
constexpr qint64 jpegPixelsPerByte = 512;

quint32 littleEndian(const QByteArray& bytes, int at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | uchar(bytes.at(at + i));
    return value;
}

// Qt's reader leaves the pixels of a run-length coded BMP that no run writes (those a delta jumps over, those
// after an end of line or an early end of bitmap) as they were in memory: a page would show whatever an
// earlier page left there. The page's colour indices are therefore set again from the runs, every pixel the
// runs leave at colour index 0, as viewers show such a page. The reader's image gives the rest (its colour
// table and resolution). False with the reason when the image is not the reader's one byte a pixel.
bool withRunsDecoded(QImage& image, QIODevice& device, const BmpLayout& layout, QString* reason)
{
    const qint64 width = image.width();
    const qint64 height = image.height();
    if (image.format() != QImage::Format_Indexed8 || width != layout.width || height != std::abs(layout.height)) {
        *reason = QStringLiteral("the BMP's run-length coded pixels cannot be read");
        return false;
    }
    image.fill(0u);
    const bool topDown = layout.height < 0;
    return walkBmpRuns(
        device, layout,
        [&](qint64 x, qint64 y, const uchar* indices, int count) {
            if (y >= height || x >= width)
                return;
            uchar* line = image.scanLine(int(topDown ? y : height - 1 - y));
            std::memcpy(line + x, indices, size_t(std::min<qint64>(count, width - x)));
        },
        reason);
}

// Whether the reader may read the file by its shape, the one judgement that the job's wait for its pages
// shares: a file whose shape is cut is refused with the shape's reason. The JPEG, BMP, GIF and XBM readers take
// a file that ends before its picture for a whole one and fill the rest with grey, black or white; a TIFF cut
// inside a later image (or with its next directory past its end) reads as its first image alone. A JPEG whose
// frame header claims more pixels than its size can carry is refused before it is decoded. A PNG is left to its
// reader, which reads none without its end. The file is read from its start; its position is left anywhere.
bool mayBeRead(QFile& file, QString* reason)
{
    const QByteArray magic = file.peek(4);
    if (magic == "\x89PNG")
        return true;
    if (magic.startsWith("\xff\xd8")) {
        // The frame header's size, read by a reader of its own (a cut file before its frame header gives none).
        const QSize claimed = QImageReader(&file).size();
        const qint64 fileSize = file.size();
        if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > fileSize * jpegPixelsPerByte) {
            *reason = QStringLiteral("its header claims %1 x %2 pixels, more than %3 bytes of JPEG data can hold")
                          .arg(claimed.width())
                          .arg(claimed.height())
                          .arg(fileSize);
            return false;
        }
        if (!file.seek(0))
            return false;
    }
    QString where;
    if (pageShape(file, &where) != PageShape::Cut)
        return true;
    *reason = where;
    return false;
}

// A TIFF number of `size` bytes in the file's byte order.
quint64 tiffNumber(const QByteArray& bytes, int at, int size, bool bigEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | uchar(bytes.at(bigEndian ? at + i : at + size - 1 - i));
    return value;
}

// Whether a TIFF's first image is made of inks (photometric interpretation 5, CMYK) without an extra sample.
// The reader gives such a page an alpha channel, opaque throughout, that the file does not have: its fourth
// sample is the black ink.
bool tiffInksWithoutAlpha(QIODevice& device)
{
    const QByteArray header = device.read(16);
    if (header.size() < 16 || !(header.startsWith("II") || header.startsWith("MM")))
        return false;
    const bool big = header.startsWith("MM");
    const quint64 version = tiffNumber(header, 2, 2, big);
    if (version != 42 && version != 43)
        return false;
    // BigTIFF counts and offsets take 8 bytes, and an entry 20.
    const bool bigTiff = version == 43;
    const int wide = bigTiff ? 8 : 4;
    const int countSize = bigTiff ? 8 : 2;
    const int entrySize = bigTiff ? 20 : 12;
    const quint64 directory = tiffNumber(header, bigTiff ? 8 : 4, wide, big);
    if (directory > quint64(std::numeric_limits<qint64>::max()) || !device.seek(qint64(directory)))
        return false;
    const QByteArray count = device.read(countSize);
    if (count.size() != countSize)
        return false;
    // Far more entries than a page's first image has; the reader has read the same directory already.
    const qint64 entries = qint64(std::min<quint64>(tiffNumber(count, 0, countSize, big), 4096));
    const QByteArray table = device.read(entries * entrySize);
    bool inks = false;
    for (int at = 0; at + entrySize <= table.size(); at += entrySize) {
        const quint64 tag = tiffNumber(table, at, 2, big);
        if (tag == 338)  // ExtraSamples
            return false;
        // PhotometricInterpretation, a SHORT held at the start of the entry's value, after its tag, type and
        // count.
        if (tag == 262)
            inks = tiffNumber(table, at + 4 + wide, 2, big) == 5;
    }
    return inks;
}

// The widths in bits of a 16- or 32-bit BMP's red, green, blue and alpha fields, from its bit-field masks
// (after a 40-byte header, or in a larger one, where the reader takes them: only for bit-field coding), or 5
// bits a colour for 16-bit pixels without masks. Empty for any other file.
QList<int> bmpFieldWidths(QIODevice& device)
{
    const QByteArray header = device.read(14 + 40 + 16);
    if (header.size() < 14 + 40 || !header.startsWith("BM"))
        return {};
    const quint32 infoSize = littleEndian(header, 14, 4);
    if (infoSize < 40)
        return {};
    const quint32 bitsPerPixel = littleEndian(header, 28, 2);
    const quint32 compression = littleEndian(header, 30, 4);
    if (bitsPerPixel != 16 && bitsPerPixel != 32)
        return {};
    if (compression == 0)
        return bitsPerPixel == 16 ? QList<int>{5, 5, 5, 0} : QList<int>{};
    const bool alphaMask = compression == 6 || infoSize >= 56;
    if ((compression != 3 && compression != 6) || header.size() < 14 + 40 + (alphaMask ? 16 : 12))
        return {};
    QList<int> widths;
    for (int i = 0; i < 4; ++i)
        widths.append(i < 3 || alphaMask ? qPopulationCount(littleEndian(header, 54 + 4 * i, 4)) : 0);
    return widths;
}

// The reader takes a field of fewer than 8 bits to the high bits of its byte, so that the white of 5-bit fields
// is 248. Each value is spread over the whole range instead: v x 255 / (2^n - 1), rounded, which repeats the
// field's bits below themselves ((v << 3) | (v >> 2) for 5 bits).
QImage fieldsToFullRange(QImage image, const QList<int>& widths)
{
    uchar tables[4][256];
    bool narrow = false;
    for (int channel = 0; channel < 4; ++channel) {
        const int bits = widths.at(channel);
        const bool spread = bits > 0 && bits < 8;
        narrow = narrow || spread;
        const int top = spread ? (1 << bits) - 1 : 0;
        for (int value = 0; value < 256; ++value)
            tables[channel][value] = spread ? uchar(((value >> (8 - bits)) * 255 + top / 2) / top) : uchar(value);
    }
    if (!narrow)
        return image;
    const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != format)
        image = image.convertToFormat(format);
    for (int y = 0; y < image.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            line[x] = qRgba(tables[0][qRed(pixel)], tables[1][qGreen(pixel)], tables[2][qBlue(pixel)],
                            format == QImage::Format_ARGB32 ? tables[3][qAlpha(pixel)] : 255);
        }
    }
    return image;
}

// What the reader leaves undone for the page to be what its file holds: the resolutions of a page it turned a
// quarter follow the page's axes, a CMYK TIFF has no alpha channel, and narrow BMP fields span the full range.
QImage asTheFileHoldsIt(QImage image, QImageIOHandler::Transformations applied, QIODevice& device)
{
    if (applied & QImageIOHandler::TransformationRotate90) {
        const int dotsX = image.dotsPerMeterX();
        image.setDotsPerMeterX(image.dotsPerMeterY());
        image.setDotsPerMeterY(dotsX);
    }
    if (!device.seek(0))
        return image;
    const QByteArray magic = device.peek(2);
    if (image.hasAlphaChannel() && (magic == "II" || magic == "MM") && tiffInksWithoutAlpha(device))
        return image.convertToFormat(QImage::Format_RGB32);
    if (magic == "BM") {
        const QList<int> widths = bmpFieldWidths(device);
        if (!widths.isEmpty())
            return fieldsToFullRange(std::move(image), widths);
    }
    return image;
}

} // namespace

QImage loadPageImage(QFile& file, QString* reason)
{
    QString why;
    QImage image;
    // A page is one picture. A file of several (a multi-page TIFF, an animated GIF) would be cut to its first:
    // it is refused whole instead. The count is taken by a reader of its own, before anything else moves
    // through the file.
    const int images = QImageReader(&file).imageCount();
    if (images > 1) {
        why = QStringLiteral("the file holds %1 images (frames), a page must be one image").arg(images);
    } else if (file.seek(0) && mayBeRead(file, &why) && file.seek(0)) {
        QImageReader reader(&file);
        // A page is read as a viewer shows it: the turn or mirror that its orientation tag (EXIF, TIFF) asks
        // for is applied, so that every action, Store and Print see the same page, and a rewritten page holds
        // the turned pixels without a tag.
        reader.setAutoTransform(true);
        // Taken before the read: once a read has failed the reader gives no size.
        const QSize size = reader.size();
        image = reader.read();
        BmpLayout bmp;
        if (image.isNull())
            why = readFailure(reader, size);
        else if (readBmpLayout(file, bmp) && bmp.runLength() && !withRunsDecoded(image, file, bmp, &why))
            image = QImage();
        else
            image = asTheFileHoldsIt(std::move(image), reader.transformation(), file);
    } else if (why.isEmpty()) {
        why = outsideText(file.errorString());
    }
    if (image.isNull())
        setReason(reason, why);
    return image;
}

QByteArray pixelAspectRatio(const QImage& image)
{
    // A pixel's size is the inverse of its resolution, so the vertical size to the horizontal size is the
    // horizontal resolution to the vertical one.
    const int dotsX = image.dotsPerMeterX();
    const int dotsY = image.dotsPerMeterY();
    if (dotsX <= 0 || dotsY <= 0 || dotsX == dotsY)
        return QByteArray();
    return QByteArray::number(dotsX) + '\\' + QByteArray::number(dotsY);
}

BmpPageRows::BmpPageRows() = default;
BmpPageRows::~BmpPageRows() = default;

bool BmpPageRows::open(std::unique_ptr<QFile>& file)
{
    if (!readHeaders(*file)) {
        file->seek(0);
        return false;
    }
    file_ = std::move(file);
    return true;
}

bool BmpPageRows::readHeaders(QFile& file)
{
    // The file header and a BITMAPINFOHEADER of 40 bytes, the form Windows and Qt write; other headers (and
    // their masks, colour spaces and alpha) are left to the image reader.
    const int headerSize = 14 + 40;
    const QByteArray header = file.read(headerSize);
    if (header.size() < headerSize || !header.startsWith("BM") || littleEndian(header, 14, 4) != 40)
        return false;
    const qint64 offset = littleEndian(header, 10, 4);
    const qint32 width = qint32(littleEndian(header, 18, 4));
    const qint32 height = qint32(littleEndian(header, 22, 4));
    const quint32 planes = littleEndian(header, 26, 2);
    const quint32 bitsPerPixel = littleEndian(header, 28, 2);
    const quint32 compression = littleEndian(header, 30, 4);
    const quint32 coloursUsed = littleEndian(header, 46, 4);
    if (planes != 1 || compression != 0 || (bitsPerPixel != 8 && bitsPerPixel != 24) || width <= 0 || height == 0
        || height == std::numeric_limits<qint32>::min())
        return false;
    const qint64 rows = std::abs(qint64(height));
    // Rows and Columns of a stored page are 16-bit values: a larger page is left to the loader and refused as
    // before (and the sizes below cannot overflow).
    if (width > 65535 || rows > 65535)
        return false;
    // The image reader's allocation limit counts 4 bytes per pixel whatever the image's format.
    const qint64 limit = QImageReader::allocationLimit();
    if (limit > 0 && qint64(width) * rows * 4 > (limit << 20))
        return false;

    QList<QRgb> colours;
    if (bitsPerPixel == 8) {
        const quint32 count = coloursUsed == 0 ? 256 : coloursUsed;
        if (count > 256)
            return false;
        const QByteArray table = file.read(qint64(count) * 4);
        if (table.size() != qsizetype(count) * 4)
            return false;
        for (quint32 i = 0; i < count; ++i)
            colours.append(qRgb(uchar(table.at(4 * i + 2)), uchar(table.at(4 * i + 1)), uchar(table.at(4 * i))));
    }
    const qint64 rowBytes = (qint64(width) * bitsPerPixel + 31) / 32 * 4;
    // Pixels that overlap the headers or the colour table, or a file too short for every row, are left to the
    // image reader and to loadSpoolImage's refusal of a file cut short.
    if (offset < file.pos() || file.size() < offset + rowBytes * rows)
        return false;

    size_ = QSize(width, int(rows));
    layout_ = bitsPerPixel == 8 ? Layout::Indexed8 : Layout::Bgr24;
    colours_ = colours;
    offset_ = offset;
    rowBytes_ = rowBytes;
    topDown_ = height < 0;
    dotsPerMeterX_ = qint32(littleEndian(header, 38, 4));
    dotsPerMeterY_ = qint32(littleEndian(header, 42, 4));
    return true;
}

QByteArray BmpPageRows::pixelAspectRatio() const
{
    // The resolutions as the image reader hands them to its image, which keeps its default for a zero.
    QImage probe(1, 1, QImage::Format_Mono);
    probe.setDotsPerMeterX(dotsPerMeterX_);
    probe.setDotsPerMeterY(dotsPerMeterY_);
    return ::pixelAspectRatio(probe);
}

bool BmpPageRows::read(const std::function<void(int y, const uchar* bytes)>& row, QString* reason)
{
    if (!file_ || !file_->seek(offset_)) {
        setReason(reason, file_ ? outsideText(file_->errorString()) : QString());
        return false;
    }
    // Rows are read some at a time, about 1 MiB, into one buffer.
    const int height = size_.height();
    const int rowsPerRead = int(std::max<qint64>(1, (qint64(1) << 20) / rowBytes_));
    QByteArray chunk(qsizetype(rowsPerRead * rowBytes_), Qt::Uninitialized);
    for (int first = 0; first < height; first += rowsPerRead) {
        const int count = std::min(rowsPerRead, height - first);
        const qint64 wanted = count * rowBytes_;
        if (file_->read(chunk.data(), wanted) != wanted) {
            setReason(reason, QStringLiteral("the file ends before the last row of its pixels: ") + cutShort);
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const int fileRow = first + i;
            row(topDown_ ? fileRow : height - 1 - fileRow,
                reinterpret_cast<const uchar*>(chunk.constData()) + i * rowBytes_);
        }
    }
    return true;
}
