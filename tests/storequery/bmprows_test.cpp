// BMP pages read row by row straight into the pixel data give the same pixels, size and aspect ratio as the
// same pages loaded whole; every other BMP is left to the whole-page loader and its refusals.

#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/jobpage.h"
#include "storequery/secondarycapture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <malloc.h>
#include <vector>

namespace {

QByteArray le32(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<qint32>(value, bytes.data());
    return bytes;
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian<quint16>(value, bytes.data());
    return bytes;
}

// A BMP file with a BITMAPINFOHEADER: `rows` are the pixel rows in file order, each padded to 4 bytes; a
// negative height stores the rows from the top. Bit-field masks, when given, follow the header.
QByteArray bmpFile(qint32 width, qint32 height, int bitsPerPixel, const QList<QRgb>& palette, const QByteArray& rows,
                   qint32 dotsX = 11811, qint32 dotsY = 11811, quint32 compression = 0,
                   const QList<quint32>& masks = {})
{
    QByteArray table;
    for (const quint32 mask : masks)
        table += le32(qint32(mask));
    for (const QRgb colour : palette)
        table += char(qBlue(colour)) + QByteArray(1, char(qGreen(colour))) + char(qRed(colour)) + '\0';
    const qint32 offset = 14 + 40 + table.size();
    QByteArray file = "BM" + le32(offset + rows.size()) + le32(0) + le32(offset);
    file += le32(40) + le32(width) + le32(height) + le16(1) + le16(quint16(bitsPerPixel)) + le32(qint32(compression))
            + le32(rows.size()) + le32(dotsX) + le32(dotsY) + le32(bitsPerPixel == 8 ? palette.size() : 0) + le32(0);
    return file + table + rows;
}

// Rows of 24-bit pixels, each padded, whose every byte differs from its neighbours.
QByteArray bgrRows(int width, int height)
{
    QByteArray rows;
    for (int y = 0; y < height; ++y) {
        QByteArray row;
        for (int x = 0; x < width; ++x)
            row += char(7 * x + 3 * y) + QByteArray(1, char(200 - 11 * x)) + char(31 * y + x);
        while (row.size() % 4 != 0)
            row += '\0';
        rows += row;
    }
    return rows;
}

// Rows of 8-bit colour indices from 0 to `top`, each padded.
QByteArray indexRows(int width, int height, int top)
{
    QByteArray rows;
    for (int y = 0; y < height; ++y) {
        QByteArray row;
        for (int x = 0; x < width; ++x)
            row += char((x + 2 * y) % (top + 1));
        while (row.size() % 4 != 0)
            row += '\0';
        rows += row;
    }
    return rows;
}

QByteArray qtBmp(const QImage& image)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return buffer.data();
}

QImage withResolution(QImage image, int dotsX, int dotsY)
{
    image.setDotsPerMeterX(dotsX);
    image.setDotsPerMeterY(dotsY);
    return image;
}

QList<QRgb> fourColours()
{
    return {qRgb(250, 10, 10), qRgb(10, 250, 10), qRgb(10, 10, 250), qRgb(128, 64, 32)};
}

struct RowsCase {
    const char* name;
    QByteArray (*bytes)();
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class BmpRowsTest : public ::testing::TestWithParam<RowsCase> {
protected:
    void SetUp() override
    {
        path = spool.path() + QStringLiteral("/page.bmp");
        ASSERT_TRUE(writeFile(path, GetParam().bytes()));
    }

    LogCapture log;
    QTemporaryDir spool;
    QString path;
};

TEST_P(BmpRowsTest, GiveThePixelsOfThePageLoadedWhole)
{
    const QImage loaded = loadSpoolImage(spool.path(), path);
    ASSERT_FALSE(loaded.isNull());
    for (const int mode : {StoreColorMode::RGB, StoreColorMode::MONOCHROME8, StoreColorMode::MONOCHROME12}) {
        BmpPageRows rows;
        ASSERT_TRUE(openBmpPageRows(rows, spool.path(), path));
        EXPECT_EQ(rows.size(), loaded.size());
        EXPECT_EQ(rows.pixelAspectRatio(), pixelAspectRatio(loaded));
        QByteArray encoded(pixelDataLength(rows.size(), mode), '\x55');
        QString reason;
        ASSERT_TRUE(encodePixels(rows, mode, reinterpret_cast<uchar*>(encoded.data()), &reason)) << reason.toStdString();
        EXPECT_TRUE(encoded == encodePixels(loaded, mode)) << "colour mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BmpRowsTest,
    ::testing::Values(
        RowsCase{"qtColourPage", [] { return qtBmp(photo(QSize(37, 21))); }},
        RowsCase{"qtGreyPage",
                 [] { return qtBmp(photo(QSize(35, 19)).convertToFormat(QImage::Format_Grayscale8)); }},
        RowsCase{"qtPalettePage",
                 [] { return qtBmp(photo(QSize(33, 17)).convertToFormat(QImage::Format_Indexed8)); }},
        RowsCase{"qtUnequalResolutions",
                 [] { return qtBmp(withResolution(photo(QSize(9, 8)), 5906, 11811)); }},
        RowsCase{"colourFromTheTop", [] { return bmpFile(5, -3, 24, {}, bgrRows(5, 3)); }},
        RowsCase{"colourFromTheBottom", [] { return bmpFile(6, 4, 24, {}, bgrRows(6, 4)); }},
        RowsCase{"shortPaletteWithIndicesBeyondIt", [] { return bmpFile(7, 3, 8, fourColours(), indexRows(7, 3, 6)); }},
        RowsCase{"paletteFromTheTop", [] { return bmpFile(3, -5, 8, fourColours(), indexRows(3, 5, 3)); }},
        RowsCase{"noHorizontalResolution", [] { return bmpFile(4, 2, 24, {}, bgrRows(4, 2), 0, 11811); }},
        RowsCase{"negativeResolution", [] { return bmpFile(4, 2, 24, {}, bgrRows(4, 2), -5906, 11811); }}),
    [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

class LeftToTheLoaderTest : public ::testing::TestWithParam<RowsCase> {};

// Files the rows are not read from: the whole-page loader reads them itself, or refuses them with its reason.
TEST_P(LeftToTheLoaderTest, AreNotOpenedForRows)
{
    LogCapture log;
    QTemporaryDir spool;
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    ASSERT_TRUE(writeFile(path, GetParam().bytes()));
    BmpPageRows rows;
    EXPECT_FALSE(openBmpPageRows(rows, spool.path(), path));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LeftToTheLoaderTest,
    ::testing::Values(
        RowsCase{"cutShort", [] { return bmpFile(6, 4, 24, {}, bgrRows(6, 4)).chopped(3); }},
        RowsCase{"runLengthCoded", [] { return bmpFile(4, 1, 8, fourColours(), QByteArray("\x04\x01\x00\x01", 4), 0, 0, 1); }},
        RowsCase{"bitFields", [] { return bmpFile(4, 1, 24, {}, bgrRows(4, 1), 0, 0, 3); }},
        RowsCase{"sixteenBits", [] { return bmpFile(2, 1, 16, {}, QByteArray(4, '\0')); }},
        RowsCase{"alphaChannel", [] { return alphaBmp(photo(QSize(4, 4))); }},
        RowsCase{"paletteOverlappingThePixels",
                 [] {
                     QByteArray file = bmpFile(4, 1, 8, fourColours(), indexRows(4, 1, 3));
                     file.replace(10, 4, le32(14 + 40));
                     return file;
                 }},
        RowsCase{"headerClaimsAHugePage",
                 [] {
                     QByteArray file = bmpFile(4, 1, 24, {}, bgrRows(4, 1));
                     file.replace(18, 4, le32(0x7fffffff));
                     file.replace(22, 4, le32(0x7fffffff));
                     return file;
                 }},
        RowsCase{"notABmp", [] { return QByteArray("BA not a bitmap at all, but long enough for its headers....."); }}),
    [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

struct FieldsCase {
    const char* name;
    QByteArray (*bytes)();  // white, the middle of each field, black and red
    QRgb middle;            // the colour of the middle of each field
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

// Rows of 16-bit pixels, one row each, padded.
QByteArray pixels16(const QList<quint16>& values)
{
    QByteArray row;
    for (const quint16 value : values)
        row += le16(value);
    while (row.size() % 4 != 0)
        row += '\0';
    return row;
}

class SixteenBitPageTest : public ::testing::TestWithParam<FieldsCase> {};

// A 16-bit page of 5- and 6-bit fields loads with every channel spread over the full range, as the colours the
// fields stand for: white is white, and the middle of a field its own share of 255.
TEST_P(SixteenBitPageTest, ChannelsSpanTheFullRange)
{
    LogCapture log;
    QTemporaryDir spool;
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    ASSERT_TRUE(writeFile(path, GetParam().bytes()));
    const QImage loaded = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(loaded.size(), QSize(4, 1));
    EXPECT_EQ(loaded.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(loaded.pixel(1, 0), GetParam().middle);
    EXPECT_EQ(loaded.pixel(2, 0), qRgb(0, 0, 0));
    EXPECT_EQ(loaded.pixel(3, 0), qRgb(255, 0, 0));
}

// 16 of 31 is 131.6 of 255, 32 of 63 is 129.5: (16 << 3) | (16 >> 2) and (32 << 2) | (32 >> 4).
INSTANTIATE_TEST_SUITE_P(
    Fields, SixteenBitPageTest,
    ::testing::Values(
        FieldsCase{"rgb565BitFields",
                   [] {
                       return bmpFile(4, 1, 16, {}, pixels16({0xffff, 0x8410, 0x0000, 0xf800}), 11811, 11811, 3,
                                      {0xf800, 0x07e0, 0x001f});
                   },
                   qRgb(132, 130, 132)},
        FieldsCase{"rgb555WithoutMasks", [] { return bmpFile(4, 1, 16, {}, pixels16({0x7fff, 0x4210, 0x0000, 0x7c00})); },
                   qRgb(132, 132, 132)},
        FieldsCase{"rgb555BitFields",
                   [] {
                       return bmpFile(4, 1, 16, {}, pixels16({0x7fff, 0x4210, 0x0000, 0x7c00}), 11811, 11811, 3,
                                      {0x7c00, 0x03e0, 0x001f});
                   },
                   qRgb(132, 132, 132)},
        // A version 4 header with masks for 5 bits a colour and 1 bit of alpha: opaque is 255, not 128.
        FieldsCase{"argb1555VersionFourHeader",
                   [] {
                       QByteArray file = bmpFile(4, 1, 16, {}, pixels16({0xffff, 0xc210, 0x8000, 0xfc00}), 11811, 11811,
                                                 3, {0x7c00, 0x03e0, 0x001f, 0x8000});
                       file.replace(14, 4, le32(108));
                       file.insert(14 + 40 + 16, le32(0x73524742) + QByteArray(48, '\0'));  // sRGB
                       file.replace(10, 4, le32(14 + 108));
                       file.replace(2, 4, le32(qint32(file.size())));
                       return file;
                   },
                   qRgb(132, 132, 132)}),
    [](const ::testing::TestParamInfo<FieldsCase>& info) { return std::string(info.param.name); });

struct RunsCase {
    const char* name;
    qint32 height;           // negative: the rows coded from the top
    int bitsPerPixel;        // 8 (BI_RLE8) or 4 (BI_RLE4)
    QByteArray runs;
    QList<QByteArray> rows;  // the colour index of every pixel, top row first, '0' to '9' and 'a' to 'f'
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.name; }

// A grey colour table whose entry 0 is white, so that a pixel at entry 0 differs from memory of zeros.
QList<QRgb> whiteFirstGreys(int count)
{
    QList<QRgb> colours;
    for (int i = 0; i < count; ++i)
        colours.append(qRgb(255 - i, 255 - i, 255 - i));
    return colours;
}

class RunLengthPageTest : public ::testing::TestWithParam<RunsCase> {};

// Every pixel of a run-length coded page is what its runs write, or colour entry 0 where they write nothing
// (a delta jumps over it, an end of line or of bitmap comes first), whatever memory held before.
TEST_P(RunLengthPageTest, PixelsTheRunsSkipHoldEntryZero)
{
    const RunsCase& c = GetParam();
    LogCapture log;
    QTemporaryDir spool;
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    const QList<QRgb> colours = whiteFirstGreys(c.bitsPerPixel == 8 ? 256 : 16);
    const int width = int(c.rows.first().size());
    ASSERT_TRUE(writeFile(path, bmpFile(width, c.height, c.bitsPerPixel, colours, c.runs, 11811, 11811,
                                        c.bitsPerPixel == 8 ? 1 : 2)));
    // Memory handed out unwritten holds 0xab bytes while the page loads, as an earlier page's would.
    mallopt(M_PERTURB, 0x54);
    QString reason;
    const QImage loaded = loadSpoolImage(spool.path(), path, &reason);
    mallopt(M_PERTURB, 0);
    ASSERT_FALSE(loaded.isNull()) << reason.toStdString();
    ASSERT_EQ(loaded.size(), QSize(width, int(c.rows.size())));
    for (int y = 0; y < loaded.height(); ++y)
        for (int x = 0; x < width; ++x)
            EXPECT_EQ(loaded.pixel(x, y), colours.at(QByteArray(1, c.rows.at(y).at(x)).toInt(nullptr, 16)))
                << "at " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunLengthPageTest,
    ::testing::Values(
        RunsCase{"rle8DeltaPastThePicture", 4, 8, QByteArray("\x00\x02\xff\xff\x00\x01", 6),
                 {"000000", "000000", "000000", "000000"}},
        RunsCase{"rle8DeltaWithinThePicture", 4, 8, QByteArray("\x03\x07\x00\x02\x02\x01\x02\x09\x00\x01", 10),
                 {"000000", "000000", "000009", "777000"}},
        RunsCase{"rle8EndsOfLine", 4, 8, QByteArray("\x02\x05\x00\x00\x04\x06\x00\x00\x00\x00\x06\x08\x00\x01", 14),
                 {"888888", "000000", "666600", "550000"}},
        RunsCase{"rle8EndOfBitmapBeforeTheLastRow", 4, 8, QByteArray("\x06\x04\x00\x00\x03\x02\x00\x01", 8),
                 {"000000", "000000", "222000", "444444"}},
        RunsCase{"rle8FromTheTop", -4, 8, QByteArray("\x06\x01\x00\x00\x03\x02\x00\x01", 8),
                 {"111111", "222000", "000000", "000000"}},
        // Every pixel written, in absolute mode too (an odd count padded to a whole word).
        RunsCase{"rle8NoGaps", 4, 8,
                 QByteArray("\x00\x03\x01\x02\x03\x00\x03\x09\x00\x00\x00\x06\x04\x05\x06\x07\x08\x09\x00\x00"
                            "\x06\x0a\x00\x00\x06\x0b\x00\x01", 28),
                 {"bbbbbb", "aaaaaa", "456789", "123999"}},
        RunsCase{"rle4DeltaPastThePicture", 4, 4, QByteArray("\x00\x02\xff\xff\x00\x01", 6),
                 {"000000", "000000", "000000", "000000"}},
        RunsCase{"rle4EndsOfLine", 4, 4, QByteArray("\x03\x12\x00\x00\x00\x00\x06\x34\x00\x01", 10),
                 {"000000", "343434", "000000", "121000"}},
        RunsCase{"rle4AbsoluteThenEndOfBitmap", 4, 4, QByteArray("\x00\x05\x12\x34\x50\x00\x00\x01", 8),
                 {"000000", "000000", "000000", "123450"}}),
    [](const ::testing::TestParamInfo<RunsCase>& info) { return std::string(info.param.name); });

// A page over the image reader's allocation limit (which counts 4 bytes per pixel) is left to the loader, which
// refuses it and names the limit.
TEST(BmpRowsLimitTest, PageOverTheAllocationLimitIsLeftToTheLoader)
{
    LogCapture log;
    QTemporaryDir spool;
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    ASSERT_TRUE(writeFile(path, bmpFile(600, 600, 8, fourColours(), indexRows(600, 600, 3))));
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    BmpPageRows rows;
    const bool opened = openBmpPageRows(rows, spool.path(), path);
    QString reason;
    const bool loaded = !loadSpoolImage(spool.path(), path, &reason).isNull();
    QImageReader::setAllocationLimit(limit);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(reason.contains(QStringLiteral("over the allocation limit of 1 MiB"))) << reason.toStdString();

    BmpPageRows within;
    EXPECT_TRUE(openBmpPageRows(within, spool.path(), path));
}

// A page cut after it was opened (the file changed during the run) gives no rows beyond its end, and says so.
TEST(BmpRowsCutTest, FileCutAfterOpeningIsNotRead)
{
    LogCapture log;
    QTemporaryDir spool;
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    // Larger than what the file reads ahead of its reader.
    const QByteArray file = bmpFile(200, 100, 24, {}, bgrRows(200, 100));
    ASSERT_TRUE(writeFile(path, file));
    BmpPageRows rows;
    ASSERT_TRUE(openBmpPageRows(rows, spool.path(), path));
    ASSERT_TRUE(QFile::resize(path, file.size() - 10));
    QByteArray encoded(pixelDataLength(rows.size(), StoreColorMode::RGB), '\0');
    QString reason;
    EXPECT_FALSE(encodePixels(rows, StoreColorMode::RGB, reinterpret_cast<uchar*>(encoded.data()), &reason));
    EXPECT_EQ(reason, QStringLiteral("the file ends before the last row of its pixels: the file is cut short"));
}

} // namespace
