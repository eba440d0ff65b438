// A page file cut short (a driver still writing it) is told from a whole one by its structure alone, in every
// format whose structure says where the picture ends, and never more strictly than the reader that reads the
// page: the valid oddities that drivers, cameras and phones write are whole, and read with the pixels of their
// plain form. The page reader refuses a page that is cut, with the same reason. A structure that the judgement
// cannot follow is left to the reader at once, which refuses it.

#include "pages/pagecompleteness.h"
#include "pages/pagereader.h"

#include "common/pagefiles.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <tiffio.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

// --- Page files made in the test ---

QImage pattern(QSize size)
{
    QImage page(size, QImage::Format_RGB32);
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            page.setPixel(x, y, qRgb((x * 4) & 0xff, (y * 5) & 0xff, (x * y) & 0xff));
    return page;
}

QByteArray encoded(const QImage& image, const char* format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

void append16le(QByteArray& bytes, quint32 value)
{
    bytes.append(char(value & 0xff));
    bytes.append(char((value >> 8) & 0xff));
}

void append32le(QByteArray& bytes, quint32 value)
{
    append16le(bytes, value & 0xffff);
    append16le(bytes, value >> 16);
}

// A GIF of one image through a global table of 256 colours, with a graphic control and a comment extension
// before it, as encoders write. Its LZW codes stay 9 bits wide: a clear code comes every 254 pixels. The data
// sub-blocks are full (255 bytes) but for the last. `dataStart` is where the image's first sub-block begins.
QByteArray gifBytes(QImage* expected, qsizetype* dataStart = nullptr, bool trailer = true)
{
    const int width = 64;
    const int height = 48;
    QByteArray bytes("GIF89a");
    append16le(bytes, width);
    append16le(bytes, height);
    bytes.append(char(0xf7));  // a global table of 256 colours
    bytes.append('\0');
    bytes.append('\0');
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i) {
        table.append(qRgb(i, (i * 3) & 0xff, 255 - i));
        bytes.append(char(i));
        bytes.append(char((i * 3) & 0xff));
        bytes.append(char(255 - i));
    }
    bytes.append(QByteArray("\x21\xf9\x04\x00\x00\x00\x00\x00", 8));
    bytes.append(QByteArray("\x21\xfe\x05hello\x00", 9));
    bytes.append(char(0x2c));
    append16le(bytes, 0);
    append16le(bytes, 0);
    append16le(bytes, width);
    append16le(bytes, height);
    bytes.append('\0');
    bytes.append(char(8));  // LZW minimum code size
    QByteArray data;
    quint32 bits = 0;
    int bitCount = 0;
    const auto code = [&](int value) {
        bits |= quint32(value) << bitCount;
        bitCount += 9;
        while (bitCount >= 8) {
            data.append(char(bits & 0xff));
            bits >>= 8;
            bitCount -= 8;
        }
    };
    *expected = QImage(width, height, QImage::Format_RGB32);
    int literals = 0;
    code(256);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int index = ((x * 7 + y * 13) ^ (x * y)) & 0xff;
            expected->setPixel(x, y, table.at(index));
            if (literals == 254) {
                code(256);
                literals = 0;
            }
            code(index);
            ++literals;
        }
    }
    code(257);
    if (bitCount > 0)
        data.append(char(bits & 0xff));
    if (dataStart != nullptr)
        *dataStart = bytes.size();
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray part = data.mid(at, 255);
        bytes.append(char(part.size()));
        bytes.append(part);
    }
    bytes.append('\0');
    if (trailer)
        bytes.append(';');
    return bytes;
}

// The offset just after a 0x3B byte inside the GIF's image data (not a sub-block's length byte).
qsizetype afterSemicolonInGifData(const QByteArray& gif, qsizetype dataStart)
{
    for (qsizetype block = dataStart; block < gif.size() && gif.at(block) != 0; block += 1 + uchar(gif.at(block))) {
        const qsizetype found = gif.mid(block + 1, uchar(gif.at(block))).indexOf(';');
        if (found >= 0)
            return block + 1 + found + 1;
    }
    return -1;
}

// An uncompressed RGB TIFF, laid out by hand: the strips after the header, the directory after them and the
// out-of-line values (bits per sample, resolutions, the strips' tables) last, as libtiff writes; or, with
// `directoryFirst`, the directory and its values before the strips. A `firstCount` replaces the first strip's
// byte count; `extraCounts` more byte counts than strips are written.
QByteArray tiffBytes(const QImage& image, int rowsPerStrip, bool directoryFirst = false, qint64 firstCount = -1,
                     int extraCounts = 0)
{
    const int width = image.width();
    const int height = image.height();
    QByteArray pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb colour = image.pixel(x, y);
            pixels.append(char(qRed(colour)));
            pixels.append(char(qGreen(colour)));
            pixels.append(char(qBlue(colour)));
        }
    }
    const int strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    const int entries = 12;
    const quint32 directoryBytes = 2 + entries * 12 + 4;
    // The values that do not fit their entries: bits per sample (6 bytes), two resolutions (8 each), and the
    // strips' offsets and counts when there is more than one of them.
    const quint32 offsetsBytes = strips > 1 ? strips * 4 : 0;
    const quint32 countsBytes = strips + extraCounts > 1 ? (strips + extraCounts) * 4 : 0;
    const quint32 valuesBytes = 6 + 8 + 8 + offsetsBytes + countsBytes;
    const quint32 directory = directoryFirst ? 8 : 8 + quint32(pixels.size()) + (pixels.size() % 2);
    const quint32 values = directory + directoryBytes;
    const quint32 pixelStart = directoryFirst ? values + valuesBytes : 8;
    QList<quint32> offsets;
    QList<quint32> counts;
    for (int strip = 0; strip < strips; ++strip) {
        offsets.append(pixelStart + quint32(strip * rowsPerStrip * width * 3));
        counts.append(quint32(std::min(rowsPerStrip, height - strip * rowsPerStrip) * width * 3));
    }
    if (firstCount >= 0)
        counts[0] = quint32(firstCount);
    for (int i = 0; i < extraCounts; ++i)
        counts.append(quint32(width * 3));

    QByteArray outOfLine;
    QByteArray table;
    append16le(table, entries);
    const auto entry = [&](int tag, int type, quint32 count, const QByteArray& data) {
        append16le(table, tag);
        append16le(table, type);
        append32le(table, count);
        if (data.size() <= 4) {
            table.append(data);
            table.append(QByteArray(4 - data.size(), '\0'));
        } else {
            append32le(table, values + quint32(outOfLine.size()));
            outOfLine.append(data);
        }
    };
    const auto shorts = [](const QList<quint32>& list) {
        QByteArray data;
        for (const quint32 value : list)
            append16le(data, value);
        return data;
    };
    const auto longs = [](const QList<quint32>& list) {
        QByteArray data;
        for (const quint32 value : list)
            append32le(data, value);
        return data;
    };
    entry(256, 4, 1, longs({quint32(width)}));
    entry(257, 4, 1, longs({quint32(height)}));
    entry(258, 3, 3, shorts({8, 8, 8}));
    entry(259, 3, 1, shorts({1}));
    entry(262, 3, 1, shorts({2}));
    entry(273, 4, quint32(offsets.size()), longs(offsets));
    entry(277, 3, 1, shorts({3}));
    entry(278, 4, 1, longs({quint32(rowsPerStrip)}));
    entry(279, 4, quint32(counts.size()), longs(counts));
    entry(282, 5, 1, longs({300, 1}));
    entry(283, 5, 1, longs({300, 1}));
    entry(296, 3, 1, shorts({2}));
    append32le(table, 0);  // no next directory

    QByteArray bytes("II*\0", 4);
    append32le(bytes, directory);
    if (directoryFirst) {
        bytes += table + outOfLine + pixels;
    } else {
        bytes += pixels;
        if (bytes.size() % 2 != 0)
            bytes.append('\0');
        bytes += table + outOfLine;
    }
    return bytes;
}

// A TIFF as libtiff writes it (LZW strips, then the directory and its values).
QByteArray libtiffBytes(const QImage& image)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/page.tif");
    if (!writeTiff(path, {image}))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A BMP of 8 bits a pixel, run-length coded (BI_RLE8): runs of 4 pixels, an absolute run of 3 in each row.
QByteArray rle8Bmp()
{
    const int width = 16;
    const int height = 8;
    QByteArray runs;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < 12; x += 4) {
            runs.append(char(4));
            runs.append(char((x * 16 + y * 8) & 0xff));
        }
        runs.append(QByteArray("\x00\x03\x05\x06\x07\x00", 6));  // absolute: 3 indices and a pad byte
        runs.append(char(1));
        runs.append(char(9));
        runs.append(QByteArray("\x00\x00", 2));  // end of line
    }
    runs.append(QByteArray("\x00\x01", 2));  // end of bitmap
    const quint32 offset = 14 + 40 + 256 * 4;
    QByteArray bytes("BM");
    append32le(bytes, offset + quint32(runs.size()));
    append32le(bytes, 0);
    append32le(bytes, offset);
    append32le(bytes, 40);
    append32le(bytes, width);
    append32le(bytes, height);
    append16le(bytes, 1);
    append16le(bytes, 8);
    append32le(bytes, 1);  // BI_RLE8
    append32le(bytes, quint32(runs.size()));
    append32le(bytes, 2835);
    append32le(bytes, 2835);
    append32le(bytes, 256);
    append32le(bytes, 0);
    for (int i = 0; i < 256; ++i)
        append32le(bytes, quint32(qRgb(i, 255 - i, (i * 7) & 0xff)) & 0xffffff);
    return bytes + runs;
}

// The JPEG with an Exif segment (APP1) right after its start that holds a whole thumbnail JPEG, end-of-image
// marker and all, as cameras write. `mainStart` is where the picture's own segments begin.
QByteArray withExifThumbnail(const QByteArray& jpeg, qsizetype* mainStart)
{
    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(qRgb(10, 200, 30));
    const QByteArray thumbnail = encoded(small, "jpg");
    // An Exif TIFF structure of no entries, then the thumbnail's bytes.
    QByteArray exif("Exif\0\0", 6);
    exif += QByteArray("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
    exif += thumbnail;
    QByteArray segment("\xff\xe1", 2);
    segment.append(char(((exif.size() + 2) >> 8) & 0xff));
    segment.append(char((exif.size() + 2) & 0xff));
    segment += exif;
    *mainStart = 2 + segment.size();
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QByteArray withSizeField(QByteArray bmp, quint32 size)
{
    qToLittleEndian<quint32>(size, bmp.data() + 2);
    return bmp;
}

// The bytes with a little-endian number of `size` bytes written at `at`.
QByteArray withNumber(QByteArray bytes, qsizetype at, quint32 value, int size = 4)
{
    for (int i = 0; i < size; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

// An XBM of Qt's writer, 21 pixels wide (3 bytes a row, the last one partly used).
QByteArray plainXbm()
{
    return encoded(pattern(QSize(21, 13)).convertToFormat(QImage::Format_Mono), "xbm");
}

// The offsets of a little-endian TIFF's directories, in the order of their chain.
QList<quint32> tiffDirectories(const QByteArray& tiff)
{
    QList<quint32> directories;
    for (quint32 at = qFromLittleEndian<quint32>(tiff.constData() + 4); at != 0 && directories.size() < 100;) {
        directories.append(at);
        const quint16 entries = qFromLittleEndian<quint16>(tiff.constData() + at);
        at = qFromLittleEndian<quint32>(tiff.constData() + at + 2 + entries * 12);
    }
    return directories;
}

// Where the offset of the directory after the one at `directory` is written.
qsizetype tiffNextField(const QByteArray& tiff, quint32 directory)
{
    return directory + 2 + qFromLittleEndian<quint16>(tiff.constData() + directory) * 12;
}

QByteArray tiffFile(const QList<QImage>& frames)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/frames.tif");
    QFile file(path);
    return writeTiff(path, frames) && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// --- What the answer and the reader give ---

PageShape shapeOf(const QByteArray& bytes, QString* reason = nullptr)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return pageShape(buffer, reason);
}

// The page as loadPageImage reads it from a file.
QImage loaded(const QByteArray& bytes, QString* reason = nullptr)
{
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/page"));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QImage();
    file.close();
    if (!file.open(QIODevice::ReadOnly))
        return QImage();
    return loadPageImage(file, reason);
}

QImage rgb(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

std::string shapeName(PageShape shape)
{
    switch (shape) {
    case PageShape::Whole: return "Whole";
    case PageShape::Cut: return "Cut";
    case PageShape::Unknown: return "Unknown";
    case PageShape::Unjudgeable: return "Unjudgeable";
    }
    return "?";
}

// --- A table of page kinds ---

struct PageKind {
    const char* name;
    std::function<QByteArray()> bytes;
    // Where the picture its structure describes ends (0: the end of the file).
    std::function<qsizetype(const QByteArray&)> pictureEnd;
    // What a cut file is: Cut, or Unknown for a format without a structural answer (whose whole files are
    // Unknown as well).
    PageShape whenCut;
    // The page reader refuses a cut file with the judgement's reason (a PNG's reader refuses it in its own
    // words).
    bool refusedWhenCut;
};

void PrintTo(const PageKind& kind, std::ostream* os) { *os << kind.name; }

const qsizetype fileEnd = 0;

std::vector<PageKind> pageKinds()
{
    const auto atEnd = [](const QByteArray&) { return fileEnd; };
    return {
        // Qt reads a PNG whose IEND chunk lacks its checksum: the picture ends with the chunk's type.
        {"png", [] { return encoded(photo(QSize(120, 80)), "png"); },
         [](const QByteArray& bytes) { return bytes.size() - 4; }, PageShape::Cut, false},
        {"baselineJpeg", [] { return jpegBytes(photo(QSize(200, 100))); }, atEnd, PageShape::Cut, true},
        {"progressiveJpeg", [] { return jpegBytes(photo(QSize(200, 100)), true); }, atEnd, PageShape::Cut, true},
        {"rgbBmp", [] { return encoded(photo(QSize(33, 17)), "bmp"); }, atEnd, PageShape::Cut, true},
        {"paletteBmp", [] { return encoded(photo(QSize(33, 17)).convertToFormat(QImage::Format_Indexed8), "bmp"); },
         atEnd, PageShape::Cut, true},
        {"rle8Bmp", [] { return rle8Bmp(); }, atEnd, PageShape::Cut, true},
        // The picture ends with its data's terminator: the trailer after it may be missing.
        {"gif", [] { QImage image; return gifBytes(&image); },
         [](const QByteArray& bytes) { return bytes.size() - 1; }, PageShape::Cut, true},
        {"libtiffLzwTiff", [] { return libtiffBytes(photo(QSize(120, 80))); }, atEnd, PageShape::Cut, true},
        {"libtiffGroup4Tiff", [] { return libtiffBytes(textPage(QSize(400, 300), 300)); }, atEnd, PageShape::Cut,
         true},
        {"stripsThenDirectoryTiff", [] { return tiffBytes(pattern(QSize(40, 30)), 8); }, atEnd, PageShape::Cut,
         true},
        // Its directory first: the picture ends with the last strip.
        {"directoryThenStripsTiff", [] { return tiffBytes(pattern(QSize(40, 30)), 8, true); }, atEnd,
         PageShape::Cut, true},
        // Qt's reader fills the rows of a cut XBM with white: its picture ends with the ";" that closes its array.
        {"xbm", plainXbm, [](const QByteArray& bytes) { return bytes.lastIndexOf(';') + 1; }, PageShape::Cut, true},
        {"ppm", [] { return encoded(pattern(QSize(40, 30)), "ppm"); }, atEnd, PageShape::Unknown, false},
        {"webp", [] { return encoded(pattern(QSize(40, 30)), "webp"); }, atEnd, PageShape::Unknown, false},
    };
}

class PageShapeTest : public ::testing::TestWithParam<PageKind> {};

// A whole page is whole (or Unknown for a format without an answer) and the page reader reads it.
TEST_P(PageShapeTest, WholePageIsWholeAndRead)
{
    const PageKind& kind = GetParam();
    const QByteArray bytes = kind.bytes();
    ASSERT_FALSE(bytes.isEmpty());
    QString reason;
    EXPECT_EQ(shapeOf(bytes, &reason), kind.whenCut == PageShape::Cut ? PageShape::Whole : PageShape::Unknown)
        << reason.toStdString();
    const QImage image = loaded(bytes, &reason);
    ASSERT_FALSE(image.isNull()) << reason.toStdString();
    EXPECT_EQ(rgb(image), rgb(QImage::fromData(bytes)));
}

// Cut early, in the middle and one byte short of the end of its picture, as a driver's writes leave it: cut,
// and a JPEG or BMP is refused by the page reader with the same reason, never read with invented rows.
TEST_P(PageShapeTest, EveryCutIsCut)
{
    const PageKind& kind = GetParam();
    const QByteArray bytes = kind.bytes();
    const qsizetype end = kind.pictureEnd(bytes) == fileEnd ? bytes.size() : kind.pictureEnd(bytes);
    for (const qsizetype length : {end / 5, end / 2, end - 1}) {
        const QByteArray part = bytes.left(length);
        QString reason;
        EXPECT_EQ(shapeName(shapeOf(part, &reason)), shapeName(kind.whenCut))
            << kind.name << " cut to " << length << " of " << bytes.size();
        if (kind.whenCut == PageShape::Cut) {
            EXPECT_FALSE(reason.isEmpty());
        }
        if (kind.refusedWhenCut) {
            QString refusal;
            EXPECT_TRUE(loaded(part, &refusal).isNull()) << kind.name << " cut to " << length;
            EXPECT_EQ(refusal, reason);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageShapeTest, ::testing::ValuesIn(pageKinds()),
                         [](const ::testing::TestParamInfo<PageKind>& info) { return std::string(info.param.name); });

// --- Valid oddities: whole, and read with the pixels of their plain form ---

struct Oddity {
    const char* name;
    QByteArray (*plain)();
    QByteArray (*odd)(const QByteArray& plain);
};

void PrintTo(const Oddity& oddity, std::ostream* os) { *os << oddity.name; }

class PageOddityTest : public ::testing::TestWithParam<Oddity> {};

TEST_P(PageOddityTest, IsWholeAndReadAsItsPlainForm)
{
    const Oddity& oddity = GetParam();
    const QByteArray plain = oddity.plain();
    const QByteArray odd = oddity.odd(plain);
    ASSERT_NE(odd, plain);
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(odd, &reason)), shapeName(PageShape::Whole)) << reason.toStdString();
    const QImage expected = loaded(plain, &reason);
    ASSERT_FALSE(expected.isNull()) << reason.toStdString();
    const QImage image = loaded(odd, &reason);
    ASSERT_FALSE(image.isNull()) << reason.toStdString();
    EXPECT_EQ(rgb(image), rgb(expected));
}

QByteArray plainJpeg() { return jpegBytes(photo(QSize(200, 100))); }
QByteArray plainGif()
{
    QImage image;
    return gifBytes(&image);
}
QByteArray plainTiff() { return tiffBytes(pattern(QSize(40, 30)), 30); }
QByteArray plainStripsTiff() { return tiffBytes(pattern(QSize(40, 30)), 8); }
QByteArray plainBmp() { return encoded(photo(QSize(33, 17)), "bmp"); }

INSTANTIATE_TEST_SUITE_P(
    Oddities, PageOddityTest,
    ::testing::Values(
        // Padding to a block, a camera's trailer, an appended video: 4 KiB and more after the end of image.
        Oddity{"jpegWith8KiBAfterItsEnd", plainJpeg, [](const QByteArray& p) { return p + QByteArray(8192, '\0'); }},
        Oddity{"jpegWithAnAppendedVideo", plainJpeg,
               [](const QByteArray& p) {
                   QByteArray video;
                   for (int i = 0; i < 300000; ++i)
                       video.append(char((i * 131) & 0xff));
                   return p + video;
               }},
        Oddity{"jpegWithAnExifThumbnail", plainJpeg,
               [](const QByteArray& p) {
                   qsizetype start = 0;
                   return withExifThumbnail(p, &start);
               }},
        // libjpeg passes over bytes between segments (with a warning) and reads the picture.
        Oddity{"jpegWithBytesBetweenItsSegments", plainJpeg,
               [](const QByteArray& p) {
                   const qsizetype table = p.indexOf("\xff\xdb");
                   const int length = uchar(p.at(table + 2)) << 8 | uchar(p.at(table + 3));
                   return p.left(table + 2 + length) + QByteArray("\x00\x00\x01", 3) + p.mid(table + 2 + length);
               }},
        // libpng reads the IEND chunk's length and type, and no checksum after them.
        Oddity{"pngWhoseIendLacksItsChecksum", [] { return encoded(photo(QSize(120, 80)), "png"); },
               [](const QByteArray& p) { return p.left(p.size() - 1); }},
        Oddity{"gifWithoutTrailer", plainGif, [](const QByteArray& p) { return p.left(p.size() - 1); }},
        Oddity{"gifWithANewlineAfterItsTrailer", plainGif, [](const QByteArray& p) { return p + "\n"; }},
        Oddity{"gifWithJunkInsteadOfItsTrailer", plainGif,
               [](const QByteArray& p) { return p.left(p.size() - 1) + "junk and more junk"; }},
        Oddity{"gifPaddedAfterItsTrailer", plainGif, [](const QByteArray& p) { return p + QByteArray(5000, '\0'); }},
        // libtiff warns "Bogus StripByteCounts" and counts the strip from the image's size.
        Oddity{"tiffOneStripWhoseCountRunsPastTheEnd", plainTiff,
               [](const QByteArray&) { return tiffBytes(pattern(QSize(40, 30)), 30, false, 1000000); }},
        Oddity{"tiffOneStripWithOneMoreCountThanOffsets", plainTiff,
               [](const QByteArray&) { return tiffBytes(pattern(QSize(40, 30)), 30, false, -1, 1); }},
        Oddity{"tiffStripsWithOneMoreCountThanOffsets", plainStripsTiff,
               [](const QByteArray&) { return tiffBytes(pattern(QSize(40, 30)), 8, false, -1, 1); }},
        Oddity{"bmpWhoseSizeFieldIsLargerThanTheFile", plainBmp,
               [](const QByteArray& p) { return withSizeField(p, quint32(p.size() + 4096)); }},
        Oddity{"bmpWhoseSizeFieldIsZero", plainBmp, [](const QByteArray& p) { return withSizeField(p, 0); }},
        // libjpeg passes over an application segment whose length is below 2 as one of no bytes.
        Oddity{"jpegWithAnApplicationSegmentOfLength0", plainJpeg,
               [](const QByteArray& p) { return p.left(2) + QByteArray("\xff\xe5\x00\x00", 4) + p.mid(2); }},
        Oddity{"xbmWithALeadingComment", plainXbm, [](const QByteArray& p) { return "/* a page */\n" + p; }},
        Oddity{"xbmWithCrLfLineEnds", plainXbm,
               [](const QByteArray& p) { return QByteArray(p).replace("\n", "\r\n"); }},
        Oddity{"xbmWithAValueALineAndItsCloseApart", plainXbm,
               [](const QByteArray& p) { return QByteArray(p).replace(",", ",\n").replace(" };", "\n}\n;"); }}),
    [](const ::testing::TestParamInfo<Oddity>& info) { return std::string(info.param.name); });

// --- Cut pages that structural guesses took for whole ---

// The thumbnail's end-of-image marker inside the Exif segment lies in the last 4 KiB of what was written: the
// walk passes over the segment by its length.
TEST(PageShape, JpegCutAfterItsExifThumbnailIsCut)
{
    qsizetype mainStart = 0;
    const QByteArray jpeg = withExifThumbnail(plainJpeg(), &mainStart);
    const QByteArray part = jpeg.left(mainStart + 1000);
    // The thumbnail's end-of-image marker ends the segment.
    ASSERT_EQ(part.mid(mainStart - 2, 2), QByteArray("\xff\xd9"));
    ASSERT_LT(part.size(), jpeg.size() - 1000);
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(part, &reason)), shapeName(PageShape::Cut));
    EXPECT_EQ(reason, QStringLiteral("the JPEG data ends before its end-of-image marker: the file is cut short"));
    QString refusal;
    EXPECT_TRUE(loaded(part, &refusal).isNull());
    EXPECT_EQ(refusal, reason);
}

TEST(PageShape, BmpWhoseSizeFieldIsZeroCutShortIsCut)
{
    const QByteArray bmp = withSizeField(plainBmp(), 0);
    for (const qsizetype length : {qsizetype(30), bmp.size() / 2, bmp.size() - 1}) {
        const QByteArray part = bmp.left(length);
        QString reason;
        EXPECT_EQ(shapeName(shapeOf(part, &reason)), shapeName(PageShape::Cut)) << length;
        QString refusal;
        EXPECT_TRUE(loaded(part, &refusal).isNull()) << length;
        EXPECT_EQ(refusal, reason);
    }
}

// libtiff passes over a resolution it cannot read, and Qt reads the pixels: the file is cut all the same.
TEST(PageShape, TiffWithItsDirectoryAfterThePixelsCutByOneByteIsCut)
{
    for (const QByteArray& tiff : {plainStripsTiff(), libtiffBytes(photo(QSize(120, 80)))}) {
        QString reason;
        EXPECT_EQ(shapeName(shapeOf(tiff.left(tiff.size() - 1), &reason)), shapeName(PageShape::Cut));
        EXPECT_TRUE(reason.startsWith(QStringLiteral("the TIFF data ends before"))) << reason.toStdString();
    }
}

// The first of three frames written, the pointer to the second too, but not the second's directory: a reader
// would count one image.
TEST(PageShape, TiffCutBeforeTheDirectoryOfItsNextImageIsCut)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/frames.tif");
    ASSERT_TRUE(writeTiff(path, {textPage(QSize(200, 100), 300), textPage(QSize(200, 100), 300)}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray tiff = file.readAll();
    EXPECT_EQ(shapeOf(tiff), PageShape::Whole);
    // The second directory's offset, from the end of the first directory.
    const quint32 first = qFromLittleEndian<quint32>(tiff.constData() + 4);
    const quint16 entries = qFromLittleEndian<quint16>(tiff.constData() + first);
    const quint32 second = qFromLittleEndian<quint32>(tiff.constData() + first + 2 + entries * 12);
    ASSERT_GT(second, first);
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(tiff.left(second + 10), &reason)), shapeName(PageShape::Cut));
    EXPECT_EQ(reason, QStringLiteral("the TIFF data ends before the directory of its next image: the file is cut "
                                     "short"));
}

// A cut right after a 0x3B byte inside the image's data: the byte is no trailer.
TEST(PageShape, GifCutRightAfterA3BInsideItsDataIsCut)
{
    QImage expected;
    qsizetype dataStart = 0;
    const QByteArray gif = gifBytes(&expected, &dataStart);
    const qsizetype at = afterSemicolonInGifData(gif, dataStart);
    ASSERT_GT(at, dataStart);
    ASSERT_LT(at, gif.size() - 2);
    EXPECT_EQ(shapeName(shapeOf(gif.left(at))), shapeName(PageShape::Cut));
}

// The frame header's claim is the reader's refusal, not a question of the file's shape.
TEST(PageShape, JpegWhoseHeaderClaimsTooManyPixelsIsWholeAndRefusedByTheReader)
{
    const QByteArray huge = hugeClaimJpeg();
    EXPECT_EQ(shapeOf(huge), PageShape::Whole);
    QString reason;
    EXPECT_TRUE(loaded(huge, &reason).isNull());
    EXPECT_EQ(reason, QStringLiteral("its header claims 16000 x 16000 pixels, more than %1 bytes of JPEG data can "
                                     "hold")
                          .arg(huge.size()));
}

// Bytes after the end of a PNG (a writer's padding) make no cut.
TEST(PageShape, PaddingAfterAPngIsNoCut)
{
    EXPECT_EQ(shapeOf(encoded(pattern(QSize(64, 48)), "png") + QByteArray(10000, '\0')), PageShape::Whole);
}

// Qt reads no PNG without its IEND chunk, whatever came before it.
TEST(PageShape, PngWithoutItsIendIsCutAndNotRead)
{
    const QByteArray png = encoded(pattern(QSize(64, 48)), "png");
    const QByteArray part = png.left(png.size() - 12);
    EXPECT_EQ(shapeOf(part), PageShape::Cut);
    EXPECT_TRUE(QImage::fromData(part).isNull());
}

// Every prefix of an XBM, as its writer leaves it, is cut until the close of its array and refused by the page
// reader with that reason (Qt's reader would fill the missing rows with white); from the close on, it is whole
// and read as the whole.
TEST(PageShape, XbmIsCutUntilItsArrayIsClosed)
{
    const QByteArray xbm = plainXbm();
    const qsizetype close = xbm.lastIndexOf(';') + 1;
    ASSERT_GT(close, 0);
    const QImage whole = rgb(loaded(xbm));
    ASSERT_FALSE(whole.isNull());
    for (qsizetype length = 1; length <= xbm.size(); ++length) {
        const QByteArray part = xbm.left(length);
        QString reason;
        QString refusal;
        const QImage image = loaded(part, &refusal);
        if (length < close) {
            ASSERT_EQ(shapeName(shapeOf(part, &reason)), shapeName(PageShape::Cut)) << length;
            EXPECT_TRUE(image.isNull()) << length;
            EXPECT_EQ(refusal, reason) << length;
        } else {
            ASSERT_EQ(shapeName(shapeOf(part, &reason)), shapeName(PageShape::Whole)) << length;
            EXPECT_EQ(rgb(image), whole) << length;
        }
    }
}

// The file of each of libtiff's writes of a page, but the last: the header before the directory is linked,
// the link to a directory not written yet, the directory's values written before it: cut, and refused.
TEST(PageShape, TiffIsCutAtEveryWriteOfLibtiffButTheLast)
{
    const QList<QByteArray> states = tiffWritingStates({photo(QSize(120, 80))});
    ASSERT_GT(states.size(), 4);
    for (qsizetype i = 0; i + 1 < states.size(); ++i) {
        QString reason;
        EXPECT_EQ(shapeName(shapeOf(states.at(i), &reason)), shapeName(PageShape::Cut)) << "write " << i;
        EXPECT_TRUE(loaded(states.at(i)).isNull()) << "write " << i;
    }
    EXPECT_EQ(shapeName(shapeOf(states.last())), shapeName(PageShape::Whole));
}

// A file of two images whose writer stopped inside the second: the first directory links a directory past the
// end. Its reader would read the first image alone as the page.
TEST(PageShape, TiffCutInsideItsSecondImageIsCutAndRefused)
{
    const QByteArray tiff = tiffFile({photo(QSize(120, 80)), textPage(QSize(200, 100), 300)});
    const QList<quint32> directories = tiffDirectories(tiff);
    ASSERT_EQ(directories.size(), 2);
    ASSERT_GT(directories.at(1), directories.at(0) + 1000);
    const QByteArray part = tiff.left(directories.at(1) - 100);
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(part, &reason)), shapeName(PageShape::Cut));
    EXPECT_EQ(reason, QStringLiteral("the TIFF data ends before the directory of its next image: the file is cut "
                                     "short"));
    QString refusal;
    EXPECT_TRUE(loaded(part, &refusal).isNull());
    EXPECT_EQ(refusal, reason);
}

// Every image's strips are looked at, not the first image's alone.
TEST(PageShape, TiffWhoseSecondImageHasAStripPastItsEndIsCut)
{
    QByteArray tiff = tiffFile({photo(QSize(120, 80)), photo(QSize(120, 80))});
    const QList<quint32> directories = tiffDirectories(tiff);
    ASSERT_EQ(directories.size(), 2);
    // The second directory's StripOffsets entry: more than one strip, their offsets out of line.
    qsizetype entry = directories.at(1) + 2;
    while (qFromLittleEndian<quint16>(tiff.constData() + entry) != 273)
        entry += 12;
    ASSERT_GT(qFromLittleEndian<quint32>(tiff.constData() + entry + 4), 1u);
    const quint32 offsets = qFromLittleEndian<quint32>(tiff.constData() + entry + 8);
    tiff = withNumber(tiff, offsets, quint32(tiff.size()));
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(tiff, &reason)), shapeName(PageShape::Cut));
    EXPECT_TRUE(reason.startsWith(QStringLiteral("the TIFF data ends before its image 2's strip 1 does"))) 
        << reason.toStdString();
    EXPECT_TRUE(loaded(tiff).isNull());
}

// A whole one-image file whose next directory lies past its end reads as its image, but is told from a file
// whose next image is still being written by nothing: cut, and refused.
TEST(PageShape, TiffWhoseNextDirectoryLiesPastItsEndIsCutAndRefused)
{
    QByteArray tiff = libtiffBytes(photo(QSize(120, 80)));
    const QList<quint32> directories = tiffDirectories(tiff);
    ASSERT_EQ(directories.size(), 1);
    tiff = withNumber(tiff, tiffNextField(tiff, directories.at(0)), quint32(tiff.size() + 64));
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(tiff, &reason)), shapeName(PageShape::Cut));
    QString refusal;
    EXPECT_TRUE(loaded(tiff, &refusal).isNull());
    EXPECT_EQ(refusal, reason);
}

// A chain of directories that loops back is followed once.
TEST(PageShape, TiffWhoseDirectoriesLoopIsUnjudgeable)
{
    QByteArray tiff = libtiffBytes(photo(QSize(120, 80)));
    const QList<quint32> directories = tiffDirectories(tiff);
    ASSERT_EQ(directories.size(), 1);
    tiff = withNumber(tiff, tiffNextField(tiff, directories.at(0)), directories.at(0));
    EXPECT_EQ(shapeName(shapeOf(tiff)), shapeName(PageShape::Unjudgeable));
}

// --- What of a one-image TIFF is looked at: what its reader reads, and nothing else ---

// A TIFF page as libtiff writes it, with one thing past its end (or not). Whole: the reader reads none of what
// lies past the end, and reads the page with the pixels (and resolution) of the plain file; Cut: it reads what
// lies past the end (a strip, the strips' offsets, the colour map, the chain of directories), and the page reader
// refuses the file with the judgement's reason.
struct TiffPart {
    const char* name;
    QByteArray (*plain)();
    QByteArray (*changed)(const QByteArray& plain);
    PageShape shape;
};

void PrintTo(const TiffPart& part, std::ostream* os) { *os << part.name; }

class TiffReadPartsTest : public ::testing::TestWithParam<TiffPart> {};

TEST_P(TiffReadPartsTest, IsCutOnlyWhereWhatItsReaderReadsLiesPastItsEnd)
{
    const TiffPart& part = GetParam();
    const QByteArray plain = part.plain();
    const QByteArray changed = part.changed(plain);
    ASSERT_FALSE(plain.isEmpty());
    ASSERT_FALSE(changed.isEmpty());
    ASSERT_NE(changed, plain);
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(changed, &reason)), shapeName(part.shape)) << reason.toStdString();
    QString refusal;
    const QImage image = loaded(changed, &refusal);
    if (part.shape == PageShape::Cut) {
        EXPECT_TRUE(reason.endsWith(QStringLiteral("the file is cut short"))) << reason.toStdString();
        EXPECT_TRUE(image.isNull());
        EXPECT_EQ(refusal, reason);
        return;
    }
    const QImage expected = loaded(plain, &reason);
    ASSERT_FALSE(expected.isNull()) << reason.toStdString();
    ASSERT_FALSE(image.isNull()) << refusal.toStdString();
    EXPECT_EQ(rgb(image), rgb(expected));
    EXPECT_EQ(image.dotsPerMeterX(), expected.dotsPerMeterX());
    EXPECT_EQ(image.dotsPerMeterY(), expected.dotsPerMeterY());
}

QByteArray plainLibtiffTiff() { return libtiffBytes(photo(QSize(120, 80))); }

QByteArray plainPaletteTiff()
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/palette.tif");
    QFile file(path);
    return writePaletteTiff(path, photo(QSize(120, 80))) && file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                                           : QByteArray();
}

// The little-endian TIFF with the next-directory offset of its (only) directory set to `offset`.
QByteArray withNextOffset(const QByteArray& tiff, quint32 offset)
{
    const QList<quint32> directories = tiffDirectories(tiff);
    return directories.size() == 1 ? withNumber(tiff, tiffNextField(tiff, directories.at(0)), offset) : QByteArray();
}

// Where the value (or the offset of the values) of the entry `tag` of the first directory is written; -1 without it.
qsizetype tiffEntryValueField(const QByteArray& tiff, quint16 tag)
{
    const quint32 directory = qFromLittleEndian<quint32>(tiff.constData() + 4);
    const quint16 entries = qFromLittleEndian<quint16>(tiff.constData() + directory);
    for (quint16 i = 0; i < entries; ++i) {
        const qsizetype entry = directory + 2 + i * 12;
        if (qFromLittleEndian<quint16>(tiff.constData() + entry) == tag)
            return entry + 8;
    }
    return -1;
}

// The values of the entry `tag` of the first directory (out of line) moved past the end of the file.
QByteArray withValuesPastTheEnd(const QByteArray& tiff, quint16 tag)
{
    const qsizetype field = tiffEntryValueField(tiff, tag);
    return field < 0 ? QByteArray() : withNumber(tiff, field, quint32(tiff.size() + 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, TiffReadPartsTest,
    ::testing::Values(
        // libtiff passes over a tag it does not know whose value it cannot read; Qt reads the page.
        TiffPart{"privateTagWhoseValueLiesPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withTiffEntryPastItsEnd(p, 65000, 7, 100); }, PageShape::Whole},
        // Qt's reader follows no sub-directory.
        TiffPart{"subDirectoriesWhoseOffsetsLiePastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withTiffEntryPastItsEnd(p, 330, 4, 2); }, PageShape::Whole},
        // A writer's note that the reader does not read.
        TiffPart{"descriptionThatLiesPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withTiffEntryPastItsEnd(p, 270, 2, 40); }, PageShape::Whole},
        // No directory can lie inside the header: the chain ends there.
        TiffPart{"nextDirectoryOffset3", plainLibtiffTiff, [](const QByteArray& p) { return withNextOffset(p, 3); },
                 PageShape::Whole},
        TiffPart{"nextDirectoryOffset7", plainLibtiffTiff, [](const QByteArray& p) { return withNextOffset(p, 7); },
                 PageShape::Whole},
        TiffPart{"stripPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) {
                     const qsizetype field = tiffEntryValueField(p, 273);
                     return field < 0 ? QByteArray()
                                      : withNumber(p, qFromLittleEndian<quint32>(p.constData() + field),
                                                   quint32(p.size()));
                 },
                 PageShape::Cut},
        TiffPart{"stripOffsetsPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withValuesPastTheEnd(p, 273); }, PageShape::Cut},
        // libtiff passes over a resolution it cannot read: the page would be read without it.
        TiffPart{"resolutionPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withValuesPastTheEnd(p, 283); }, PageShape::Cut},
        // libtiff passes over a colour map it cannot read: the page would be read in greys.
        TiffPart{"colourMapPastTheEnd", plainPaletteTiff,
                 [](const QByteArray& p) { return withValuesPastTheEnd(p, 320); }, PageShape::Cut},
        // The next image's directory is still to be written.
        TiffPart{"nextDirectoryPastTheEnd", plainLibtiffTiff,
                 [](const QByteArray& p) { return withNextOffset(p, quint32(p.size() + 64)); }, PageShape::Cut}),
    [](const ::testing::TestParamInfo<TiffPart>& info) { return std::string(info.param.name); });

// --- Structures that the judgement cannot follow: left to the reader at once, which refuses them ---

struct Damaged {
    const char* name;
    QByteArray (*bytes)();
};

void PrintTo(const Damaged& damaged, std::ostream* os) { *os << damaged.name; }

class UnjudgeablePageTest : public ::testing::TestWithParam<Damaged> {};

// No more bytes can make such a file whole: the job's wait does not wait for it, and the reader refuses it.
TEST_P(UnjudgeablePageTest, IsUnjudgeableAndRefusedByTheReader)
{
    const QByteArray bytes = GetParam().bytes();
    ASSERT_FALSE(bytes.isEmpty());
    QString reason;
    EXPECT_EQ(shapeName(shapeOf(bytes, &reason)), shapeName(PageShape::Unjudgeable)) << reason.toStdString();
    QString refusal;
    EXPECT_TRUE(loaded(bytes, &refusal).isNull());
    EXPECT_FALSE(refusal.isEmpty());
}

QByteArray pngOfManyChunksWithoutItsEnd()
{
    const QByteArray png = encoded(pattern(QSize(8, 8)), "png");
    QByteArray bytes = png.left(8 + 25);  // the signature and the IHDR chunk
    // An empty ancillary chunk with its checksum (the CRC-32 of its type).
    quint32 crc = 0xffffffff;
    for (const char c : QByteArray("abCd")) {
        crc ^= uchar(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    QByteArray empty("\0\0\0\0abCd", 8);
    empty.resize(12);
    qToBigEndian<quint32>(~crc, empty.data() + 8);
    for (int i = 0; i < 100001; ++i)
        bytes += empty;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, UnjudgeablePageTest,
    ::testing::Values(
        Damaged{"bmpOfWidth0", [] { return withNumber(plainBmp(), 18, 0); }},
        Damaged{"bmpOfNegativeWidth", [] { return withNumber(plainBmp(), 18, quint32(-33)); }},
        Damaged{"bmpOf0BitsPerPixel", [] { return withNumber(plainBmp(), 28, 0, 2); }},
        Damaged{"bmpWhoseInformationHeaderHas0x7fffffffBytes", [] { return withNumber(plainBmp(), 14, 0x7fffffff); }},
        Damaged{"bmpOfCompression4", [] { return withNumber(plainBmp(), 30, 4); }},
        Damaged{"gifWithAnUnknownBlock",
                [] {
                    const QByteArray gif = plainGif();
                    return gif.left(13 + 768) + "\x55" + gif.mid(13 + 768);
                }},
        Damaged{"jpegWithASecondStartOfImage", [] { return plainJpeg().insert(2, "\xff\xd8"); }},
        Damaged{"jpegWithAQuantizationTableOfLength0",
                [] {
                    const QByteArray jpeg = plainJpeg();
                    return withNumber(jpeg, jpeg.indexOf("\xff\xdb") + 2, 0, 2);
                }},
        Damaged{"tiffWhoseDirectoryHas5000Entries",
                [] {
                    const QByteArray tiff = libtiffBytes(photo(QSize(120, 80)));
                    return withNumber(tiff, tiffDirectories(tiff).at(0), 5000, 2);
                }},
        Damaged{"tiffWhoseFirstDirectoryLiesInsideItsHeader",
                [] { return withNumber(libtiffBytes(photo(QSize(120, 80))), 4, 3); }},
        Damaged{"xbmOfHeight0", [] { return QByteArray(plainXbm()).replace("_height 13", "_height 0"); }},
        Damaged{"pngOfMoreThan100000ChunksWithoutItsEnd", pngOfManyChunksWithoutItsEnd}),
    [](const ::testing::TestParamInfo<Damaged>& info) { return std::string(info.param.name); });

// An empty file, or one of a few bytes, tells nothing yet.
TEST(PageShape, FileTooShortForAnyFormatIsUnknown)
{
    EXPECT_EQ(shapeOf(QByteArray()), PageShape::Unknown);
    EXPECT_EQ(shapeOf(QByteArray("B")), PageShape::Unknown);
}

} // namespace
