/*
 * Tests the `PrintImage` action: how it parses its XML element, and what it does to the page files
 * of a job. Each test writes its overlay and pages into the fixture's directory and builds the
 * action with `configure`/`configureWith`, which reads the overlay once. It then binds the page
 * names with `jobOf`, runs `perform` on `job`, and checks the rewritten files and the lines in
 * `log`. Placing values are percentages of the page, and the expected pixel rectangles are worked
 * out from them for a 200 by 100 page.
 */
#include "actions/pagesave.h"
#include "actions/printimage.h"
#include "actiontest.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Every stamp check compares pixels with exactly these two values, so pages start white and
// overlays are pure red.
const QRgb white = qRgb(255, 255, 255);
const QRgb red = qRgb(255, 0, 0);

class PrintImageTest : public ActionTest<PrintImage> {
protected:
    // Writes a 40 by 20 opaque red picture as the overlay file and gives its path.
    QString overlayFile()
    {
        // RGB32 has no alpha channel, so each overlay pixel is opaque and must replace the page
        // pixel it lands on.
        QImage overlay(40, 20, QImage::Format_RGB32);
        overlay.fill(red);
        const QString file = path(QStringLiteral("overlay.png"));
        // An empty path means the save failed; callers assert on it or let configuration fail.
        return overlay.save(file) ? file : QString();
    }

    // Configures the action with the children and the overlay file.
    std::unique_ptr<PrintImage> configureWith(const QString& children, const QString& overlay)
    {
        // With two arguments in one `arg` call, `%1` is the overlay path and `%2` the children.
        // `ImagePath` therefore always comes first and the children follow it.
        return configure(QStringLiteral("<PrintImage><ImagePath>%1</ImagePath>%2</PrintImage>").arg(overlay, children));
    }
};

// Parse cases: OVERLAY in the element and in the lines stands for the path of a readable overlay file.
class PrintImageParseTest : public PrintImageTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(PrintImageParseTest, LogsAndDecides)
{
    const ParseCase& c = GetParam();
    // The overlay must exist before configuring, because parsing opens the image and fails on an
    // unreadable path.
    const QString overlay = overlayFile();
    ASSERT_FALSE(overlay.isEmpty());
    QStringList lines = c.lines;
    // The placeholder is replaced in both the XML and the expected lines. In `unreadableImage`,
    // `OVERLAY.missing` becomes the real path plus a suffix, a file that does not exist.
    lines.replaceInStrings(QStringLiteral("OVERLAY"), overlay);
    // `configure` gives null when parsing fails, so this compares success with the case's
    // expectation.
    EXPECT_EQ(configure(QString::fromUtf8(c.xml).replace(QStringLiteral("OVERLAY"), overlay)) != nullptr, c.ok);
    // The logged lines must match exactly and in order, including the depth of each one.
    EXPECT_EQ(log.newLines(), lines);
}

// Depth 0 lines open and close the parse block; the case's own messages sit at depth 1 through
// `inner`.
const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `PrintImage' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `PrintImage' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `PrintImage' action failed."));

QString inner(const char* level, const char* message) { return logLine(level, 1, QString::fromUtf8(message)); }

// `+5` is logged as `5`. Width 100 with X 80 is accepted, but width 101 and a Y of 4294967295 are
// refused as an invalid rect. `Aspect` is case-insensitive, and a later one is logged after an
// earlier one. A leading blank is not trimmed, so ` keep` only warns and keeps the ratio. A
// lowercase `x` is an unknown tag, not X.
INSTANTIATE_TEST_SUITE_P(
    Elements, PrintImageParseTest,
    ::testing::Values(
        ParseCase{"complete",
                  "<PrintImage><Width>20</Width><Height>10</Height><X>5</X><Y>+5</Y><Aspect>ignore</Aspect>"
                  "<ImagePath>OVERLAY</ImagePath></PrintImage>",
                  true,
                  {parsing, inner("INFO", "Width: 20."), inner("INFO", "Height: 10."), inner("INFO", "X: 5."),
                   inner("INFO", "Y: 5."), inner("INFO", "Ignoring images aspect ratio."), parsed}},
        ParseCase{"noChildren", "<PrintImage name='p'/>", false, {parsing, inner("ERROR", "Image is invalid."), parseFailed}},
        ParseCase{"noImagePath", "<PrintImage><Width>20</Width></PrintImage>", false,
                  {parsing, inner("INFO", "Width: 20."), inner("ERROR", "Image is invalid."), parseFailed}},
        ParseCase{"unreadableImage", "<PrintImage><ImagePath>OVERLAY.missing</ImagePath><Width>20</Width></PrintImage>",
                  false,
                  {parsing, inner("ERROR", "Invalid image path or unsupported image format: `OVERLAY.missing'."),
                   parseFailed}},
        ParseCase{"width100Accepted", "<PrintImage><ImagePath>OVERLAY</ImagePath><Width>100</Width><X>80</X></PrintImage>",
                  true, {parsing, inner("INFO", "Width: 100."), inner("INFO", "X: 80."), parsed}},
        ParseCase{"width101Refused", "<PrintImage><ImagePath>OVERLAY</ImagePath><Width>101</Width></PrintImage>", false,
                  {parsing, inner("INFO", "Width: 101."), inner("ERROR", "Placing rect is invalid."), parseFailed}},
        ParseCase{"yAbove100", "<PrintImage><Y>4294967295</Y><ImagePath>OVERLAY</ImagePath></PrintImage>", false,
                  {parsing, inner("INFO", "Y: 4294967295."), inner("ERROR", "Placing rect is invalid."), parseFailed}},
        ParseCase{"negativeY", "<PrintImage><ImagePath>OVERLAY</ImagePath><Y>-5</Y><X>1</X></PrintImage>", false,
                  {parsing, inner("ERROR", "Wrong y coord: `-5'."), parseFailed}},
        ParseCase{"wrongX", "<PrintImage><X>abc</X></PrintImage>", false,
                  {parsing, inner("ERROR", "Wrong x coord value: `abc'."), parseFailed}},
        ParseCase{"wrongHeight", "<PrintImage><Height/></PrintImage>", false,
                  {parsing, inner("ERROR", "Wrong height value: `'."), parseFailed}},
        ParseCase{"wrongWidth", "<PrintImage><Width>1.5</Width></PrintImage>", false,
                  {parsing, inner("ERROR", "Wrong width value: `1.5'."), parseFailed}},
        ParseCase{"aspectInCapitals", "<PrintImage><Aspect>KEEP</Aspect><Aspect>Ignore</Aspect><ImagePath>OVERLAY</ImagePath></PrintImage>",
                  true,
                  {parsing, inner("INFO", "Keeping images aspect ratio."), inner("INFO", "Ignoring images aspect ratio."),
                   parsed}},
        ParseCase{"aspectWithBlank", "<PrintImage><Aspect> keep</Aspect><ImagePath>OVERLAY</ImagePath></PrintImage>", true,
                  {parsing, inner("WARNING", "Unrecognized aspect ratio value: ` keep'. Images ratio will be kept."),
                   parsed}},
        ParseCase{"unknownChild", "<PrintImage><x>1</x><ImagePath>OVERLAY</ImagePath></PrintImage>", true,
                  {parsing, inner("WARNING", "Unrecognized tag: `x'."), parsed}}),
    CaseName());

// Each case gives the children of one placing, the line it logs per page, and the red rectangle
// that results.
struct StampCase {
    const char* name;
    QImage::Format pageFormat;
    const char* children;  // placing of the 40 by 20 red overlay on a 200 by 100 page
    // The text of the INFO line logged once for each page.
    const char* placing;
    QRect red;             // where the page turns red; empty: nowhere
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class PrintImageStampTest : public PrintImageTest, public ::testing::WithParamInterface<StampCase> {};

// The scaled overlay covers exactly its rectangle on the page, its top-left corner on the box's, and the part
// beyond the page's edge is left out; every page is rewritten.
TEST_P(PrintImageStampTest, CoversExactlyTheScaledOverlay)
{
    const StampCase& c = GetParam();
    QImage page(200, 100, c.pageFormat);
    // An 8-bit palette page holds only white and blue, and is filled with index 0, which is white.
    // A red stamp can appear only if the action converts the page or extends its colours.
    if (c.pageFormat == QImage::Format_Indexed8) {
        page.setColorTable({white, qRgb(0, 0, 255)});
        page.fill(0);
    } else {
        page.fill(white);
    }
    // BMP bytes under a PNG name: the rewritten file shows that the page was saved again.
    const QByteArray bmp = imageBytes(page, "BMP");
    // Two pages show that each page of the job is stamped and that the placing line is logged once
    // per page.
    for (const char* name : {"first.png", "second.png"})
        ASSERT_TRUE(writeFile(path(QString::fromUtf8(name)), bmp));
    // `overlayFile` is called after the pages are written, and the overlay is a separate file that
    // is not part of the job.
    auto action = configureWith(QString::fromUtf8(c.children), overlayFile());
    ASSERT_TRUE(action);
    jobOf({QStringLiteral("first.png"), QStringLiteral("second.png")});

    EXPECT_TRUE(action->perform(job));

    for (const char* name : {"first.png", "second.png"}) {
        // `\x89PNG` is the PNG signature. The page held BMP bytes before, so this shows it was
        // saved again in the format of its suffix.
        EXPECT_TRUE(readFile(path(QString::fromUtf8(name))).startsWith("\x89PNG")) << name;
        const QImage result = loadSpoolImage(dir.path(), path(QString::fromUtf8(name)));
        ASSERT_EQ(result.size(), QSize(200, 100));
        // Every pixel is checked, so a stamp that is one pixel too large, too small or shifted
        // fails.
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 200; ++x)
                ASSERT_EQ(result.pixel(x, y), c.red.contains(x, y) ? red : white) << name << " " << x << "," << y;
        }
    }
    // The same placing line appears twice at depth 1, between the open and close lines at depth 0.
    const QString placing = logLine("INFO", 1, QString::fromUtf8(c.placing));
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `PrintImage' action.")), placing,
                                           placing, logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

// For `keepInWideBox`, X is 5% of 200 = 10 and Y is 10% of 100 = 10, giving a 40 by 30 box. The
// 2:1 overlay fits its width, so 40 by 20. The tall 20 by 90 box gives 20 by 10, drawn at the
// box's top and not centred. 33% gives 66 and 33, truncated. At X 160 an 80 by 40 stamp keeps only
// 40 columns. A zero width gives a zero height, so nothing is drawn.
INSTANTIATE_TEST_SUITE_P(
    Pages, PrintImageStampTest,
    ::testing::Values(
        StampCase{"keepInWideBox", QImage::Format_RGB32, "<X>5</X><Y>10</Y><Width>20</Width><Height>30</Height>",
                  "Printing image on X: 10, Y: 10, W: 40, H: 20.", {10, 10, 40, 20}},
        StampCase{"keepInTallBoxNotCentred", QImage::Format_RGB32, "<X>5</X><Y>10</Y><Width>10</Width><Height>90</Height>",
                  "Printing image on X: 10, Y: 10, W: 20, H: 10.", {10, 10, 20, 10}},
        StampCase{"ignoreFillsTheBox", QImage::Format_RGB32,
                  "<X>5</X><Y>10</Y><Width>20</Width><Height>30</Height><Aspect>ignore</Aspect>",
                  "Printing image on X: 10, Y: 10, W: 40, H: 30.", {10, 10, 40, 30}},
        StampCase{"truncatedPercentages", QImage::Format_RGB32,
                  "<X>33</X><Y>33</Y><Width>33</Width><Height>33</Height><Aspect>IGNORE</Aspect>",
                  "Printing image on X: 66, Y: 33, W: 66, H: 33.", {66, 33, 66, 33}},
        StampCase{"beyondTheRightEdge", QImage::Format_RGB32, "<X>80</X><Y>0</Y><Width>40</Width><Height>100</Height>",
                  "Printing image on X: 160, Y: 0, W: 80, H: 40.", {160, 0, 40, 40}},
        StampCase{"beyondTheBottomEdge", QImage::Format_RGB32,
                  "<X>0</X><Y>90</Y><Width>100</Width><Height>100</Height><Aspect>ignore</Aspect>",
                  "Printing image on X: 0, Y: 90, W: 200, H: 100.", {0, 90, 200, 10}},
        StampCase{"zeroWidth", QImage::Format_RGB32, "<X>0</X><Y>0</Y><Width>0</Width><Height>100</Height>",
                  "Printing image on X: 0, Y: 0, W: 0, H: 0.", {}},
        StampCase{"missingPlacingDrawsNothing", QImage::Format_RGB32, "", "Printing image on X: 0, Y: 0, W: 0, H: 0.", {}},
        StampCase{"palettePage", QImage::Format_Indexed8, "<X>0</X><Y>0</Y><Width>100</Width><Height>100</Height>",
                  "Printing image on X: 0, Y: 0, W: 200, H: 100.", {0, 0, 200, 100}}),
    CaseName());

// A black picture on a 1-bit page leaves it black and white: the page is written back 1-bit, a Group 4 TIFF page
// compressed, at about its size.
TEST_F(PrintImageTest, BlackPictureKeepsAOneBitPageSmall)
{
    // A transparent ARGB overlay with scattered black dots; pixel (0,0) is black because row 0
    // starts its dots at column 0.
    QImage overlay(60, 20, QImage::Format_ARGB32);
    overlay.fill(Qt::transparent);
    for (int y = 0; y < 20; ++y)
        for (int x = (y % 3) * 10; x < 60; x += 7)
            overlay.setPixel(x, y, qRgb(0, 0, 0));
    const QString overlayPath = path(QStringLiteral("overlay.png"));
    ASSERT_TRUE(overlay.save(overlayPath));
    // On a 1240 by 1754 page, the box's corner is at 60% of 1240 = 744 and 5% of 1754 = 87 (8770 /
    // 100, truncated).
    auto action = configureWith(QStringLiteral("<X>60</X><Y>5</Y><Width>30</Width><Height>10</Height>"), overlayPath);
    ASSERT_TRUE(action);
    const QImage source = textPage(QSize(1240, 1754), 150);
    ASSERT_TRUE(writeTiff(path(QStringLiteral("page.tif")), {source}));
    ASSERT_TRUE(source.save(path(QStringLiteral("page.bmp"))));
    // Sizes before stamping are the baseline for the size checks at the end.
    const qint64 tiffBefore = QFileInfo(path(QStringLiteral("page.tif"))).size();
    const qint64 bmpBefore = QFileInfo(path(QStringLiteral("page.bmp"))).size();
    // One TIFF page and one BMP page: each has a 1-bit format, in two file formats.
    jobOf({QStringLiteral("page.tif"), QStringLiteral("page.bmp")});

    EXPECT_TRUE(action->perform(job));

    for (const char* name : {"page.tif", "page.bmp"}) {
        const QImage result = loadSpoolImage(dir.path(), path(QString::fromUtf8(name)));
        // Black dots on a black and white page add no colour, so both pages must come back 1-bit.
        EXPECT_EQ(result.format(), QImage::Format_Mono) << name;
        // The box's top-left pixel takes the overlay's black pixel (0,0).
        EXPECT_EQ(result.pixel(1240 * 60 / 100, 1754 * 5 / 100), qRgb(0, 0, 0)) << name;
    }
    // A page converted to a deeper format, or left uncompressed, would grow far beyond twice its
    // size.
    EXPECT_LE(QFileInfo(path(QStringLiteral("page.tif"))).size(), 2 * tiffBefore) << "from " << tiffBefore;
    EXPECT_LE(QFileInfo(path(QStringLiteral("page.bmp"))).size(), 2 * bmpBefore) << "from " << bmpBefore;
}

// Fully transparent overlay pixels leave the page alone; any other alpha replaces the page's pixel with the
// overlay's colour, unblended. The overlay is read once, when the configuration is read.
TEST_F(PrintImageTest, TransparencyDecidesAndColoursAreNotBlended)
{
    // Columns 0 and 1 have alpha 0. Columns 2 and 3 are red with alpha 1 in row 0 and alpha 128
    // below it.
    QImage overlay(4, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            overlay.setPixel(x, y, x < 2 ? qRgba(0, 0, 0, 0) : qRgba(255, 0, 0, y == 0 ? 1 : 128));
    }
    ASSERT_TRUE(overlay.save(path(QStringLiteral("overlay.png"))));
    QImage page(8, 8, QImage::Format_RGB32);
    page.fill(white);
    ASSERT_TRUE(page.save(path(QStringLiteral("p.png"))));
    // 50% of the 8 by 8 page is a 4 by 4 box, so the 4 by 4 overlay is drawn unscaled at (0,0).
    auto action = configureWith(QStringLiteral("<X>0</X><Y>0</Y><Width>50</Width><Height>50</Height>"),
                                path(QStringLiteral("overlay.png")));
    ASSERT_TRUE(action);
    // Deleting the overlay before `perform` shows the picture was loaded during configuration, not
    // while stamping.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("overlay.png"))));
    jobOf({QStringLiteral("p.png")});

    EXPECT_TRUE(action->perform(job));

    const QImage result = loadSpoolImage(dir.path(), path(QStringLiteral("p.png")));
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(result.pixel(x, y), x >= 2 && x < 4 && y < 4 ? red : white) << x << "," << y;
    }
}

struct FailureCase {
    const char* name;
    const char* failing;      // the second of three pages
    QByteArray failingBytes;  // its contents; empty: a white picture in PNG
    const char* errorLine;    // %1: the failing page's absolute path
    const char* reason;       // the line's detail
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PrintImageFailureTest : public PrintImageTest, public ::testing::WithParamInterface<FailureCase> {};

// The first page that cannot be opened or written fails the action: the page before it keeps its stamp, the
// failing page and the one after it keep their bytes.
TEST_P(PrintImageFailureTest, StopsAtTheFailingPage)
{
    const FailureCase& c = GetParam();
    QImage page(20, 10, QImage::Format_RGB32);
    page.fill(white);
    const QString failing = path(QString::fromUtf8(c.failing));
    ASSERT_TRUE(page.save(path(QStringLiteral("first.png"))));
    ASSERT_TRUE(page.save(path(QStringLiteral("third.png"))));
    // With no bytes given, PNG data is written under the case's name. For `second.pcx` the page
    // can be read but has no writer for its suffix.
    if (c.failingBytes.isEmpty())
        ASSERT_TRUE(page.save(failing, "PNG"));
    else
        ASSERT_TRUE(writeFile(failing, c.failingBytes));
    // The bytes before the run, to show that the failing page and the page after it are left
    // untouched.
    const QByteArray failingBefore = readFile(failing);
    const QByteArray thirdBefore = readFile(path(QStringLiteral("third.png")));
    // A 100% box covers the whole page, so pixel (0,0) of each stamped page turns red.
    auto action = configureWith(QStringLiteral("<X>0</X><Y>0</Y><Width>100</Width><Height>100</Height>"), overlayFile());
    ASSERT_TRUE(action);
    jobOf({QStringLiteral("first.png"), QString::fromUtf8(c.failing), QStringLiteral("third.png")});

    EXPECT_FALSE(action->perform(job));

    // The page before the failure has already been rewritten with its stamp.
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))).pixel(0, 0), red);
    EXPECT_EQ(readFile(failing), failingBefore);
    EXPECT_EQ(readFile(path(QStringLiteral("third.png"))), thirdBefore);
    const QStringList lines = log.newLines();
    // Only the last two lines are fixed: the page's error with its reason, then the action's
    // failure at depth 0.
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{logLine("ERROR", 1, QString::fromUtf8(c.errorLine).arg(QFileInfo(failing).absoluteFilePath()),
                                   QString::fromUtf8(c.reason)),
                           logLine("ERROR", 0, QStringLiteral("`PrintImage' action failed."))}));
}

// The three cases fail in different ways: `notAnImage` when opening, the `pcx` case when saving.
// The `gif` case reads (`smallGif`) but has no writer.
INSTANTIATE_TEST_SUITE_P(
    Pages, PrintImageFailureTest,
    ::testing::Values(FailureCase{"notAnImage", "second.png", "not an image", "Failed to open image: `%1'.",
                                  "Unsupported image format"},
                      FailureCase{"noWriterForSuffix", "second.pcx", {}, "Failed to save image: `%1'.",
                                  "no image writer exists for the suffix `pcx'"},
                      FailureCase{"readOnlyGif", "second.gif", smallGif(), "Failed to save image: `%1'.",
                                  "no image writer exists for the suffix `gif'"}),
    CaseName());

TEST_F(PrintImageTest, JobWithoutPagesOnlyOpensAndClosesTheBlock)
{
    // `jobOf` is not called, so `job` has no pages.
    auto action = configureWith(QString(), overlayFile());
    ASSERT_TRUE(action);
    // Marking skips the parse lines, so only the lines of `perform` are compared.
    log.mark();
    EXPECT_TRUE(action->perform(job));
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `PrintImage' action.")),
                                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

} // namespace
