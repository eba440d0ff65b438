/*
 * Tests for the secondary-capture store code, which turns page images into DICOM datasets. Single
 * pixels and small images check the byte layout of each colour mode, and whole-page fills check
 * the attributes and identifiers set on a dataset. Each run reuses one dataset for many pages, so
 * several tests fill the same dataset twice and check what carries over and what must change. The
 * later tests write the dataset in a transfer syntax and read it back, to show that each page goes
 * out with its own pixels. LogCapture collects the log, and mark followed by newLines gives only
 * the lines written since the mark.
 */
#include "common/testsupport.h"
#include "core/log.h"
#include "storequery/codecs.h"
#include "storequery/secondarycapture.h"

#include <QImage>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dcvrod.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Returns the element's whole value, all parts joined, or an empty string when the tag is missing,
// because the lookup's status is ignored.
OFString text(DcmDataset& dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset.findAndGetOFStringArray(tag, value);
    return value;
}

// Returns 0 when the tag is missing or not readable as a 16-bit number, so a missing element and a
// stored 0 look the same.
Uint16 number(DcmDataset& dataset, const DcmTagKey& tag)
{
    Uint16 value = 0;
    dataset.findAndGetUint16(tag, value);
    return value;
}

// One parameter row: a colour mode, the single pixel to encode, and the exact bytes encodePixels
// must return.
struct PixelCase {
    const char* name;
    int colorMode;
    QRgb pixel;
    QByteArray bytes;
};

// Lets gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class PixelEncodingTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelEncodingTest, EncodesOnePixel)
{
    const PixelCase& c = GetParam();
    // Only the pixel's colour matters, so one pixel in a 32-bit RGB image is enough.
    QImage image(1, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, c.pixel);
    // Compared as hex text, so a failure shows both byte strings in a readable form.
    EXPECT_EQ(encodePixels(image, c.colorMode).toHex().toStdString(), c.bytes.toHex().toStdString());
}

// In the 12-bit cases the expected bytes are the grey value times 16, low byte first: 255 gives
// 4080 (f0 0f) and 128 gives 2048 (00 08).
INSTANTIATE_TEST_SUITE_P(
    Pixels, PixelEncodingTest,
    ::testing::Values(
        PixelCase{"whiteRgb", StoreColorMode::RGB, qRgb(255, 255, 255), QByteArray("\xff\xff\xff", 3)},
        PixelCase{"whiteGrey8", StoreColorMode::MONOCHROME8, qRgb(255, 255, 255), QByteArray("\xff", 1)},
        PixelCase{"whiteGrey12", StoreColorMode::MONOCHROME12, qRgb(255, 255, 255), QByteArray("\xf0\x0f", 2)},
        PixelCase{"midGrey8", StoreColorMode::MONOCHROME8, qRgb(128, 128, 128), QByteArray("\x80", 1)},
        PixelCase{"midGrey12", StoreColorMode::MONOCHROME12, qRgb(128, 128, 128), QByteArray("\x00\x08", 2)},
        PixelCase{"blackRgb", StoreColorMode::RGB, qRgb(0, 0, 0), QByteArray("\x00\x00\x00", 3)},
        PixelCase{"blackGrey12", StoreColorMode::MONOCHROME12, qRgb(0, 0, 0), QByteArray("\x00\x00", 2)},
        PixelCase{"colourRgbOrder", StoreColorMode::RGB, qRgb(10, 20, 30), QByteArray("\x0a\x14\x1e", 3)},
        // qGray weights red 11, green 16, blue 5 (of 32): (255*11)/32 = 87.
        PixelCase{"redAsGrey", StoreColorMode::MONOCHROME8, qRgb(255, 0, 0), QByteArray("\x57", 1)}),
    [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

// Each pixel's red channel holds its own index, y*3+x, so red byte n of the output must equal n.
TEST(PixelLayoutTest, RowsFromTopEachLeftToRight)
{
    QImage image(3, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.setPixel(x, y, qRgb(y * 3 + x, 0, 100));
    // 3 columns by 2 rows at three bytes a pixel gives 18 bytes.
    const QByteArray rgb = encodePixels(image, StoreColorMode::RGB);
    ASSERT_EQ(rgb.size(), 18);
    // Red is the first byte of each triple, so byte 3n is pixel n's red.
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(uchar(rgb.at(3 * n)), uchar(n));
}

// Non-RGB32 images must be read through their colours and not through their raw pixel values.
TEST(PixelLayoutTest, PaletteAndGreyPagesReadThroughTheirColours)
{
    QImage indexed(2, 1, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(200, 200, 200)});
    // Index 1 maps to grey 200, which is 0xc8, so the first output byte is the colour and not the
    // index.
    indexed.setPixel(0, 0, 1);
    indexed.setPixel(1, 0, 0);
    EXPECT_EQ(encodePixels(indexed, StoreColorMode::MONOCHROME8), QByteArray("\xc8\x00", 2));

    QImage grey(1, 1, QImage::Format_Grayscale8);
    grey.fill(77);
    // Grey 77 is 0x4d, repeated once for each of the three RGB samples.
    EXPECT_EQ(encodePixels(grey, StoreColorMode::RGB), QByteArray("\x4d\x4d\x4d", 3));
}

// Expected image-pixel attributes for one colour mode; largest is the largest pixel value the mode
// can produce.
struct RunCase {
    const char* name;
    int colorMode;
    const char* photometric;
    Uint16 samples, allocated, stored, high, largest;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunAttributeTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunAttributeTest, DescribesThePixels)
{
    const RunCase& c = GetParam();
    // The dataset starts with a palette photometric value and planar configuration 1, so the test
    // shows that putRunAttributes replaces the first and removes the second where it does not
    // apply.
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
    dataset.putAndInsertUint16(DCM_PlanarConfiguration, 1);
    putRunAttributes(dataset, c.colorMode);
    EXPECT_EQ(text(dataset, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(text(dataset, DCM_PhotometricInterpretation), c.photometric);
    EXPECT_EQ(number(dataset, DCM_SamplesPerPixel), c.samples);
    EXPECT_EQ(number(dataset, DCM_BitsAllocated), c.allocated);
    EXPECT_EQ(number(dataset, DCM_BitsStored), c.stored);
    EXPECT_EQ(number(dataset, DCM_HighBit), c.high);
    // Pixel values are unsigned in every mode.
    EXPECT_EQ(number(dataset, DCM_PixelRepresentation), 0);
    // Planar Configuration only where a pixel has more than one sample.
    EXPECT_EQ(dataset.tagExists(DCM_PlanarConfiguration), c.samples > 1);
    if (c.samples > 1) {
        EXPECT_EQ(number(dataset, DCM_PlanarConfiguration), 0);
    }
    EXPECT_EQ(number(dataset, DCM_SmallestImagePixelValue), 0);
    // The 12-bit largest value is 4080, 255 scaled by 16, and not 4095.
    EXPECT_EQ(number(dataset, DCM_LargestImagePixelValue), c.largest);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RunAttributeTest,
    ::testing::Values(RunCase{"rgb", StoreColorMode::RGB, "RGB", 3, 8, 8, 7, 255},
                      RunCase{"grey8", StoreColorMode::MONOCHROME8, "MONOCHROME2", 1, 8, 8, 7, 255},
                      RunCase{"grey12", StoreColorMode::MONOCHROME12, "MONOCHROME2", 1, 16, 12, 11, 4080}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Shared fixture: log capture, a white 3 by 2 RGB page, and an empty dataset for each test.
class PageFillTest : public ::testing::Test {
protected:
    LogCapture log;
    QImage image{QImage(3, 2, QImage::Format_RGB32)};
    DcmDataset dataset;

    void SetUp() override { image.fill(Qt::white); }
};

// Two fills of the same dataset stand for two pages of one run.
TEST_F(PageFillTest, KeepsTheStudyAndMakesOneSeriesUnderIt)
{
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
    dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
    dataset.putAndInsertString(DCM_ConversionType, "WSD");
    fillSecondaryCaptureDataset(dataset, image, 1, StoreColorMode::RGB);
    const OFString series = text(dataset, DCM_SeriesInstanceUID);
    const OFString firstInstance = text(dataset, DCM_SOPInstanceUID);
    // The second fill finds the series UID from the first one and keeps it.
    fillSecondaryCaptureDataset(dataset, image, 2, StoreColorMode::RGB);

    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), "1.2.3.4");
    // The generated series UID is built under the study UID, so it starts with the study UID
    // followed by a dot.
    EXPECT_EQ(series.substr(0, 8), "1.2.3.4.");
    EXPECT_EQ(text(dataset, DCM_SeriesInstanceUID), series);
    // Every page gets a new instance UID, even within one series.
    EXPECT_NE(text(dataset, DCM_SOPInstanceUID), firstInstance);
    EXPECT_EQ(text(dataset, DCM_SOPInstanceUID).substr(0, 24), "1.2.276.0.7230010.3.1.4.");
    EXPECT_EQ(text(dataset, DCM_PatientName), "Doe^Jane");
    // A conversion type that was already present is overwritten.
    EXPECT_EQ(text(dataset, DCM_ConversionType), "SI");
    EXPECT_EQ(text(dataset, DCM_PatientOrientation), "A\\R");
    EXPECT_EQ(text(dataset, DCM_PatientPosition), "HFP");
    // Rows comes from the image height (2) and Columns from its width (3).
    EXPECT_EQ(number(dataset, DCM_Rows), 2);
    EXPECT_EQ(number(dataset, DCM_Columns), 3);
    const QStringList lines = log.lines();
    // The series UID is generated and logged only once, on the first fill.
    EXPECT_EQ(lines.filter(QStringLiteral("No Series Instance UID tag found, generate the new one: `")).size(), 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("No Study Instance UID")).isEmpty());
}

TEST_F(PageFillTest, EmptyStudyUidIsReplacedAndFixedAttributesAddedWhenAbsent)
{
    // An empty study UID counts as absent and is generated, while an empty accession number is
    // kept as it is.
    dataset.putAndInsertString(DCM_StudyInstanceUID, "");
    dataset.putAndInsertString(DCM_AccessionNumber, "");
    dataset.putAndInsertString(DCM_ContentDate, "19991231");
    fillSecondaryCaptureDataset(dataset, image, 1, StoreColorMode::MONOCHROME8);

    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID).substr(0, 24), "1.2.276.0.7230010.3.1.2.");
    // A content date that was set is kept, while the missing content time is filled with six
    // characters.
    EXPECT_EQ(text(dataset, DCM_ContentDate), "19991231");
    EXPECT_EQ(text(dataset, DCM_ContentTime).size(), 6u);
    // Each of these attributes is added when absent, with an empty value.
    for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
                                 DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_ReferringPhysicianName,
                                 DCM_StudyID, DCM_SeriesNumber}) {
        EXPECT_TRUE(dataset.tagExists(tag)) << tag.toString().c_str();
        EXPECT_EQ(text(dataset, tag), "");
    }
    EXPECT_TRUE(log.contains(QStringLiteral("No Study Instance UID tag found, generate the new one: `1.2.276.0.7230010.3.1.2.")));
}

// The study UID is 61 characters, so the study UID plus a dot and a suffix would go past the
// 64-character UID limit.
TEST_F(PageFillTest, LongStudyUidFallsBackToTheToolkitSeriesRoot)
{
    const std::string longStudy = "1.2.826.0.1.3680043.9.7133.1234567890.1234567890.12345678901";
    ASSERT_LE(longStudy.size(), 64u);
    dataset.putAndInsertString(DCM_StudyInstanceUID, longStudy.c_str());
    fillSecondaryCaptureDataset(dataset, image, 1, StoreColorMode::RGB);
    const OFString series = text(dataset, DCM_SeriesInstanceUID);
    EXPECT_LE(series.size(), 64u);
    // In that case the series UID takes the generated prefix checked here and not the study UID.
    EXPECT_EQ(series.substr(0, 24), "1.2.276.0.7230010.3.1.3.");
}

// copyPageDataset copies only the text elements of a page dataset into the run's dataset.
TEST_F(PageFillTest, PageDatasetTextElementsAreCopied)
{
    DcmDataset page;
    page.putAndInsertString(DCM_SeriesNumber, "7");
    // An empty text value is still copied and logged.
    page.putAndInsertString(DCM_PatientComments, "");
    // Rows, a 16-bit number, and the double-valued element below are not text, so neither is
    // copied.
    page.putAndInsertUint16(DCM_Rows, 99);
    auto* coordinates = new DcmOtherDouble(DcmTag(0x0066, 0x0022, EVR_OD));
    const Float64 values[] = {1.5, 2.5};
    coordinates->putFloat64Array(values, 2);
    page.insert(coordinates);
    // An element the page does not hold is left alone.
    dataset.putAndInsertString(DCM_PatientID, "kept");
    log.mark();
    copyPageDataset(dataset, page);
    EXPECT_EQ(text(dataset, DCM_SeriesNumber), "7");
    EXPECT_TRUE(dataset.tagExists(DCM_PatientComments));
    EXPECT_FALSE(dataset.tagExists(DCM_Rows));
    EXPECT_FALSE(dataset.tagExists(DcmTagKey(0x0066, 0x0022)));
    EXPECT_EQ(text(dataset, DCM_PatientID), "kept");
    // Tags are logged in the order of their tag numbers, between a header line and a closing line.
    const QStringList expected{
        QStringLiteral("[INFO       ] : Copying image-specific tags. "),
        QStringLiteral("[INFO       ] :   Tag: `PatientComments': `'.  "),
        QStringLiteral("[INFO       ] :   Tag: `SeriesNumber': `7'.  "),
        QStringLiteral("[INFO       ] : Done. "),
    };
    EXPECT_EQ(log.newLines(), expected);

    DcmDataset empty;
    log.mark();
    // A page with nothing to copy writes no log lines at all, not even the header.
    copyPageDataset(dataset, empty);
    EXPECT_TRUE(log.newLines().isEmpty());
}

// The dataset gets all 5000 characters, but the log shows only the first 4096 and the 904 left
// over.
TEST_F(PageFillTest, LongPageValueIsCopiedWholeAndLoggedCapped)
{
    DcmDataset page;
    const std::string value(5000, 'v');
    page.putAndInsertString(DCM_StudyDescription, value.c_str());
    log.mark();
    copyPageDataset(dataset, page);
    EXPECT_EQ(text(dataset, DCM_StudyDescription), value.c_str());
    const QStringList lines = log.newLines();
    // The lines are the header, the warning, the tag line and the closing line.
    ASSERT_EQ(lines.size(), 4);
    // Longer than an LO value may be: stored all the same, and said.
    EXPECT_EQ(lines.at(1), QStringLiteral("[WARNING    ] :   Value `%1… (904 more bytes)' of `StudyDescription' is longer "
                                          "than its VR allows: 5000 characters in one value; LO allows 64. ")
                               .arg(QString(4096, QLatin1Char('v'))));
    EXPECT_EQ(lines.at(2), QStringLiteral("[INFO       ] :   Tag: `StudyDescription': `%1… (904 more bytes)'.  ")
                               .arg(QString(4096, QLatin1Char('v'))));
}

// A patient name, an optional own character set and an optional text inside a sequence item, with
// the character set expected afterwards.
struct CharacterSetCase {
    const char* name;
    const char* patientName;        // Latin-1 bytes
    const char* ownCharacterSet;    // the dataset's own (0008,0005), null for none
    const char* commentInSequence;  // a text inside a sequence item, null for none
    const char* expected;           // (0008,0005) afterwards, null for absent
};

void PrintTo(const CharacterSetCase& c, std::ostream* os) { *os << c.name; }

class CharacterSetTest : public ::testing::TestWithParam<CharacterSetCase> {};

TEST_P(CharacterSetTest, DeclaresLatin1OnlyForTextOutsideAscii)
{
    const CharacterSetCase& c = GetParam();
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, c.patientName);
    dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    if (c.ownCharacterSet != nullptr)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, c.ownCharacterSet);
    if (c.commentInSequence != nullptr) {
        DcmItem* item = nullptr;
        ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_SourceImageSequence, item).good());
        // The text sits inside a sequence item, so the check has to look into nested items and not
        // only at the top level.
        item->putAndInsertString(DCM_DerivationDescription, c.commentInSequence);
    }
    declareCharacterSet(dataset);
    // All-ASCII text leaves the dataset without a character set element.
    EXPECT_EQ(dataset.tagExists(DCM_SpecificCharacterSet), c.expected != nullptr);
    if (c.expected != nullptr) {
        EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CharacterSetTest,
    ::testing::Values(CharacterSetCase{"ascii", "MULLER^Jurgen", nullptr, nullptr, nullptr},
                      CharacterSetCase{"latin1Name", "M\xdcLLER^J\xfcrgen", nullptr, nullptr, "ISO_IR 100"},
                      CharacterSetCase{"latin1InSequence", "MULLER", nullptr, "Gr\xf6\xdf" "e", "ISO_IR 100"},
                      CharacterSetCase{"ownCharacterSetKept", "M\xdcLLER", "ISO_IR 148", nullptr, "ISO_IR 148"}),
    [](const ::testing::TestParamInfo<CharacterSetCase>& info) { return std::string(info.param.name); });

TEST(CompressionHistoryTest, PutsBackTheJobsOwnValues)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_DerivationDescription, "from the job");
    // The history records the job's values when it is built, so it has to be built before
    // compression changes the dataset.
    CompressionHistory history(dataset);
    dataset.putAndInsertString(DCM_DerivationDescription, "from the job lossy compressed");
    dataset.putAndInsertString(DCM_LossyImageCompressionRatio, "5.2");
    // Restoring puts back the recorded description and removes the ratio, which did not exist when
    // the history was built.
    history.restore(dataset);
    EXPECT_EQ(text(dataset, DCM_DerivationDescription), "from the job");
    EXPECT_FALSE(dataset.tagExists(DCM_LossyImageCompressionRatio));
}

// A small page of one colour gradient; pages of different numbers differ in every pixel.
QImage gradientPage(int number)
{
    // 24 by 16 pixels. Page 1 raises red and green with x and y, while page 2 lowers green and red
    // and keeps blue at 200, so no pixel matches between the pages.
    QImage image(24, 16, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, number == 1 ? qRgb(10 + x, 20 + y, 30) : qRgb(250 - 3 * y, 240 - 2 * x, 200));
    return image;
}

// The dataset as it crosses the wire in a transfer syntax (compressed with the parameters of the `Store'
// action, and encoded, as the message exchange does with the dataset itself), read back and uncompressed: its
// pixel bytes.
QByteArray pixelsAfterTheWire(DcmDataset& dataset, E_TransferSyntax syntax)
{
    // One set of representation parameters is chosen for each compressed syntax. Uncompressed
    // syntaxes use none.
    const DcmRLERepresentationParameter rle;
    const DJ_RPLossless lossless(1, 0);
    const DJ_RPLossy lossy(90);
    const DcmRepresentationParameter* parameter = syntax == EXS_RLELossless        ? &rle
                                                  : syntax == EXS_JPEGProcess14SV1 ? static_cast<const DcmRepresentationParameter*>(&lossless)
                                                  : syntax == EXS_JPEGProcess1     ? &lossy
                                                                                   : nullptr;
    // chooseRepresentation converts the pixel data in the caller's dataset, so the dataset keeps
    // the compressed form when the next page is filled.
    if (dataset.chooseRepresentation(syntax, parameter).bad())
        return QByteArray("not encodable");
    // The calculated length plus 1024 bytes of slack is the size of the output buffer.
    const Uint32 length = dataset.calcElementLength(syntax, EET_ExplicitLength) + 1024;
    std::vector<char> bytes(length);
    DcmOutputBufferStream out(bytes.data(), length);
    dataset.transferInit();
    const OFCondition written = dataset.write(out, syntax, EET_ExplicitLength, nullptr);
    dataset.transferEnd();
    if (written.bad())
        return QByteArray("not written");
    void* buffer = nullptr;
    offile_off_t filled = 0;
    // Flushing gives the number of bytes actually written, which bounds the read below.
    out.flushBuffer(buffer, filled);

    DcmInputBufferStream in;
    in.setBuffer(bytes.data(), offile_off_t(filled));
    // Marking the end of the stream lets read finish instead of waiting for more data.
    in.setEos();
    DcmDataset read;
    read.transferInit();
    const OFCondition parsed = read.read(in, syntax);
    read.transferEnd();
    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    // The read copy is decompressed back to uncompressed little-endian form, so every syntax can
    // be compared with encodePixels directly.
    if (parsed.bad() || read.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()
        || read.findAndGetUint8Array(DCM_PixelData, pixels, &count).bad() || pixels == nullptr)
        return QByteArray("not read");
    // Each failure above returns its own short text, so a failed comparison shows where the trip
    // broke down.
    return QByteArray(reinterpret_cast<const char*>(pixels), int(count));
}

// Average absolute difference per byte. A size mismatch or empty input gives 1e9, so it can never
// pass the lossy limit of 4.0.
double meanDifference(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return 1e9;
    double sum = 0;
    for (int i = 0; i < a.size(); ++i)
        sum += std::abs(int(uchar(a.at(i))) - int(uchar(b.at(i))));
    return sum / a.size();
}

// The colour mode and the syntax a run's pages are sent in, and whether that syntax loses detail.
struct SecondPageCase {
    const char* name;
    int colorMode;
    E_TransferSyntax syntax;  // how the first page went out
    bool lossy;
};

void PrintTo(const SecondPageCase& c, std::ostream* os) { *os << c.name; }

class SecondPageTest : public ::testing::TestWithParam<SecondPageCase> {
protected:
    // The RLE and JPEG codecs must be registered before any dataset is compressed or decompressed.
    void SetUp() override { registerDicomCodecs(); }
    LogCapture log;
};

// A run fills one dataset page after page. The second page of the same size goes out with its own pixels, in
// whatever form the first page went out (compressed, or written in the byte order of another syntax), and
// never as the first page's compressed form.
TEST_P(SecondPageTest, GoesOutWithItsOwnPixels)
{
    const SecondPageCase& c = GetParam();
    DcmDataset dataset;
    const QImage first = gradientPage(1);
    const QImage second = gradientPage(2);
    // Fills the dataset with the page and checks what goes out in the case's transfer syntax.
    const auto sendsItsOwnPixels = [&](const QImage& page, int pageNumber) {
        // The run attributes are set again for each page, as a run does before each fill.
        putRunAttributes(dataset, c.colorMode);
        ASSERT_TRUE(fillSecondaryCaptureDataset(dataset, page, pageNumber, c.colorMode));
        const QByteArray sent = pixelsAfterTheWire(dataset, c.syntax);
        if (c.lossy) {
            // Lossy JPEG can only be held to a close average, here under 4 levels per byte.
            EXPECT_LT(meanDifference(sent, encodePixels(page, c.colorMode)), 4.0) << "page " << pageNumber;
        } else {
            EXPECT_TRUE(sent == encodePixels(page, c.colorMode)) << "page " << pageNumber;
        }
    };
    sendsItsOwnPixels(first, 1);
    sendsItsOwnPixels(second, 2);
    // An ASSERT inside the lambda only leaves the lambda, so a fatal failure there has to stop the
    // test here.
    if (HasFatalFailure())
        return;
    // Uncompressed, as the next archive that takes no compression would get it.
    EXPECT_TRUE(pixelsAfterTheWire(dataset, EXS_LittleEndianExplicit) == encodePixels(second, c.colorMode)
                || c.lossy);
}

INSTANTIATE_TEST_SUITE_P(
    Syntaxes, SecondPageTest,
    ::testing::Values(SecondPageCase{"rgbLittleEndian", StoreColorMode::RGB, EXS_LittleEndianExplicit, false},
                      SecondPageCase{"grey12BigEndian", StoreColorMode::MONOCHROME12, EXS_BigEndianExplicit, false},
                      SecondPageCase{"grey12Implicit", StoreColorMode::MONOCHROME12, EXS_LittleEndianImplicit, false},
                      SecondPageCase{"grey8BigEndian", StoreColorMode::MONOCHROME8, EXS_BigEndianExplicit, false},
                      SecondPageCase{"rgbRle", StoreColorMode::RGB, EXS_RLELossless, false},
                      SecondPageCase{"grey12Rle", StoreColorMode::MONOCHROME12, EXS_RLELossless, false},
                      SecondPageCase{"grey8JpegLossless", StoreColorMode::MONOCHROME8, EXS_JPEGProcess14SV1, false},
                      SecondPageCase{"rgbJpegLossy", StoreColorMode::RGB, EXS_JPEGProcess1, true}),
    [](const ::testing::TestParamInfo<SecondPageCase>& info) { return std::string(info.param.name); });

// An allocation check that refuses every request, so the pixel buffer for a page can never be
// made.
bool refuseEveryAllocation(qint64)
{
    return false;
}

// A page whose pixel buffer cannot be made leaves no Pixel Data in the run's dataset, whatever the size of
// the page before it: nothing of an earlier page can go out under this page's identifiers.
TEST(FailedPixelAllocationTest, LeavesNoEarlierPixels)
{
    LogCapture log;
    // The first size matches the first page, the second has the same byte count with width and
    // height swapped, and the third is far wider.
    for (const QSize size : {QSize(24, 16), QSize(16, 24), QSize(70000, 1)}) {
        // A fresh dataset for each size, already holding pixels from a good first page.
        DcmDataset dataset;
        putRunAttributes(dataset, StoreColorMode::RGB);
        ASSERT_TRUE(fillSecondaryCaptureDataset(dataset, gradientPage(1), 1, StoreColorMode::RGB));
        QImage second(size, QImage::Format_RGB32);
        second.fill(Qt::white);
        // The 70000-wide page runs with no check installed and is still expected to fail.
        setPixelAllocationCheck(size.width() == 70000 ? nullptr : refuseEveryAllocation);
        const bool filled = fillSecondaryCaptureDataset(dataset, second, 2, StoreColorMode::RGB);
        // The check is cleared straight after the fill, so later fills and tests allocate
        // normally.
        setPixelAllocationCheck(nullptr);
        EXPECT_FALSE(filled) << size.width() << " x " << size.height();
        // A failed fill must remove the first page's Pixel Data, not leave it under the new page's
        // identifiers.
        EXPECT_FALSE(dataset.tagExists(DCM_PixelData)) << size.width() << " x " << size.height();
    }
}

} // namespace
