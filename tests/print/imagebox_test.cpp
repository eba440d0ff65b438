/*
 * Checks the print client's image box path at three levels. The first is pure pixel conversion
 * from a Qt image into 8-bit grey, 12-bit grey or RGB bytes. The second runs full sessions against
 * a real grayscale print server and reads its stored datasets back. The third runs sessions
 * against a scripted server whose log and request record show what was sent. The grey cases share
 * one page of six known pixels, and their expected values match the single-pixel conversion table.
 * Fixture tests follow one order: startAndConnect, then createFilmBox so image box UIDs exist,
 * then createImageBox.
 */
#include "printtest.h"

#include "core/log.h"
#include "print/printelements.h"
#include "print/printscu.h"

#include <QImage>

#include <dcmtk/dcmdata/dcsequen.h>

#include <stdexcept>

namespace {

// --- Pixel conversion -----------------------------------------------------------------------------------------

struct PixelCase {
    // The name doubles as the gtest case name through PrintTo and the name generator of the
    // instantiation, so each must be a valid, unique identifier.
    const char* name;
    int mode;
    QRgb pixel;
    std::vector<unsigned> values;   // bytes (8-bit grey, colour) or words (12-bit grey)
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class PixelConversionTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelConversionTest, PixelGivesItsValues)
{
    const PixelCase& c = GetParam();
    QImage image(1, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, c.pixel);
    // The expected size is two bytes for a 12-bit pixel (one word); otherwise it is the count of
    // expected bytes: one for 8-bit grey, three for colour.
    ASSERT_EQ(printPixelDataSize(1, 1, c.mode), c.mode == PrintMode::Grayscale12 ? 2u : c.values.size());
    // Two zeroed words give four bytes, which is room for the three colour bytes of the largest
    // case.
    std::vector<Uint16> buffer(2, 0);
    convertPrintPixels(image, c.mode, buffer.data());
    std::vector<unsigned> values;
    // A 12-bit result is read as one native word, while the other modes are read byte by byte in
    // memory order, so the colour case checks the R, G, B byte order.
    if (c.mode == PrintMode::Grayscale12) {
        values.push_back(buffer[0]);
    } else {
        const auto* bytes = reinterpret_cast<const Uint8*>(buffer.data());
        values.assign(bytes, bytes + c.values.size());
    }
    EXPECT_EQ(values, c.values);
}

// White gives 4080 in 12-bit mode (255 times 16), not 4095; mid grey 128 gives 127 and 2047, and
// the darkest step 1 gives 0 in 8 bits but 15 in 12 bits.
INSTANTIATE_TEST_SUITE_P(
    Pixels, PixelConversionTest,
    ::testing::Values(PixelCase{"Grey8White", PrintMode::Grayscale8, qRgb(255, 255, 255), {255}},
                      PixelCase{"Grey8Black", PrintMode::Grayscale8, qRgb(0, 0, 0), {0}},
                      PixelCase{"Grey8Red", PrintMode::Grayscale8, qRgb(255, 0, 0), {76}},
                      PixelCase{"Grey8Green", PrintMode::Grayscale8, qRgb(0, 255, 0), {150}},
                      PixelCase{"Grey8Blue", PrintMode::Grayscale8, qRgb(0, 0, 255), {28}},
                      PixelCase{"Grey8Mid", PrintMode::Grayscale8, qRgb(128, 128, 128), {127}},
                      PixelCase{"Grey8One", PrintMode::Grayscale8, qRgb(1, 1, 1), {0}},
                      PixelCase{"Grey12White", PrintMode::Grayscale12, qRgb(255, 255, 255), {4080}},
                      PixelCase{"Grey12Red", PrintMode::Grayscale12, qRgb(255, 0, 0), {1224}},
                      PixelCase{"Grey12Green", PrintMode::Grayscale12, qRgb(0, 255, 0), {2407}},
                      PixelCase{"Grey12Blue", PrintMode::Grayscale12, qRgb(0, 0, 255), {448}},
                      PixelCase{"Grey12Mid", PrintMode::Grayscale12, qRgb(128, 128, 128), {2047}},
                      PixelCase{"Grey12One", PrintMode::Grayscale12, qRgb(1, 1, 1), {15}},
                      PixelCase{"ColorBytes", PrintMode::Color, qRgb(10, 20, 30), {10, 20, 30}}),
    [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

// A page of six known pixels, 3 wide and 2 high: white, black, red / green, blue, mid grey.
QImage knownPage(QImage::Format format)
{
    // The page is always drawn in RGB32 and only then converted, so every format starts from the
    // same six colours.
    QImage image(3, 2, QImage::Format_RGB32);
    const QRgb pixels[] = {qRgb(255, 255, 255), qRgb(0, 0, 0),     qRgb(255, 0, 0),
                           qRgb(0, 255, 0),     qRgb(0, 0, 255),   qRgb(128, 128, 128)};
    for (int i = 0; i < 6; ++i)
        image.setPixel(i % 3, i / 3, pixels[i]);
    // An RGB32 request returns the drawn image untouched; other formats, such as Indexed8 with its
    // palette, go through Qt's conversion.
    return format == QImage::Format_RGB32 ? image : image.convertToFormat(format);
}

// --- Against a real grayscale print SCP -----------------------------------------------------------------------

struct GreyCase {
    // format is the Qt format the page is converted to before sending, bitsStored is the Bits
    // Stored the server must keep, and pixels holds the six stored values in row order.
    const char* name;
    int mode;
    QImage::Format format;
    unsigned bitsStored;
    std::vector<unsigned> pixels;
};

void PrintTo(const GreyCase& c, std::ostream* os) { *os << c.name; }

class GreyImageBoxTest : public ::testing::TestWithParam<GreyCase> {};

// One film session, one film box and one image box of the known page: the printer stores the image box as it
// arrived and the film box with its film size.
TEST_P(GreyImageBoxTest, PrinterStoresThePage)
{
    const GreyCase& c = GetParam();
    LogCapture log;
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    PrintScu scu;
    scu.setMetaSopClass(c.mode);
    ASSERT_TRUE(scu.connect(printerAt(printer.port(), 0, -1, "TESTPRINTER")));
    ASSERT_TRUE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
    PrintScu::BasicFilmBoxAttributes filmBox;
    filmBox.FilmSizeId = "A4";
    ASSERT_TRUE(scu.createFilmBox(filmBox));
    // The film box answer supplies one image box UID, and creating the image box uses it up, so
    // the count drops to 0 after createImageBox.
    EXPECT_EQ(scu.imageBoxUidCount(), 1u);
    ASSERT_TRUE(scu.createImageBox(PrintScu::BasicImageBoxAttributes(), knownPage(c.format)));
    EXPECT_EQ(scu.imageBoxUidCount(), 0u);
    ASSERT_TRUE(scu.printFilmSession());
    EXPECT_TRUE(scu.release());

    // The run is judged only once the server has stored one file named with "SP_". Files named
    // "HG_" hold the image boxes, and the first "SP_" file carries the film size.
    ASSERT_TRUE(printer.waitForStored(QStringLiteral("SP_"), 1)) << printer.output().toStdString();
    const auto imageBoxes = printer.stored(QStringLiteral("HG_"));
    ASSERT_EQ(imageBoxes.size(), 1u);
    DcmDataset* image = imageBoxes[0]->getDataset();
    EXPECT_EQ(numberOf(image, DCM_Rows), 2);
    EXPECT_EQ(numberOf(image, DCM_Columns), 3);
    EXPECT_EQ(numberOf(image, DCM_BitsStored), c.bitsStored);
    // Expected pixels run in row order: white, black and red on the first row, then green, blue
    // and mid grey, with the same values as the single-pixel cases.
    EXPECT_EQ(pixelsOf(image), c.pixels);
    EXPECT_EQ(textOf(printer.stored(QStringLiteral("SP_"))[0]->getDataset(), DCM_FilmSizeID), "A4");
}

// Indexed8 and RGB888 pages must store exactly the pixels of the RGB32 page, so the format change
// happens before the grey mapping.
INSTANTIATE_TEST_SUITE_P(
    Modes, GreyImageBoxTest,
    ::testing::Values(
        GreyCase{"Grey8", PrintMode::Grayscale8, QImage::Format_RGB32, 8, {255, 0, 76, 150, 28, 127}},
        GreyCase{"Grey12", PrintMode::Grayscale12, QImage::Format_RGB32, 12, {4080, 0, 1224, 2407, 448, 2047}},
        // A palette page gives the pixels of its RGB conversion.
        GreyCase{"Grey8FromIndexed", PrintMode::Grayscale8, QImage::Format_Indexed8, 8, {255, 0, 76, 150, 28, 127}},
        GreyCase{"Grey12FromRgb888", PrintMode::Grayscale12, QImage::Format_RGB888, 12,
                 {4080, 0, 1224, 2407, 448, 2047}}),
    [](const ::testing::TestParamInfo<GreyCase>& info) { return std::string(info.param.name); });

// --- Against the scripted SCP ---------------------------------------------------------------------------------

TEST_F(ScriptedPrintTest, ColorImageBoxCarriesRgbPixels)
{
    // The pair list is the image box references the scripted printer returns in its film box
    // answer: here one colour box, whose UID the N-SET later names.
    startAndConnect(PrintMode::Color, {{colorBox, "1.2.826.0.1.7.3"}});
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    PrintScu::BasicImageBoxAttributes attributes;
    // MinDensity and ConfigurationInformation are set only to prove that colour mode drops them
    // with a warning; the checks below show their tags, (2010,0120) and (2010,0150), are absent
    // from the request.
    attributes.MinDensity = "10";
    attributes.ConfigurationInformation = "X";
    QImage image(1, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(10, 20, 30));
    // 300 and 150 dots per metre become Pixel Aspect Ratio 300\150, as the log shows.
    image.setDotsPerMeterX(300);
    image.setDotsPerMeterY(150);
    log.mark();
    EXPECT_TRUE(scu.createImageBox(attributes, image));
    const std::vector<std::string> all = lines();
    // Only the first 18 lines are fixed; what follows the SOP Class line is not compared, and only
    // the last line is checked.
    ASSERT_GE(all.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 18),
              (std::vector<std::string>{
                  "[INFO       ] : Creating Basic Image Box. ",
                  "[INFO       ] :   Preperaing dataset with Image Box attributes. ",
                  "[INFO       ] :   Setting `DCM_ImagePosition' to: `1'. ",
                  "[INFO       ] :   Setting `DCM_Polarity' to: `NORMAL'. ",
                  "[WARNING    ] :   The attribute: `Min Density' has no meaning while printing in colour mode. "
                  "Ignoring. ",
                  "[WARNING    ] :   The attribute: `Configuration Information' has no meaning while printing in "
                  "colour mode. Ignoring. ",
                  "[INFO       ] :   Setting `DCM_SamplesPerPixel' to: `3'. ",
                  "[INFO       ] :   Setting `DCM_PhotometricInterpretation' to: `RGB'. ",
                  "[INFO       ] :   Setting `DCM_PlanarConfiguration' to: `0'. ",
                  "[INFO       ] :   Setting `DCM_PixelRepresentation' to: `0'. ",
                  "[INFO       ] :   Setting `DCM_Rows' to: `1'. ",
                  "[INFO       ] :   Setting `DCM_Columns' to: `1'. ",
                  "[INFO       ] :   Setting `DCM_PixelAspectRatio' to: `300\\150'. ",
                  "[INFO       ] :   Setting `DCM_BitsAllocated' to: `8'. ",
                  "[INFO       ] :   Setting `DCM_BitsStored' to: `8'. ",
                  "[INFO       ] :   Setting `DCM_HighBit' to: `7'. ",
                  "[INFO       ] :   N-SET. ",
                  "[INFO       ] :     SOP Class UID: `1.2.840.10008.5.1.1.4.1'. "}));
    EXPECT_EQ(all.back(), "[SUCCESS    ] : Basic Image Box created. ");

    const QString record = recordAfterRelease();
    // The record is cut at the first N-SET request (command 0120), so the checks see only that
    // request and what follows it.
    const int set = record.indexOf(QStringLiteral("command=0120"));
    ASSERT_GE(set, 0) << record.toStdString();
    const QString request = record.mid(set);
    // (0000,1001) is the Requested SOP Instance UID, the image box UID from the film box answer;
    // (2020,0111) is the Basic Color Image Sequence that holds the pixels.
    EXPECT_TRUE(request.contains(QStringLiteral("(0000,1001) UI [1.2.826.0.1.7.3]"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("(2020,0111) SQ"))) << request.toStdString();
    EXPECT_FALSE(request.contains(QStringLiteral("(2010,0120)"))) << request.toStdString();
    EXPECT_FALSE(request.contains(QStringLiteral("(2010,0150)"))) << request.toStdString();
    // Three bytes travel as two little-endian words, padded with a zero byte.
    EXPECT_TRUE(request.contains(QStringLiteral("(7fe0,0010) OW 140a\\001e"))) << request.toStdString();
}

TEST_F(ScriptedPrintTest, FailureStatusFailsTheImageBoxAndUsesItsUid)
{
    // The script makes the printer answer with status c603, which the client logs as an image
    // larger than the image box.
    startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.2.826.0.1.7.3"}, {greyBox, "1.2.826.0.1.7.4"}},
                    QStringLiteral("receive\nrespond c603\n"));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    EXPECT_EQ(scu.imageBoxUidCount(), 2u);
    log.mark();
    EXPECT_FALSE(scu.createImageBox(PrintScu::BasicImageBoxAttributes(), knownPage(QImage::Format_RGB32)));
    // The failed image box still uses up the first UID, 1.2.826.0.1.7.3, leaving only the second
    // for a later image box.
    EXPECT_EQ(scu.imageBoxUids(), std::list<std::string>{"1.2.826.0.1.7.4"});
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"[ERROR      ] :   Image size is larger than image box size. ",
                                        "[ERROR      ] : Basic Image Box creation failed. "}));
}

struct FilmBoxCase {
    const char* name;
    int mode;
    // boxes are the (class, instance UID) references the film box answer carries, and uids is the
    // list the client must keep from them.
    std::vector<std::pair<const char*, const char*>> boxes;
    std::list<std::string> uids;
};

void PrintTo(const FilmBoxCase& c, std::ostream* os) { *os << c.name; }

class FilmBoxAnswerTest : public ScriptedPrintTest, public ::testing::WithParamInterface<FilmBoxCase> {};

// Only references of the mode's image box class with an instance UID are kept, in the answer's order.
TEST_P(FilmBoxAnswerTest, ImageBoxesOfTheModeAreKept)
{
    const FilmBoxCase& c = GetParam();
    startAndConnect(c.mode, c.boxes);
    // The film box succeeds only when at least one reference survives, yet its own UID is recorded
    // either way.
    EXPECT_EQ(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()), !c.uids.empty());
    EXPECT_EQ(scu.imageBoxUids(), c.uids);
    EXPECT_EQ(scu.filmBoxUid(), "1.2.826.0.1.7.2");
    const std::vector<std::string> all = lines();
    if (c.uids.empty()) {
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
                  (std::vector<std::string>{
                      "[ERROR      ] :   No valid image box instance UID's returned while creating film BOX. ",
                      "[ERROR      ] : Basic Film Box creation failed. "}));
    }
}

// In MixedClassesAndMissingUid, colour mode drops the grey reference, the colour reference with an
// empty UID and the one with an empty class, so only 1.9.3 stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, FilmBoxAnswerTest,
    ::testing::Values(
        FilmBoxCase{"FourGreyBoxes",
                    PrintMode::Grayscale8,
                    {{greyBox, "1.9.1"}, {greyBox, "1.9.2"}, {greyBox, "1.9.3"}, {greyBox, "1.9.4"}},
                    {"1.9.1", "1.9.2", "1.9.3", "1.9.4"}},
        FilmBoxCase{"GreyBoxesInColorMode", PrintMode::Color, {{greyBox, "1.9.1"}}, {}},
        FilmBoxCase{"ColorBoxesInGreyMode", PrintMode::Grayscale12, {{colorBox, "1.9.1"}}, {}},
        FilmBoxCase{"MixedClassesAndMissingUid",
                    PrintMode::Color,
                    {{greyBox, "1.9.1"}, {colorBox, ""}, {colorBox, "1.9.3"}, {"", "1.9.4"}},
                    {"1.9.3"}},
        FilmBoxCase{"NoSequence", PrintMode::Grayscale8, {}, {}}),
    [](const ::testing::TestParamInfo<FilmBoxCase>& info) { return std::string(info.param.name); });

// --- A request part the toolkit refuses -----------------------------------------------------------------------

DcmTagKey refusedTag;

// Installed as the insert check, this answers false only for the tag in refusedTag, which each
// test sets before installing it.
bool refuseTheTag(const DcmTagKey& tag)
{
    return tag != refusedTag;
}

struct RefusedCase {
    const char* name;   // the toolkit's name of the tag
    DcmTagKey tag;
    bool imageBox;      // else the film box
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedInsertTest : public ScriptedPrintTest, public ::testing::WithParamInterface<RefusedCase> {
protected:
    // Clearing the hook after each case keeps the refusal from reaching later tests in the
    // program.
    void TearDown() override { setPrintInsertCheck(nullptr); }
};

// A request that lacks a part is not sent: the step fails with the toolkit's refusal and the printer sees no
// N-SET (image box) or no second N-CREATE (film box).
TEST_P(RefusedInsertTest, RequestIsNotSent)
{
    const RefusedCase& c = GetParam();
    // The script answers the next received request with status 0000, so a failure can only come
    // from the refused insert.
    startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.2.826.0.1.7.3"}}, QStringLiteral("receive\nrespond 0000\n"));
    // For image box cases the film box must exist first so its UID can be used; the check is
    // installed only afterwards, so the film box request is built unhindered.
    if (c.imageBox) {
        ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    }
    // refusedTag is set before the hook goes in, because the hook reads it on every insert.
    refusedTag = c.tag;
    setPrintInsertCheck(refuseTheTag);
    log.mark();
    const bool done = c.imageBox ? scu.createImageBox(PrintScu::BasicImageBoxAttributes(), knownPage(QImage::Format_RGB32))
                                 : scu.createFilmBox(PrintScu::BasicFilmBoxAttributes());
    EXPECT_FALSE(done);
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"[ERROR      ] :   Unable to insert `" + std::string(c.name)
                                            + "' into the request. Illegal call, perhaps wrong parameters",
                                        c.imageBox ? "[ERROR      ] : Basic Image Box creation failed. "
                                                   : "[ERROR      ] : Basic Film Box creation failed. "}));
    const QString record = recordAfterRelease();
    EXPECT_FALSE(record.contains(QStringLiteral("command=0120"))) << record.toStdString();
    // Command 0140 is N-CREATE. startAndConnect's film session gives one, and the film box in the
    // image box case gives a second; a refused film box adds none.
    EXPECT_EQ(record.count(QStringLiteral("command=0140")), c.imageBox ? 2 : 1) << record.toStdString();
}

// Unlike refuseTheTag, this lets an exception leave createImageBox or createFilmBox, to check that
// the log block is closed during unwinding.
bool throwForTheTag(const DcmTagKey& tag)
{
    if (tag == refusedTag)
        throw std::runtime_error("insert interrupted");
    return true;
}

// A step left by an exception still ends its block with its failure line: the lines after it keep their depth.
TEST_P(RefusedInsertTest, ExceptionEndsTheBlock)
{
    const RefusedCase& c = GetParam();
    startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.2.826.0.1.7.3"}});
    if (c.imageBox) {
        ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    }
    refusedTag = c.tag;
    setPrintInsertCheck(throwForTheTag);
    // The depth is read before the call and compared after it, so a block the step opened and left
    // open on the exception would show up as one extra level.
    const quint32 depth = logBlockDepth();
    log.mark();
    EXPECT_THROW(c.imageBox ? scu.createImageBox(PrintScu::BasicImageBoxAttributes(), knownPage(QImage::Format_RGB32))
                            : scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()),
                 std::runtime_error);
    EXPECT_EQ(logBlockDepth(), depth);
    const std::vector<std::string> all = lines();
    ASSERT_FALSE(all.empty());
    // Even on the exception path, the last logged line is the step's failure line.
    EXPECT_EQ(all.back(), c.imageBox ? "[ERROR      ] : Basic Image Box creation failed. "
                                     : "[ERROR      ] : Basic Film Box creation failed. ");
}

// Three image box parts and two film box parts are refused; the names match the toolkit's tag
// names used in the expected error line.
INSTANTIATE_TEST_SUITE_P(
    Parts, RefusedInsertTest,
    ::testing::Values(RefusedCase{"PixelData", DCM_PixelData, true},
                      RefusedCase{"BasicGrayscaleImageSequence", DCM_BasicGrayscaleImageSequence, true},
                      RefusedCase{"Rows", DCM_Rows, true},
                      RefusedCase{"ReferencedSOPInstanceUID", DCM_ReferencedSOPInstanceUID, false},
                      RefusedCase{"ReferencedFilmSessionSequence", DCM_ReferencedFilmSessionSequence, false}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A text the toolkit cannot convert into its element fails the image box as well (the configuration reader
// refuses such a number before a run; the client does not count on it).
TEST_F(ScriptedPrintTest, UnconvertibleTextFailsTheImageBox)
{
    // MinDensity "abc" is not a number, so setting it fails while the request is being built, and
    // the record must show no command 0120.
    startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.2.826.0.1.7.3"}}, QStringLiteral("receive\nrespond 0000\n"));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    PrintScu::BasicImageBoxAttributes attributes;
    attributes.MinDensity = "abc";
    log.mark();
    EXPECT_FALSE(scu.createImageBox(attributes, knownPage(QImage::Format_RGB32)));
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"[ERROR      ] :   Unable to set `MinDensity' to: `abc'. Corrupted data",
                                        "[ERROR      ] : Basic Image Box creation failed. "}));
    const QString record = recordAfterRelease();
    EXPECT_FALSE(record.contains(QStringLiteral("command=0120"))) << record.toStdString();
}

} // namespace
