#include "pages/pagereader.h"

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

// The bytes of a file read front to back in large chunks.
class ByteStream {
public:
    explicit ByteStream(QIODevice& device) : device_(device) {}

    bool next(uchar& byte)
    {
        if (!fill())
            return false;
        byte = uchar(chunk_.at(at_++));
        return true;
    }

    bool skip(qint64 count)
    {
        while (count > 0) {
            if (!fill())
                return false;
            const qint64 step = std::min<qint64>(count, chunk_.size() - at_);
            at_ += int(step);
            count -= step;
        }
        return true;
    }

    // Moves past every byte up to and including the next 0xFF; false when the file ends first.
    bool skipPastFF()
    {
        while (fill()) {
            const char* start = chunk_.constData() + at_;
            const void* found = std::memchr(start, 0xff, size_t(chunk_.size() - at_));
            if (found != nullptr) {
                at_ += int(static_cast<const char*>(found) - start) + 1;
                return true;
            }
            at_ = int(chunk_.size());
        }
        return false;
    }

private:
    bool fill()
    {
        if (at_ < chunk_.size())
            return true;
        chunk_ = device_.read(1 << 20);
        at_ = 0;
        return !chunk_.isEmpty();
    }

    QIODevice& device_;
    QByteArray chunk_;
    int at_ = 0;
};

bool readBigEndian16(ByteStream& bytes, int& value)
{
    uchar high = 0;
    uchar low = 0;
    if (!bytes.next(high) || !bytes.next(low))
        return false;
    value = high << 8 | low;
    return true;
}

// A JPEG's entropy-coded data takes at least one bit for every 8 x 8 block of its first component (the code
// of a block's DC value, whatever the coding process), so a file holds at most 512 pixels per byte. A header
// that claims more describes a picture that the file does not carry: the decoder would spend its time and
// memory on grey.
constexpr qint64 jpegPixelsPerByte = 512;

// Reads the marker that starts the next segment: its 0xFF, fill bytes skipped, and the marker's code.
bool readJpegMarker(ByteStream& bytes, uchar& marker, const QString& ended, QString* reason)
{
    uchar byte = 0;
    if (!bytes.next(byte)) {
        *reason = ended;
        return false;
    }
    if (byte != 0xff) {
        *reason = QStringLiteral("the JPEG data is damaged: a segment is followed by no marker");
        return false;
    }
    do {
        if (!bytes.next(marker)) {
            *reason = ended;
            return false;
        }
    } while (marker == 0xff);
    return true;
}

// Reads the length of the marker's segment and moves past it; a frame header's claim is checked on the way.
bool skipJpegSegment(ByteStream& bytes, uchar marker, qint64 fileSize, const QString& ended, QString* reason)
{
    int length = 0;
    if (!readBigEndian16(bytes, length)) {
        *reason = ended;
        return false;
    }
    if (length < 2) {
        *reason = QStringLiteral("the JPEG data is damaged: a segment of length %1").arg(length);
        return false;
    }
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame && length >= 7) {
        uchar precision = 0;
        int height = 0;
        int width = 0;
        if (!bytes.next(precision) || !readBigEndian16(bytes, height) || !readBigEndian16(bytes, width)) {
            *reason = ended;
            return false;
        }
        if (qint64(width) * height > fileSize * jpegPixelsPerByte) {
            *reason = QStringLiteral("its header claims %1 x %2 pixels, more than %3 bytes of JPEG data can hold")
                          .arg(width)
                          .arg(height)
                          .arg(fileSize);
            return false;
        }
        length -= 5;
    }
    if (!bytes.skip(length - 2)) {
        *reason = ended;
        return false;
    }
    return true;
}

// Moves past a scan's entropy-coded data, which runs to the next marker: a 0xFF that is neither a stuffed zero,
// nor a restart marker, nor fill. That marker's code is read.
bool skipJpegScan(ByteStream& bytes, uchar& marker, const QString& ended, QString* reason)
{
    for (;;) {
        if (!bytes.skipPastFF()) {
            *reason = ended;
            return false;
        }
        uchar next = 0;
        do {
            if (!bytes.next(next)) {
                *reason = ended;
                return false;
            }
        } while (next == 0xff);
        if (next != 0x00 && (next < 0xd0 || next > 0xd7)) {
            marker = next;
            return true;
        }
    }
}

// Walks a JPEG's markers from the start of image to the end of image, through the entropy-coded data of every
// scan. True when the file reaches its end-of-image marker and its frame header claims no more pixels than its
// size can carry; otherwise the reason.
bool jpegIsComplete(QIODevice& device, qint64 fileSize, QString* reason)
{
    ByteStream bytes(device);
    const QString ended = QStringLiteral("the JPEG data ends before its end-of-image marker: ") + cutShort;
    if (!bytes.skip(2)) {
        *reason = ended;
        return false;
    }
    uchar marker = 0;
    bool haveMarker = false;
    for (;;) {
        if (!haveMarker && !readJpegMarker(bytes, marker, ended, reason))
            return false;
        haveMarker = false;
        if (marker == 0xd9)
            return true;
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01 || marker == 0x00)
            continue;
        if (!skipJpegSegment(bytes, marker, fileSize, ended, reason))
            return false;
        // After a scan's data comes the marker that ended it.
        if (marker == 0xda) {
            if (!skipJpegScan(bytes, marker, ended, reason))
                return false;
            haveMarker = true;
        }
    }
}

quint32 littleEndian(const QByteArray& bytes, int at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | uchar(bytes.at(at + i));
    return value;
}

// Where a BMP's pixels are and how they are coded, from its headers.
struct BmpLayout {
    qint64 offset = 0;  // of the pixel data, never inside the headers
    qint64 width = 0;
    qint64 height = 0;  // negative when the rows are stored from the top
    quint32 bitsPerPixel = 0;
    quint32 compression = 0;

    // Run-length coded at 8 (BI_RLE8) or 4 (BI_RLE4) bits per pixel.
    bool runLength() const { return compression == 1 || compression == 2; }
    bool fourBits() const { return compression == 2; }
};

// Reads the headers of a BMP from the device's start. False when the file is no BMP or its headers are too
// short for any BMP (the reader refuses such a file itself). The device is left at its start again.
bool readBmpLayout(QIODevice& device, BmpLayout& layout)
{
    if (!device.seek(0))
        return false;
    const QByteArray header = device.read(14 + 40);
    if (!device.seek(0) || header.size() < 14 + 12 || !header.startsWith("BM"))
        return false;
    layout.offset = littleEndian(header, 10, 4);
    const quint32 infoSize = littleEndian(header, 14, 4);
    if (infoSize == 12) {
        layout.width = littleEndian(header, 18, 2);
        layout.height = littleEndian(header, 20, 2);
        layout.bitsPerPixel = littleEndian(header, 24, 2);
    } else if (header.size() >= 14 + 20) {
        layout.width = qint32(littleEndian(header, 18, 4));
        layout.height = qint32(littleEndian(header, 22, 4));
        layout.bitsPerPixel = littleEndian(header, 28, 2);
        layout.compression = littleEndian(header, 30, 4);
    } else {
        return false;
    }
    if (layout.offset < 14 + qint64(infoSize))
        layout.offset = 14 + qint64(infoSize);
    return true;
}

// The pixels that one run writes: `count` colour indices, starting `x` pixels into coded row `y` (0 is the
// first row of the data, the bottom one for rows stored from the bottom).
using BmpRun = std::function<void(qint64 x, qint64 y, const uchar* indices, int count)>;

// Walks a run-length coded BMP's pixel data to its end-of-bitmap code, handing each run's pixels to `run`
// when one is given. False with the reason when the data ends before that code.
bool walkBmpRuns(QIODevice& device, const BmpLayout& layout, const BmpRun& run, QString* reason)
{
    const QString ended = QStringLiteral("the BMP's run-length data ends before its end-of-bitmap code: ") + cutShort;
    ByteStream bytes(device);
    if (!device.seek(0) || !bytes.skip(layout.offset)) {
        *reason = ended;
        return false;
    }
    const bool fourBits = layout.fourBits();
    uchar indices[256];
    qint64 x = 0;
    qint64 y = 0;
    for (;;) {
        uchar count = 0;
        uchar value = 0;
        if (!bytes.next(count) || !bytes.next(value)) {
            *reason = ended;
            return false;
        }
        if (count != 0) {
            // A run of one index, or at 4 bits of two that alternate.
            if (run) {
                for (int i = 0; i < count; ++i)
                    indices[i] = fourBits ? (i % 2 == 0 ? value >> 4 : value & 0x0f) : value;
                run(x, y, indices, count);
            }
            x += count;
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
            continue;
        }
        if (value == 1)  // end of bitmap
            return true;
        if (value == 2) {  // delta: right and down the picture (up the file's rows)
            uchar right = 0;
            uchar down = 0;
            if (!bytes.next(right) || !bytes.next(down)) {
                *reason = ended;
                return false;
            }
            x += right;
            y += down;
            continue;
        }
        // Absolute mode: `value` indices as they stand, in bytes padded to a 16-bit boundary.
        const int byteCount = fourBits ? (value + 1) / 2 : value;
        for (int i = 0; i < byteCount; ++i) {
            uchar byte = 0;
            if (!bytes.next(byte)) {
                *reason = ended;
                return false;
            }
            if (fourBits) {
                indices[2 * i] = byte >> 4;
                indices[2 * i + 1] = byte & 0x0f;
            } else {
                indices[i] = byte;
            }
        }
        if (byteCount % 2 != 0 && !bytes.skip(1)) {
            *reason = ended;
            return false;
        }
        if (run)
            run(x, y, indices, value);
        x += value;
    }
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

// A BMP holds its pixels uncompressed (or run-length coded at 4 and 8 bits): its header tells how many bytes
// they take, and a file shorter than that is cut short. The reader would fill the missing rows with black.
bool bmpIsComplete(QIODevice& device, qint64 fileSize, QString* reason)
{
    BmpLayout layout;
    if (!readBmpLayout(device, layout))
        return true;  // too short for any BMP: the reader refuses it
    if (layout.runLength())
        return walkBmpRuns(device, layout, nullptr, reason);
    // Uncompressed and bit-field pixels: rows padded to 4 bytes. Other codings the reader refuses itself.
    if (layout.compression != 0 && layout.compression != 3 && layout.compression != 6)
        return true;
    if (layout.width <= 0 || layout.bitsPerPixel == 0 || layout.bitsPerPixel > 32)
        return true;
    // A header's width and height may be any 32-bit numbers: a row takes less than 2^33 bytes and there are at
    // most 2^31 rows, so the bytes they need, the offset added, are counted without overflow in 64 bits
    // unsigned.
    const quint64 rowBytes = (quint64(layout.width) * layout.bitsPerPixel + 31) / 32 * 4;
    const quint64 needed = quint64(layout.offset) + rowBytes * quint64(std::abs(layout.height));
    if (quint64(fileSize) >= needed)
        return true;
    *reason = QStringLiteral("the file holds %1 bytes, fewer than the %2 that its header's pixel data needs: ")
                  .arg(fileSize)
                  .arg(needed)
              + cutShort;
    return false;
}

// Whether the file holds the whole picture that its header describes. JPEG and BMP readers take a file that
// ends early for a whole one and fill the rest; the other readers refuse such a file themselves.
bool isComplete(QFile& file, QString* reason)
{
    const QByteArray magic = file.peek(3);
    const qint64 size = file.size();
    if (magic.startsWith("\xff\xd8\xff"))
        return jpegIsComplete(file, size, reason);
    if (magic.startsWith("BM"))
        return bmpIsComplete(file, size, reason);
    return true;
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
    } else if (file.seek(0) && isComplete(file, &why) && file.seek(0)) {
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
