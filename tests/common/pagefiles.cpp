/*
 * Builds image files for tests. These include TIFFs in several layouts: bilevel with G4, and RGB,
 * CMYK or palette with LZW, on one page or several. They also include a record of every
 * intermediate state of a TIFF while libtiff writes it, a TIFF whose added directory entry points
 * past the file end, JPEGs with an added Exif orientation or an enlarged size claim, a BMP with an
 * alpha channel, and the synthetic pages these are made from. writeTiff and tiffWritingStates
 * share writeFrame, which writes one directory per image: the first to a real file, the second
 * through the in-memory callbacks of RecordedTiff. The other writers call libtiff directly or
 * assemble the bytes by hand.
 */
#include "common/pagefiles.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QImageWriter>
#include <QPainter>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Writes one image as the current directory of an open TIFF and then closes that directory. page
// and pages give its place in a multipage file, and an orientation of 0 leaves the tag out.
// Returns false as soon as libtiff refuses a scanline or the directory.
bool writeFrame(TIFF* tiff, const QImage& image, int page, int pages, int orientation)
{
    const bool mono = image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB;
    const int width = image.width();
    const int height = image.height();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A bilevel page goes into a single strip for the G4 coder, while colour pages are cut into
    // strips of 16 rows.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(mono ? height : 16));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    // Dots per metre divided by 100 gives dots per centimetre, the unit set above. For example,
    // 300 dpi is held by Qt as 11811 per metre and written as 118.11.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(image.dotsPerMeterX() / 100.0));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(image.dotsPerMeterY() / 100.0));
    if (orientation != 0)
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
    if (pages > 1) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(page), uint16_t(pages));
    }
    std::vector<unsigned char> row;
    if (mono) {
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        // With min-is-white a set bit is black, so a pixel whose grey value is below 128 sets its
        // bit, most significant bit first. For example, x = 10 falls in byte 1 under mask 0x80 >>
        // 2 = 0x20, and a width of 10 needs (10 + 7) / 8 = 2 bytes per row.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        row.resize(size_t(width + 7) / 8);
        for (int y = 0; y < height; ++y) {
            // Cleared for each row, since the loop below only ever sets bits.
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < width; ++x) {
                if (qGray(image.pixel(x, y)) < 128)
                    row[size_t(x) / 8] |= 0x80 >> (x % 8);
            }
            if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0)
                return false;
        }
    } else {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        row.resize(size_t(width) * 3);
        for (int y = 0; y < height; ++y) {
            // Only width × 3 bytes are copied, because a Qt scanline may be padded past its
            // pixels.
            std::copy_n(rgb.constScanLine(y), row.size(), row.begin());
            if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) < 0)
                return false;
        }
    }
    // Closing the directory here makes the next call start a new page.
    return TIFFWriteDirectory(tiff) != 0;
}

} // namespace

bool writeTiff(const QString& path, const QList<QImage>& frames, int orientation)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (tiff == nullptr)
        return false;
    bool written = true;
    // Stops at the first frame that fails, and the file is closed in every case. With no frames at
    // all, no directory is written and the result is still true.
    for (int page = 0; page < frames.size() && written; ++page)
        written = writeFrame(tiff, frames.at(page), page, int(frames.size()), orientation);
    TIFFClose(tiff);
    return written;
}

namespace {

// A file in memory that libtiff writes through, keeping the file as it stands after each write.
struct RecordedTiff {
    // Holds the bytes written so far, the offset libtiff reads or writes at next (a seek may move
    // it past the end), and a full copy of the file after each write.
    QByteArray file;
    qint64 position = 0;
    QList<QByteArray> states;
};

tmsize_t recordedRead(thandle_t handle, void* buffer, tmsize_t count)
{
    auto* recorded = static_cast<RecordedTiff*>(handle);
    // Past the end nothing is read, because the count is clamped to between 0 and what is left.
    const qint64 n = std::clamp<qint64>(recorded->file.size() - recorded->position, 0, count);
    std::memcpy(buffer, recorded->file.constData() + recorded->position, size_t(n));
    recorded->position += n;
    return tmsize_t(n);
}

tmsize_t recordedWrite(thandle_t handle, void* buffer, tmsize_t count)
{
    auto* recorded = static_cast<RecordedTiff*>(handle);
    // A write beyond the end, which follows a seek, first fills the gap with zero bytes.
    if (recorded->file.size() < recorded->position + count)
        recorded->file.resize(recorded->position + count, '\0');
    std::memcpy(recorded->file.data() + recorded->position, buffer, size_t(count));
    recorded->position += count;
    // A copy of the whole file is kept after every write, so a test can see each partially written
    // file libtiff leaves behind.
    recorded->states.append(recorded->file);
    return count;
}

toff_t recordedSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* recorded = static_cast<RecordedTiff*>(handle);
    const qint64 base = whence == SEEK_CUR ? recorded->position : whence == SEEK_END ? recorded->file.size() : 0;
    recorded->position = base + qint64(offset);
    return toff_t(recorded->position);
}

// The buffer belongs to the caller's RecordedTiff, so closing releases nothing. Mapping is
// refused, so libtiff reads through recordedRead.
int recordedClose(thandle_t) { return 0; }
toff_t recordedSize(thandle_t handle) { return toff_t(static_cast<RecordedTiff*>(handle)->file.size()); }
int recordedMap(thandle_t, void**, toff_t*) { return 0; }
void recordedUnmap(thandle_t, void*, toff_t) {}

} // namespace

QList<QByteArray> tiffWritingStates(const QList<QImage>& frames)
{
    RecordedTiff recorded;
    TIFF* tiff = TIFFClientOpen("recorded", "w", &recorded, recordedRead, recordedWrite, recordedSeek, recordedClose,
                                recordedSize, recordedMap, recordedUnmap);
    if (tiff == nullptr)
        return {};
    bool written = true;
    for (int page = 0; page < frames.size() && written; ++page)
        written = writeFrame(tiff, frames.at(page), page, int(frames.size()), 0);
    TIFFClose(tiff);
    // Since TIFFClose has already run, the last state holds the file after libtiff's final write.
    // Any failure gives an empty list instead of partial states.
    return written ? recorded.states : QList<QByteArray>();
}

bool writeCmykTiff(const QString& path, const QImage& image)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (tiff == nullptr)
        return false;
    // Converted to RGB32 so that each scanline can be read as QRgb values below.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(rgb.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(rgb.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    std::vector<unsigned char> row(size_t(rgb.width()) * 4);
    bool written = true;
    // Stops at the first refused scanline, and TIFFClose still runs.
    for (int y = 0; y < rgb.height() && written; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // Black is the distance of the brightest channel from 255, and each ink takes what
            // remains of its channel. For (100, 50, 25), black = 155, cyan 0, magenta 50 and
            // yellow 75. No ink goes negative, since every channel is at most the brightest one.
            const int black = 255 - std::max({qRed(line[x]), qGreen(line[x]), qBlue(line[x])});
            row[size_t(x) * 4] = uchar(255 - qRed(line[x]) - black);
            row[size_t(x) * 4 + 1] = uchar(255 - qGreen(line[x]) - black);
            row[size_t(x) * 4 + 2] = uchar(255 - qBlue(line[x]) - black);
            row[size_t(x) * 4 + 3] = uchar(black);
        }
        written = TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) >= 0;
    }
    TIFFClose(tiff);
    return written;
}

bool writePaletteTiff(const QString& path, const QImage& image)
{
    // Reduced to an 8-bit indexed image with threshold dithering before the file is opened.
    const QImage indexed = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (tiff == nullptr)
        return false;
    std::vector<uint16_t> red(256, 0);
    std::vector<uint16_t> green(256, 0);
    std::vector<uint16_t> blue(256, 0);
    // TIFF colour maps hold 16-bit values, and multiplying by 257 maps 0..255 exactly onto
    // 0..65535 (255 × 257 = 65535). Slots beyond the image's colour count stay at zero.
    for (int i = 0; i < indexed.colorCount() && i < 256; ++i) {
        red[size_t(i)] = uint16_t(qRed(indexed.color(i)) * 257);
        green[size_t(i)] = uint16_t(qGreen(indexed.color(i)) * 257);
        blue[size_t(i)] = uint16_t(qBlue(indexed.color(i)) * 257);
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(indexed.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(indexed.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    bool written = true;
    for (int y = 0; y < indexed.height() && written; ++y) {
        // Takes width bytes per row, leaving out the padding of the Qt scanline.
        std::vector<unsigned char> row(indexed.constScanLine(y), indexed.constScanLine(y) + indexed.width());
        written = TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) >= 0;
    }
    TIFFClose(tiff);
    return written;
}

// Appends to a little-endian TIFF a copy of its first directory with one added entry, whose value
// offset lies 1000 bytes beyond the new end of the file. The header is then pointed at that copy,
// and the old directory stays in place without a reference. Returns an empty result for a
// big-endian or truncated file.
QByteArray withTiffEntryPastItsEnd(const QByteArray& tiff, quint16 tag, quint16 type, quint32 count)
{
    // Reads size bytes at at in little-endian order. The checks below keep every call within the
    // data.
    const auto number = [&tiff](qsizetype at, int size) {
        quint32 value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | uchar(tiff.at(at + i));
        return value;
    };
    const auto append = [](QByteArray& bytes, quint32 value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.append(char((value >> (8 * i)) & 0xff));
    };
    if (tiff.size() < 8 || !tiff.startsWith(QByteArray("II*\0", 4)))
        return QByteArray();
    const quint32 directory = number(4, 4);
    // The entry count is read only when its two bytes lie inside the file. A count of 0, or a
    // table plus next-directory offset that runs past the end, gives an empty result.
    const quint32 entries = directory + 2 <= quint32(tiff.size()) ? number(directory, 2) : 0;
    if (entries == 0 || directory + 2 + entries * 12 + 4 > quint32(tiff.size()))
        return QByteArray();
    QList<QByteArray> table;
    for (quint32 i = 0; i < entries; ++i)
        table.append(tiff.mid(directory + 2 + i * 12, 12));
    QByteArray bytes = tiff;
    // Padded to an even length, since a directory must start on a word boundary.
    if (bytes.size() % 2 != 0)
        bytes.append('\0');
    const quint32 moved = quint32(bytes.size());
    // For example, a 1001-byte file with 10 entries is padded to 1002 bytes. Its new directory
    // takes 2 + 11 × 12 + 4 = 138 bytes, so end is 1140 and the new entry points at 2140.
    const quint32 end = moved + 2 + (entries + 1) * 12 + 4;
    QByteArray entry;
    append(entry, tag, 2);
    append(entry, type, 2);
    append(entry, count, 4);
    append(entry, end + 1000, 4);
    table.append(entry);
    // Directory entries must be in ascending tag order. The stable sort keeps equal tags in their
    // order, so the new entry lands after an existing one with the same tag.
    std::stable_sort(table.begin(), table.end(), [](const QByteArray& a, const QByteArray& b) {
        return (uchar(a.at(0)) | uchar(a.at(1)) << 8) < (uchar(b.at(0)) | uchar(b.at(1)) << 8);
    });
    append(bytes, entries + 1, 2);
    for (const QByteArray& row : table)
        bytes += row;
    // The old directory's next-directory offset is carried over, so later pages stay linked.
    append(bytes, number(directory + 2 + entries * 12, 4), 4);
    // Header bytes 4 to 7 hold the offset of the first directory.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = char((moved >> (8 * i)) & 0xff);
    return bytes;
}

// Reads only the first directory, and the defaulted reads give libtiff's default for absent tags.
// A file that will not open gives TiffLayout as default-constructed.
TiffLayout tiffLayout(const QString& path)
{
    TiffLayout layout;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (tiff == nullptr)
        return layout;
    uint16_t samples = 0;
    uint16_t compression = 0;
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    layout.samplesPerPixel = samples;
    layout.compression = compression;
    layout.extraSamples = extra;
    TIFFClose(tiff);
    return layout;
}

QImage textPage(QSize size, int dotsPerInch)
{
    QImage page(size, QImage::Format_RGB32);
    page.fill(Qt::white);
    // For example, 300 dpi gives 300 / 0.0254 ≈ 11811 dots per metre.
    const int dotsPerMeter = int(std::lround(dotsPerInch / 0.0254));
    page.setDotsPerMeterX(dotsPerMeter);
    page.setDotsPerMeterY(dotsPerMeter);
    {
        // The painter lives in its own scope, so it has finished with page before the conversion
        // below.
        QPainter painter(&page);
        QFont font(QStringLiteral("Monospace"));
        font.setPixelSize(std::max(6, size.height() / 60));
        // Without antialiasing the painted page holds only black and white, so the threshold
        // conversion has no grey to map.
        font.setStyleStrategy(QFont::NoAntialias);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const int line = font.pixelSize() * 3 / 2;
        for (int y = size.height() / 10, n = 0; y < size.height() * 9 / 10; y += line, ++n)
            painter.drawText(size.width() / 10, y,
                             QStringLiteral("Line %1 of a report: the quick brown fox jumps over the lazy dog.").arg(n));
    }
    // The resolution is set on the converted image too, because writeFrame writes it into the
    // TIFF.
    QImage mono = page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    mono.setDotsPerMeterX(dotsPerMeter);
    mono.setDotsPerMeterY(dotsPerMeter);
    return mono;
}

QImage photo(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 5 % 256, y * 3 % 256, (x * y) % 256));
    return image;
}

QByteArray plainPngPage(QSize size, QRgb colour)
{
    QImage page(size, QImage::Format_RGB32);
    page.fill(colour);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // Produces the PNG bytes of a page of one colour in memory, without writing to disk.
    page.save(&buffer, "PNG");
    return buffer.data();
}

QByteArray jpegBytes(const QImage& image, bool progressive)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Only the scan mode is chosen here, so the writer's default quality applies.
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return buffer.data();
}

QByteArray withExifOrientation(const QByteArray& jpeg, int orientation)
{
    // "Exif", two zero bytes, then a little-endian TIFF header and one directory of one entry: Orientation
    // (0x0112), a SHORT, count 1, the value.
    QByteArray exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
    // Only the low byte of the orientation is stored, which holds every value from 1 to 8.
    exif += char(orientation);
    exif += QByteArray(7, '\0');  // the value's other bytes and the offset of no next directory
    QByteArray segment("\xff\xe1");
    // The length of an APP1 segment counts its own two length bytes but not the marker, so 32
    // bytes of Exif data give a length of 34.
    segment += char((exif.size() + 2) >> 8);
    segment += char((exif.size() + 2) & 0xff);
    segment += exif;
    // After the start of image and, when there is one, the JFIF segment that must come first.
    int at = 2;
    if (jpeg.mid(2, 2) == QByteArray("\xff\xe0"))
        at = 4 + (uchar(jpeg.at(4)) << 8 | uchar(jpeg.at(5)));
    QByteArray bytes = jpeg;
    bytes.insert(at, segment);
    return bytes;
}

QByteArray hugeClaimJpeg()
{
    QImage grey(8, 8, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    QByteArray bytes = jpegBytes(grey);
    // Looks for the baseline start-of-frame marker, and returns an empty result when the encoder
    // wrote no such frame.
    const int frame = bytes.indexOf("\xff\xc0");
    if (frame < 0)
        return {};
    // After the marker come two length bytes and one precision byte, so the height is at frame + 5
    // and the width at frame + 7, both big-endian. The scan data still codes an 8 × 8 image, while
    // the header claims 16000 × 16000.
    for (int at : {frame + 5, frame + 7}) {
        bytes[at] = char(16000 >> 8);
        bytes[at + 1] = char(16000 & 0xff);
    }
    return bytes;
}

QByteArray alphaBmp(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const quint32 width = quint32(argb.width());
    const quint32 height = quint32(argb.height());
    // The file header (14 bytes) and the version 4 information header (108 bytes), field by field as the
    // format lays them out: offset, size in bytes, value. Every other byte of the 122 is zero: the colour
    // counts, the end points and the gamma values that follow the colour space.
    struct HeaderField {
        int offset;
        int size;
        quint32 value;
    };
    const quint32 pixelOffset = 122;
    // For example, a 3 × 2 image has 24 pixel bytes, so the file is 122 + 24 = 146 bytes.
    const quint32 pixelBytes = width * height * 4;
    const HeaderField fields[] = {
        {0, 1, 'B'},
        {1, 1, 'M'},
        {2, 4, pixelOffset + pixelBytes},            // file size
        {10, 4, pixelOffset},                        // where the pixels start
        {14, 4, 108},                                // size of the information header: version 4
        {18, 4, width},
        {22, 4, height},                             // positive: rows from the bottom up
        {26, 2, 1},                                  // planes
        {28, 2, 32},                                 // bits per pixel
        {30, 4, 3},                                  // compression: bit fields
        {34, 4, pixelBytes},
        {38, 4, quint32(argb.dotsPerMeterX())},
        {42, 4, quint32(argb.dotsPerMeterY())},
        {54, 4, 0x00ff0000},                         // red mask
        {58, 4, 0x0000ff00},                         // green mask
        {62, 4, 0x000000ff},                         // blue mask
        {66, 4, 0xff000000},                         // alpha mask
        {70, 1, 'B'},                                // colour space "sRGB", stored backwards
        {71, 1, 'G'},
        {72, 1, 'R'},
        {73, 1, 's'},
    };
    // Starts as 122 zero bytes, which gives every header field not listed its zero value.
    QByteArray bytes(int(pixelOffset), '\0');
    for (const HeaderField& field : fields) {
        for (int i = 0; i < field.size; ++i)
            bytes[field.offset + i] = char((field.value >> (8 * i)) & 0xff);
    }
    // Each pixel as blue, green, red and alpha bytes, the bottom row first.
    for (int y = argb.height() - 1; y >= 0; --y) {
        // Rows need no padding, since 4 bytes per pixel always give a multiple of 4.
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb pixel = argb.pixel(x, y);
            bytes += char(qBlue(pixel));
            bytes += char(qGreen(pixel));
            bytes += char(qRed(pixel));
            bytes += char(qAlpha(pixel));
        }
    }
    return bytes;
}
