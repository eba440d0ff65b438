/*
 * Tests the Rotate action, first parsing, then turning pages stored in various pixel formats and
 * file types. Each perform test writes page files into the fixture's directory, configures the
 * action from XML, builds a job with jobOf, calls perform, then reloads the pages with
 * loadSpoolImage and compares log.newLines. Turned pages are checked against Qt's own QTransform
 * rotation, pixel by pixel and, where the formats match, byte by byte. Further checks cover pixel
 * format, palette, resolution and colour space, and TIFF compression and file size. Other cases
 * cover multi-frame files, whole turns that must leave files untouched, and pages that cannot be
 * opened or saved.
 */
#include "actions/pagesave.h"
#include "actions/rotate.h"
#include "actiontest.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QTransform>

#include <gtest/gtest.h>

#include <tiffio.h>

#include <memory>

namespace {

using RotateTest = ActionTest<Rotate>;

using RotateParseTest = ActionParseTest<Rotate>;

// Runs one ParseCase: its XML, whether parsing must succeed, and the exact log lines in order.
TEST_P(RotateParseTest, LogsAndDecides)
{
    parseAndCompare();
}

const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `Rotate' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `Rotate' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `Rotate' action failed."));

// Together the cases fix these rules. A missing Angle is accepted. Angles must be whole multiples
// of 90, with an optional sign. A non-integer gives a level-0 error with no closing line. Repeated
// Angle elements keep the later value, and text between them is ignored. A lower-case angle tag is
// only warned about.
INSTANTIATE_TEST_SUITE_P(
    Elements, RotateParseTest,
    ::testing::Values(
        ParseCase{"noAngle", "<Rotate name='r'/>", true, {parsing, parsed}},
        ParseCase{"quarter", "<Rotate><Angle>90</Angle></Rotate>", true, {parsing, parsed}},
        ParseCase{"negativeWithSign", "<Rotate><Angle>-270</Angle></Rotate>", true, {parsing, parsed}},
        ParseCase{"plusSign", "<Rotate><Angle>+180</Angle></Rotate>", true, {parsing, parsed}},
        ParseCase{"notMultipleOf90", "<Rotate><Angle>45</Angle></Rotate>", false,
                  {parsing, logLine("ERROR", 1, QStringLiteral("Invalid value:45")), parseFailed}},
        ParseCase{"negativeNotMultiple", "<Rotate><Angle>-100</Angle></Rotate>", false,
                  {parsing, logLine("ERROR", 1, QStringLiteral("Invalid value:-100")), parseFailed}},
        ParseCase{"notANumber", "<Rotate><Angle>90.0</Angle><Foo/></Rotate>", false,
                  {parsing, logLine("ERROR", 0, QStringLiteral("Wrong Angle value: `90.0'."))}},
        ParseCase{"laterAngleWins", "<Rotate><Angle>45</Angle> text <Angle>270</Angle></Rotate>", true,
                  {parsing, parsed}},
        ParseCase{"unknownChild", "<Rotate><angle>45</angle><Angle>90</Angle></Rotate>", true,
                  {parsing, logLine("WARNING", 1, QStringLiteral("Unrecognized tag: `angle'.")), parsed}}),
    CaseName());

// One turn case. The page is written at 7x4 in format under fileName, and turned by angle degrees.
// topLeftTo is where pixel (0,0) must land.
struct TurnCase {
    const char* name;
    QImage::Format format;
    const char* fileName;
    int angle;
    QSize turnedSize;   // of a 7 by 4 page
    QPoint topLeftTo;   // where the source's top-left pixel lands
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class RotateTurnTest : public RotateTest, public ::testing::WithParamInterface<TurnCase> {};

// Qt's own exact quarter turns serve as the reference picture.
TEST_P(RotateTurnTest, TurnsClockwiseAndKeepsResolution)
{
    const TurnCase& c = GetParam();
    const QString page = path(QString::fromUtf8(c.fileName));
    ASSERT_TRUE(patternImage(c.format, QSize(7, 4)).save(page));
    const QImage source = loadSpoolImage(dir.path(), page);
    ASSERT_FALSE(source.isNull());
    // Qt's rotation of the page as loaded. Every pixel of the result is compared to it, so the
    // expected picture does not depend on how patternImage draws.
    const QImage expected = source.transformed(QTransform().rotate(c.angle));
    auto rotate = configure(QStringLiteral("<Rotate><Angle>%1</Angle></Rotate>").arg(c.angle));
    ASSERT_TRUE(rotate);
    jobOf({QString::fromUtf8(c.fileName)});

    EXPECT_TRUE(rotate->perform(job));

    const QImage result = loadSpoolImage(dir.path(), page);
    ASSERT_EQ(result.size(), c.turnedSize);
    EXPECT_EQ(result.format(), source.format());
    EXPECT_EQ(result.colorTable(), source.colorTable());
    // A clockwise quarter turn moves the top-left pixel of 7x4 to (3,0) in the 4x7 result. A half
    // turn moves it to (6,3), and a three-quarter turn to (0,6).
    EXPECT_EQ(result.pixel(c.topLeftTo), source.pixel(0, 0));
    for (int y = 0; y < result.height(); ++y) {
        for (int x = 0; x < result.width(); ++x)
            ASSERT_EQ(result.pixel(x, y), expected.pixel(x, y)) << "at " << x << "," << y;
    }
    // The raw bytes are compared only when both images share a format. Each row compares
    // width*depth/8 bytes, for example 4*32/8 = 16 bytes for a 4-wide RGB32 row.
    if (result.format() == expected.format()) {
        for (int y = 0; y < result.height(); ++y)
            ASSERT_EQ(0, memcmp(result.constScanLine(y), expected.constScanLine(y), size_t(result.width() * result.depth() / 8)))
                << "row " << y;
    }
    // A turned width of 4 means a quarter turn of the 7x4 page. Then the X and Y dots per metre
    // must swap, while a half turn keeps them in place.
    const bool quarter = c.turnedSize.width() == 4;
    EXPECT_EQ(result.dotsPerMeterX(), quarter ? 7874 : 11811);
    EXPECT_EQ(result.dotsPerMeterY(), quarter ? 11811 : 7874);
    // A turned page adds a start line and a level-1 success line inside the level-0 opening and
    // closing lines.
    EXPECT_EQ(log.newLines(),
              (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Rotate' action.")),
                           logLine("INFO", 1, QStringLiteral("Performing `Rotate' action on: ") + page),
                           logLine("SUCCESS", 1, QStringLiteral("Performing finished.")),
                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

// -90 and 270 are the same turn, as are 450 and 90, and -180 and 180. The upper-case suffix checks
// that P.PNG is still treated as PNG.
INSTANTIATE_TEST_SUITE_P(
    Pages, RotateTurnTest,
    ::testing::Values(
        TurnCase{"rgb90", QImage::Format_RGB32, "p.png", 90, {4, 7}, {3, 0}},
        TurnCase{"rgb180", QImage::Format_RGB32, "p.png", 180, {7, 4}, {6, 3}},
        TurnCase{"rgb270", QImage::Format_RGB32, "p.png", 270, {4, 7}, {0, 6}},
        TurnCase{"minus90IsQuarterCounterClockwise", QImage::Format_RGB32, "p.png", -90, {4, 7}, {0, 6}},
        TurnCase{"450IsQuarter", QImage::Format_RGB32, "p.png", 450, {4, 7}, {3, 0}},
        TurnCase{"minus180", QImage::Format_RGB32, "p.png", -180, {7, 4}, {6, 3}},
        TurnCase{"alpha90", QImage::Format_ARGB32, "p.png", 90, {4, 7}, {3, 0}},
        TurnCase{"grey90", QImage::Format_Grayscale8, "p.png", 90, {4, 7}, {3, 0}},
        TurnCase{"grey16Exact270", QImage::Format_Grayscale16, "p.png", 270, {4, 7}, {0, 6}},
        TurnCase{"paletteBmp90", QImage::Format_Indexed8, "p.bmp", 90, {4, 7}, {3, 0}},
        TurnCase{"palettePng180", QImage::Format_Indexed8, "p.png", 180, {7, 4}, {6, 3}},
        TurnCase{"mono270", QImage::Format_Mono, "p.png", 270, {4, 7}, {0, 6}},
        TurnCase{"upperCaseSuffix", QImage::Format_RGB32, "P.PNG", 90, {4, 7}, {3, 0}}),
    CaseName());

// One format case. A page of this pixel format is saved under fileName, whose suffix picks the
// file type.
struct SizeClassCase {
    const char* name;
    QImage::Format format;
    const char* fileName;
};

void PrintTo(const SizeClassCase& c, std::ostream* os) { *os << c.name; }

class RotateSizeClassTest : public RotateTest, public ::testing::WithParamInterface<SizeClassCase> {};

// A page held in 1 bit or with a palette is turned as it is: the file stays in its format and about its size,
// where 32-bit colour would make it many times larger.
TEST_P(RotateSizeClassTest, PageKeepsItsFormatAndSize)
{
    const SizeClassCase& c = GetParam();
    const QString page = path(QString::fromUtf8(c.fileName));
    // 400x560 is large enough for a change in file size to show.
    const QImage source = patternImage(c.format, QSize(400, 560));
    ASSERT_TRUE(source.save(page));
    const qint64 before = QFileInfo(page).size();
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    jobOf({QString::fromUtf8(c.fileName)});

    EXPECT_TRUE(rotate->perform(job));

    const QImage result = loadSpoolImage(dir.path(), page);
    ASSERT_EQ(result.size(), QSize(560, 400));
    EXPECT_EQ(result.format(), c.format);
    EXPECT_EQ(result.colorTable(), source.colorTable());
    // After the clockwise quarter turn the top-left palette index sits at (559,0), the top-right
    // corner of 560x400. The comparison is by index, so the palette order must also be kept.
    EXPECT_EQ(result.pixelIndex(559, 0), source.pixelIndex(0, 0));
    // The file may grow to at most 1.5 times its size before the turn.
    EXPECT_LE(QFileInfo(page).size(), before * 3 / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RotateSizeClassTest,
    ::testing::Values(SizeClassCase{"monoBmp", QImage::Format_Mono, "p.bmp"},
                      SizeClassCase{"monoTiff", QImage::Format_Mono, "p.tif"},
                      SizeClassCase{"paletteBmp", QImage::Format_Indexed8, "p.bmp"},
                      SizeClassCase{"palettePng", QImage::Format_Indexed8, "p.png"}),
    CaseName());

// page builds the source image when the test runs. Both values below are captureless lambdas,
// which convert to this function pointer.
struct TiffCase {
    const char* name;
    QImage (*page)();
};

void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

class RotateTiffTest : public RotateTest, public ::testing::WithParamInterface<TiffCase> {};

// A compressed TIFF page is written back compressed, in its own pixel format: a Group 4 text page stays 1-bit
// and about its size (LZW, as every rewritten TIFF page), where an uncompressed rewrite makes it thirty times
// larger.
TEST_P(RotateTiffTest, CompressedPageStaysCompressedInItsFormat)
{
    const QImage source = GetParam().page();
    const QString page = path(QStringLiteral("p.tif"));
    // Written through writeTiff, so the file's compression comes from that helper, not from Qt's
    // TIFF writer.
    ASSERT_TRUE(writeTiff(page, {source}));
    const qint64 before = QFileInfo(page).size();
    // The reference is the page as loaded, so the checks below compare formats as read back, not
    // the format of the source image.
    const QImage loaded = loadSpoolImage(dir.path(), page);
    ASSERT_FALSE(loaded.isNull());
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    jobOf({QStringLiteral("p.tif")});

    EXPECT_TRUE(rotate->perform(job));

    const QImage result = loadSpoolImage(dir.path(), page);
    // A quarter turn swaps width and height.
    ASSERT_EQ(result.size(), loaded.size().transposed());
    EXPECT_EQ(result.format(), loaded.format());
    EXPECT_EQ(result, loaded.transformed(QTransform().rotate(90)));
    EXPECT_LE(QFileInfo(page).size(), before * 2) << "from " << before << " bytes";
    // tiffLayout reads the stored compression tag, which must be libtiff's LZW constant.
    EXPECT_EQ(tiffLayout(page).compression, COMPRESSION_LZW);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RotateTiffTest,
    ::testing::Values(TiffCase{"groupFourTextPage", [] { return textPage(QSize(1240, 1754), 150); }},
                      TiffCase{"lzwColourPage",
                               [] {
                                   // The text page is converted to RGB32 and its top 100 rows get
                                   // a gradient across x. The page is then no longer two-toned and
                                   // holds many colours.
                                   QImage page = textPage(QSize(1240, 1754), 150).convertToFormat(QImage::Format_RGB32);
                                   for (int y = 0; y < 100; ++y)
                                       for (int x = 0; x < page.width(); ++x)
                                           page.setPixel(x, y, qRgb(x % 256, 40, 200));
                                   return page;
                               }}),
    CaseName());

// A page file of several frames is not cut to its first: it is refused with the count and left as it is.
TEST_F(RotateTest, PageOfSeveralFramesIsRefusedAndKept)
{
    // Three identical frames in one TIFF file.
    const QImage frame = textPage(QSize(120, 80), 300);
    const QString page = path(QStringLiteral("p.tif"));
    ASSERT_TRUE(writeTiff(page, {frame, frame, frame}));
    const QByteArray before = readFile(page);
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    jobOf({QStringLiteral("p.tif")});

    // Refusing the page only warns, so perform still returns true and the job goes on.
    EXPECT_TRUE(rotate->perform(job));

    // The bytes are unchanged, so the file was neither cut to its first frame nor rewritten.
    EXPECT_EQ(readFile(page), before);
    EXPECT_EQ(log.newLines(),
              (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Rotate' action.")),
                           logLine("INFO", 1, QStringLiteral("Performing `Rotate' action on: ") + page),
                           logLine("ERROR", 1, QStringLiteral("Can't open: ") + page,
                                   QStringLiteral("the file holds 3 images (frames), a page must be one image")),
                           logLine("WARNING", 1, QStringLiteral("Error performing `Rotate' action on: ") + page),
                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

// The page's colour profile goes with it through the turn.
TEST_F(RotateTest, ColourSpaceIsKept)
{
    QImage source = patternImage(QImage::Format_RGB32, QSize(7, 4));
    // Adobe RGB is used as a colour space other than the default, so a profile that is dropped or
    // reset shows up.
    source.setColorSpace(QColorSpace::AdobeRgb);
    ASSERT_TRUE(source.save(path(QStringLiteral("p.png"))));
    // Confirms the PNG round trip keeps the space before the action runs, so the final check tests
    // only the action.
    ASSERT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("p.png"))).colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    jobOf({QStringLiteral("p.png")});
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    EXPECT_TRUE(rotate->perform(job));
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("p.png"))).colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
}

// A multiple of 360 rewrites nothing: the page's bytes (BMP data under a .png name) stay as they are.
TEST_F(RotateTest, FullTurnsTouchNoFile)
{
    // BMP bytes under a .png name. Any rewrite would change these bytes, whichever format it
    // wrote.
    const QByteArray bmp = imageBytes(patternImage(QImage::Format_RGB32, QSize(3, 2)), "BMP");
    ASSERT_FALSE(bmp.isEmpty());
    ASSERT_TRUE(writeFile(path(QStringLiteral("p.png")), bmp));
    jobOf({QStringLiteral("p.png")});
    // A missing angle, 0, 360, 720 and -360 all reduce to no turn. Each one must log the skip line
    // and write no file.
    for (const char* xml : {"<Rotate/>", "<Rotate><Angle>0</Angle></Rotate>", "<Rotate><Angle>360</Angle></Rotate>",
                            "<Rotate><Angle>720</Angle></Rotate>", "<Rotate><Angle>-360</Angle></Rotate>"}) {
        auto rotate = configure(QString::fromUtf8(xml));
        ASSERT_TRUE(rotate) << xml;
        // Marked anew on each pass, so each angle's log lines are compared on their own.
        log.mark();
        EXPECT_TRUE(rotate->perform(job));
        EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Rotate' action.")),
                                               logLine("INFO", 1, QStringLiteral("No operation needed. Skipping.")),
                                               logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}))
            << xml;
        EXPECT_EQ(readFile(path(QStringLiteral("p.png"))), bmp) << xml;
    }
}

// A page that cannot be opened is warned about and skipped; a page that was turned but cannot be saved fails
// the action, so that the job does not go on with a page that is not turned. The pages after it stay as
// they were.
TEST_F(RotateTest, UnreadablePageIsSkippedAndUnsavedPageFailsTheAction)
{
    const QImage page = patternImage(QImage::Format_RGB32, QSize(3, 2));
    // jobWithFailingPages sets up first.png, gone.png, page.pcx and last.png, and returns the
    // bytes stored under page.pcx.
    const QByteArray tif = jobWithFailingPages(page);
    ASSERT_FALSE(tif.isEmpty());
    const QByteArray last = readFile(path(QStringLiteral("last.png")));
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    log.mark();

    EXPECT_FALSE(rotate->perform(job));

    // The first page was turned before the failure, so it goes from 3x2 to 2x3.
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))).size(), QSize(2, 3));
    EXPECT_EQ(readFile(path(QStringLiteral("page.pcx"))), tif);
    EXPECT_EQ(readFile(path(QStringLiteral("last.png"))), last);
    const QString gone = path(QStringLiteral("gone.png"));
    const QString tifPath = path(QStringLiteral("page.pcx"));
    const QStringList lines = log.newLines();
    // Ten lines in all. The first three are not compared, and the seven after them are listed
    // below.
    ASSERT_EQ(lines.size(), 10);
    // gone.png only warns and the loop goes on. page.pcx fails on rewrite, which ends the action
    // at level 0 before last.png is started.
    EXPECT_EQ(lines.mid(3),
              (QStringList{logLine("INFO", 1, QStringLiteral("Performing `Rotate' action on: ") + gone),
                           logLine("ERROR", 1, QStringLiteral("Can't open: ") + gone, goneReason),
                           logLine("WARNING", 1, QStringLiteral("Error performing `Rotate' action on: ") + gone),
                           logLine("INFO", 1, QStringLiteral("Performing `Rotate' action on: ") + tifPath),
                           logLine("ERROR", 1, QStringLiteral("Couldn't rewrite image."), pcxReason),
                           logLine("WARNING", 1, QStringLiteral("Error performing `Rotate' action on: ") + tifPath),
                           logLine("ERROR", 0, QStringLiteral("Performing `Rotate' action failed."))}));
}

TEST_F(RotateTest, JobWithoutPagesOnlyOpensAndClosesTheBlock)
{
    auto rotate = configure(QStringLiteral("<Rotate><Angle>90</Angle></Rotate>"));
    ASSERT_TRUE(rotate);
    log.mark();
    EXPECT_TRUE(rotate->perform(job));
    // With no pages there are no per-page lines, only the opening and closing lines at level 0.
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Rotate' action.")),
                                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

} // namespace
