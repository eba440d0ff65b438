/*
 * Tests the Resize action in two stages, parsing and performing. For parsing, each XML element
 * goes through ActionParseTest, which compares whether the element is accepted and the exact log
 * lines it produces. For performing, page files are written into the fixture's directory, the
 * action is configured from XML and a job is built with jobOf, and then perform runs. The checks
 * that follow reload the pages with loadSpoolImage and compare log.newLines. Each parameter struct
 * holds one case, and its PrintTo gives that case's name to the test output. The cases cover
 * aspect ratio, output format, exact 16-bit grey levels, stopping at the first failing page, a
 * target beyond image sizes and a job with no pages.
 */
#include "actions/pagesave.h"
#include "actions/resize.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "spool/job.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

using ResizeTest = ActionTest<Resize>;

using ResizeParseTest = ActionParseTest<Resize>;

// Runs one ParseCase: its XML, whether parsing must succeed, and the exact log lines in order.
TEST_P(ResizeParseTest, LogsAndDecides)
{
    parseAndCompare();
}

// These are the nesting-level-0 lines that open and close every parse. The element's own messages
// sit at level 1 and are built by the three helpers below.
const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `Resize' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `Resize' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `Resize' action failed."));

QString innerInfo(const char* message) { return logLine("INFO", 1, QString::fromUtf8(message)); }
QString innerWarning(const char* message) { return logLine("WARNING", 1, QString::fromUtf8(message)); }
QString innerError(const char* message) { return logLine("ERROR", 1, QString::fromUtf8(message)); }

// Taken together, the cases fix these parsing rules. A missing or zero size is refused, and height
// is checked before width: with no children only the height error appears. Negative or non-numeric
// text is refused and quoted as written. A repeated element keeps its later value, so Width 0 then
// 7 passes. Aspect is matched without regard to case, but a leading blank makes it unrecognized,
// which warns and keeps the ratio. Tag names are case-sensitive, so `width' is only warned about.
INSTANTIATE_TEST_SUITE_P(
    Elements, ResizeParseTest,
    ::testing::Values(
        ParseCase{"widthAndHeight", "<Resize><Width>600</Width><Height>400</Height></Resize>", true,
                  {parsing, innerInfo("Width: 600."), innerInfo("Height: 400."), parsed}},
        ParseCase{"noChildren", "<Resize name='r'/>", false,
                  {parsing, innerError("Height of the rescaled image cannot be set to zero."), parseFailed}},
        ParseCase{"noWidth", "<Resize><Height>5</Height></Resize>", false,
                  {parsing, innerInfo("Height: 5."), innerError("Width of the rescaled image cannot be set to zero."),
                   parseFailed}},
        ParseCase{"zeroHeight", "<Resize><Width>5</Width><Height>0</Height></Resize>", false,
                  {parsing, innerInfo("Width: 5."), innerInfo("Height: 0."),
                   innerError("Height of the rescaled image cannot be set to zero."), parseFailed}},
        ParseCase{"negativeWidth", "<Resize><Width>-5</Width><Height>5</Height></Resize>", false,
                  {parsing, innerError("Wrong width value: `-5'."), parseFailed}},
        ParseCase{"heightNotANumber", "<Resize><Width>5</Width><Height>5px</Height></Resize>", false,
                  {parsing, innerInfo("Width: 5."), innerError("Wrong height value: `5px'."), parseFailed}},
        ParseCase{"laterValueWins", "<Resize><Width>0</Width><Width>7</Width><Height>5</Height></Resize>", true,
                  {parsing, innerInfo("Width: 0."), innerInfo("Width: 7."), innerInfo("Height: 5."), parsed}},
        ParseCase{"aspectIgnoreInCapitals", "<Resize><Aspect>IGNORE</Aspect><Width>5</Width><Height>5</Height></Resize>",
                  true,
                  {parsing, innerInfo("Ignoring images aspect ratio."), innerInfo("Width: 5."), innerInfo("Height: 5."),
                   parsed}},
        ParseCase{"aspectKeep", "<Resize><Aspect>Keep</Aspect><Width>5</Width><Height>5</Height></Resize>", true,
                  {parsing, innerInfo("Keeping images aspect ratio."), innerInfo("Width: 5."), innerInfo("Height: 5."),
                   parsed}},
        ParseCase{"aspectWithBlank", "<Resize><Aspect> ignore</Aspect><Width>5</Width><Height>5</Height></Resize>", true,
                  {parsing, innerWarning("Unrecognized aspect ratio value: ` ignore'. Images ratio will be kept."),
                   innerInfo("Width: 5."), innerInfo("Height: 5."), parsed}},
        ParseCase{"unknownChild", "<Resize><width>5</width><Width>5</Width><Height>5</Height></Resize>", true,
                  {parsing, innerWarning("Unrecognized tag: `width'."), innerInfo("Width: 5."), innerInfo("Height: 5."),
                   parsed}}),
    CaseName());

// One scaling case. The source page is written in format at size source under fileName, whose
// suffix picks the output format. The children XML goes inside <Resize>, and expected is the size
// every page must have afterwards.
struct ScaleCase {
    const char* name;
    QImage::Format format;
    const char* fileName;
    QSize source;
    const char* children;
    QSize expected;
};

// Prints only the case name, so gtest shows readable names for failing parameters instead of raw
// struct bytes.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ResizeScaleTest : public ResizeTest, public ::testing::WithParamInterface<ScaleCase> {};

// Every page is scaled and saved in the format of its suffix; a page of one colour keeps its colour.
TEST_P(ResizeScaleTest, ScalesEveryPage)
{
    const ScaleCase& c = GetParam();
    QImage page = patternImage(c.format, c.source);
    // Indexed formats are filled by palette index, here the last entry. Other formats get an RGB
    // colour, so every page is one colour whatever its format.
    if (page.colorCount() > 0)
        page.fill(uint(page.colorCount() - 1));
    else
        page.fill(QColor(30, 60, 90));
    // Read back from the page itself, so the expected colour is what the format can actually hold,
    // not the requested RGB value.
    const QRgb colour = page.pixel(0, 0);
    ASSERT_TRUE(page.save(path(QString::fromUtf8(c.fileName))));
    // A second RGB32 PNG page in the same job checks that the action goes on past the first page
    // and scales every page, not just one.
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, c.source).save(path(QStringLiteral("second.png"))));
    auto resize = configure(QString::fromUtf8("<Resize>%1</Resize>").arg(QString::fromUtf8(c.children)));
    ASSERT_TRUE(resize);
    // Job order is the case's page first, then second.png. The expected log below follows this
    // order.
    jobOf({QString::fromUtf8(c.fileName), QStringLiteral("second.png")});

    EXPECT_TRUE(resize->perform(job));

    const QImage first = loadSpoolImage(dir.path(), path(QString::fromUtf8(c.fileName)));
    EXPECT_EQ(first.size(), c.expected);
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("second.png"))).size(), c.expected);
    // The size checks come first and are EXPECTs so that both are reported. This ASSERT stops the
    // test before a pixel is read from a null image.
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.pixel(first.width() / 2, first.height() / 2), colour);
    // The written bytes must start with the BMP or PNG signature that matches the file's suffix,
    // ignoring case.
    EXPECT_TRUE(readFile(path(QString::fromUtf8(c.fileName)))
                    .startsWith(QFileInfo(QString::fromUtf8(c.fileName)).suffix().toLower() == QLatin1String("bmp")
                                    ? QByteArray("BM")
                                    : QByteArray("\x89PNG")));
    // The log reports the requested box, not the resulting size. For keepWide the regex takes 60
    // and 60 from the children, so the expected line is "Scaling image from 100x50 to 60x60." even
    // though the page becomes 60x30.
    const QRegularExpression size(QStringLiteral("<Width>(\\d+)</Width><Height>(\\d+)</Height>"));
    const auto match = size.match(QString::fromUtf8(c.children));
    const QString scaling = QStringLiteral("Scaling image from %1x%2 to %3x%4.")
                                .arg(c.source.width())
                                .arg(c.source.height())
                                .arg(match.captured(1), match.captured(2));
    const QString firstPath = path(QString::fromUtf8(c.fileName));
    const QString secondPath = path(QStringLiteral("second.png"));
    // Each page adds one loading line and one scaling line at level 1, in job order, between the
    // level-0 opening and closing lines.
    EXPECT_EQ(log.newLines(),
              (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Resize' action.")),
                           logLine("INFO", 1, QStringLiteral("Loading image file: `%1'.").arg(firstPath)),
                           logLine("INFO", 1, scaling),
                           logLine("INFO", 1, QStringLiteral("Loading image file: `%1'.").arg(secondPath)),
                           logLine("INFO", 1, scaling),
                           logLine("SUCCESS", 0, QStringLiteral("Resizing images finished."))}));
}

// With the aspect kept, the expected sizes fit the box at the smaller ratio. For example, 10x20
// into 40x30 takes min(4, 1.5) = 1.5 and gives 15x30, and 40x20 into 20x20 takes 0.5 and gives
// 20x10. With ignore, the box is used exactly.
INSTANTIATE_TEST_SUITE_P(
    Pages, ResizeScaleTest,
    ::testing::Values(
        ScaleCase{"keepWide", QImage::Format_RGB32, "p.png", {100, 50}, "<Width>60</Width><Height>60</Height>", {60, 30}},
        ScaleCase{"ignoreWide", QImage::Format_RGB32, "p.png", {100, 50},
                  "<Aspect>ignore</Aspect><Width>60</Width><Height>60</Height>", {60, 60}},
        ScaleCase{"keepTallUpscaled", QImage::Format_RGB32, "p.png", {10, 20}, "<Width>40</Width><Height>30</Height>",
                  {15, 30}},
        ScaleCase{"sameSize", QImage::Format_RGB32, "p.png", {30, 20}, "<Width>30</Width><Height>20</Height>", {30, 20}},
        ScaleCase{"grey", QImage::Format_Grayscale8, "p.png", {40, 40}, "<Width>10</Width><Height>20</Height>", {10, 10}},
        ScaleCase{"paletteBmp", QImage::Format_Indexed8, "p.bmp", {40, 20},
                  "<Aspect>IGNORE</Aspect><Width>8</Width><Height>9</Height>", {8, 9}},
        ScaleCase{"mono", QImage::Format_Mono, "p.png", {40, 20}, "<Width>20</Width><Height>20</Height>", {20, 10}}),
    CaseName());

// One 16-bit grey case. fileName's suffix picks PNG or TIFF, children is the XML inside <Resize>,
// and expected is the size the page must come back with.
struct Grey16Case {
    const char* name;
    const char* fileName;
    const char* children;
    QSize expected;
    bool everyPixel;  // every target pixel lies within one block, not only the blocks' middles
};

void PrintTo(const Grey16Case& c, std::ostream* os) { *os << c.name; }

class ResizeGrey16Test : public ResizeTest, public ::testing::WithParamInterface<Grey16Case> {};

// A 16-bit grey page of four blocks of one level each comes back 16-bit with every block at its own level:
// scaling averages or interpolates levels, it never shifts them.
TEST_P(ResizeGrey16Test, KeepsEveryLevel)
{
    const Grey16Case& c = GetParam();
    // Four distinct levels, laid out as 2x2 blocks of 8x8 pixels. A level that shifts or a block
    // that moves then shows up as a wrong sample.
    const quint16 levels[2][2] = {{65534, 1000}, {30001, 7}};
    QImage page(16, 16, QImage::Format_Grayscale16);
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            reinterpret_cast<quint16*>(page.scanLine(y))[x] = levels[y / 8][x / 8];
    const QString file = path(QString::fromUtf8(c.fileName));
    ASSERT_TRUE(page.save(file));
    // Confirms the file loads back as Grayscale16 before the action runs. This way the format
    // check after perform tests the action, not the loader.
    ASSERT_EQ(loadSpoolImage(dir.path(), file).format(), QImage::Format_Grayscale16);
    auto resize = configure(QString::fromUtf8("<Resize>%1</Resize>").arg(QString::fromUtf8(c.children)));
    ASSERT_TRUE(resize);
    jobOf({QString::fromUtf8(c.fileName)});

    EXPECT_TRUE(resize->perform(job));

    const QImage result = loadSpoolImage(dir.path(), file);
    ASSERT_EQ(result.size(), c.expected);
    ASSERT_EQ(result.format(), QImage::Format_Grayscale16);
    const int width = c.expected.width();
    const int height = c.expected.height();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The middles are the quarter points. For width 13 these are x = 3 and 9, and for
            // height 6 they are y = 1 and 4. Each is well inside one block.
            const bool middle = (x == width / 4 || x == width * 3 / 4) && (y == height / 4 || y == height * 3 / 4);
            if (!c.everyPixel && !middle)
                continue;
            // The block for a target pixel is 2*x/width. For width 13, x = 3 gives 0 and x = 9
            // gives 1, so each pixel is matched against the level of the block it falls in.
            EXPECT_EQ(reinterpret_cast<const quint16*>(result.constScanLine(y))[x], levels[2 * y / height][2 * x / width])
                << "at " << x << ", " << y;
        }
    }
}

// Halving to 8x8 maps each target pixel onto a 2x2 patch inside a single block, so every pixel is
// checked. Doubling and the uneven 13x6 check only the middles, because pixels along block edges
// may blend two levels.
INSTANTIATE_TEST_SUITE_P(
    Pages, ResizeGrey16Test,
    ::testing::Values(
        Grey16Case{"pngHalved", "p.png", "<Width>8</Width><Height>8</Height>", {8, 8}, true},
        Grey16Case{"tiffHalved", "p.tif", "<Width>8</Width><Height>8</Height>", {8, 8}, true},
        Grey16Case{"pngDoubled", "p.png", "<Width>32</Width><Height>32</Height>", {32, 32}, false},
        Grey16Case{"tiffUnevenly", "p.tif", "<Aspect>ignore</Aspect><Width>13</Width><Height>6</Height>", {13, 6}, false}),
    CaseName());

// A page that already has the target size is written again, in the format of its suffix.
TEST_F(ResizeTest, PageOfTargetSizeIsRewritten)
{
    // BMP bytes are saved under a .png name. After perform the file must start with the PNG
    // signature, so a page already at 4x3 is not skipped and is written in the format of its
    // suffix.
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(4, 3)).save(path(QStringLiteral("p.png")), "BMP"));
    jobOf({QStringLiteral("p.png")});
    auto resize = configure(QStringLiteral("<Resize><Width>4</Width><Height>3</Height></Resize>"));
    ASSERT_TRUE(resize);
    EXPECT_TRUE(resize->perform(job));
    EXPECT_TRUE(readFile(path(QStringLiteral("p.png"))).startsWith("\x89PNG"));
}

struct FailureCase {
    const char* name;
    const char* failing;       // the second of three pages
    QByteArray failingBytes;   // its contents; empty: a 10 by 10 picture in PNG
    const char* errorLine;     // %1: the failing page's path
    // endLine is the closing level-0 line expected as the last line of the log.
    const char* endLine;
    const char* reason;        // the error line's detail
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ResizeFailureTest : public ResizeTest, public ::testing::WithParamInterface<FailureCase> {};

// The first page that fails ends the action: earlier pages stay scaled, the failing page and the later ones
// keep their bytes.
TEST_P(ResizeFailureTest, StopsAtTheFailingPage)
{
    const FailureCase& c = GetParam();
    const QString failing = path(QString::fromUtf8(c.failing));
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(10, 10)).save(path(QStringLiteral("first.png"))));
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(10, 10)).save(path(QStringLiteral("third.png"))));
    // With no bytes given, a valid 10x10 PNG is written under the failing name. For second.pcx
    // this makes the page load and fail only when it is saved.
    if (c.failingBytes.isEmpty())
        ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(10, 10)).save(failing, "PNG"));
    else
        ASSERT_TRUE(writeFile(failing, c.failingBytes));
    // Taken before perform so the test can show that the failing page and the page after it keep
    // their exact bytes.
    const QByteArray failingBefore = readFile(failing);
    const QByteArray thirdBefore = readFile(path(QStringLiteral("third.png")));
    auto resize = configure(QStringLiteral("<Resize><Width>5</Width><Height>5</Height></Resize>"));
    ASSERT_TRUE(resize);
    jobOf({QStringLiteral("first.png"), QString::fromUtf8(c.failing), QStringLiteral("third.png")});

    EXPECT_FALSE(resize->perform(job));

    // The first page was processed before the failure, so it stays scaled to 5x5.
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))).size(), QSize(5, 5));
    EXPECT_EQ(readFile(failing), failingBefore);
    EXPECT_EQ(readFile(path(QStringLiteral("third.png"))), thirdBefore);
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    // Only the last two lines are compared: the detailed error for the failing page at level 1,
    // then the closing line at level 0. The lines before them depend on where the failure happens.
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{logLine("ERROR", 1, QString::fromUtf8(c.errorLine).arg(failing), QString::fromUtf8(c.reason)),
                           logLine("ERROR", 0, QString::fromUtf8(c.endLine))}));
    // third.png appears nowhere in the log, so the action never started loading it.
    EXPECT_FALSE(lines.join('\n').contains(QLatin1String("third.png")));
}

// notAnImage fails while loading. The pcx and gif cases load a real picture, a PNG from the
// default and GIF bytes from smallGif, and fail when saving because no writer exists for the
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Pages, ResizeFailureTest,
    ::testing::Values(
        FailureCase{"notAnImage", "second.png", "not an image",
                    "Failed to load the image file: `%1'.", "Performing `Resize' action failed.",
                    "Unsupported image format"},
        FailureCase{"noWriterForSuffix", "second.pcx", {},
                    "Failed to save rescaled image to the file: `%1'.", "Performin `Resize' action failed.",
                    "no image writer exists for the suffix `pcx'"},
        FailureCase{"readOnlyGif", "second.gif", smallGif(), "Failed to save rescaled image to the file: `%1'.",
                    "Performin `Resize' action failed.", "no image writer exists for the suffix `gif'"}),
    CaseName());

// Image sizes are signed: a target beyond them fails like a page that cannot be saved, and the page stays.
TEST_F(ResizeTest, TargetBeyondImageSizesKeepsThePage)
{
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(4, 3)).save(path(QStringLiteral("p.png"))));
    const QByteArray before = readFile(path(QStringLiteral("p.png")));
    jobOf({QStringLiteral("p.png")});
    // 4294967295 is the largest unsigned 32-bit value. Parsing accepts it, but as an image width
    // it is out of signed range, so perform must fail.
    auto resize = configure(QStringLiteral("<Resize><Width>4294967295</Width><Height>1</Height></Resize>"));
    ASSERT_TRUE(resize);
    EXPECT_FALSE(resize->perform(job));
    // The page keeps its original bytes, so a failed scale never leaves a partly written file.
    EXPECT_EQ(readFile(path(QStringLiteral("p.png"))), before);
    EXPECT_EQ(log.newLines().last(), logLine("ERROR", 0, QStringLiteral("Performin `Resize' action failed.")));
}

TEST_F(ResizeTest, JobWithoutPagesSucceeds)
{
    auto resize = configure(QStringLiteral("<Resize><Width>4</Width><Height>3</Height></Resize>"));
    ASSERT_TRUE(resize);
    // The lines from configure come before this mark, so only the lines from perform are compared
    // below.
    log.mark();
    EXPECT_TRUE(resize->perform(job));
    // With no pages there are no per-page lines, only the opening and closing lines at level 0.
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Resize' action.")),
                                           logLine("SUCCESS", 0, QStringLiteral("Resizing images finished."))}));
}

} // namespace
