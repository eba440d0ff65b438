/*
 * Tests the Trim action's parsing and its work on pages. Parse cases give one element and compare
 * the log. Page cases draw a one-colour page with one rectangle, save it as PNG, run the action on
 * a one-page job and compare the trimmed spool image pixel by pixel with the source shifted by the
 * left and top margins. The other tests check the full log of one page, automatic margins measured
 * page by page, skipped and failing pages, margins wider than the page and a job without pages.
 */
#include "actions/pagesave.h"
#include "actions/trim.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "spool/job.h"

#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

#include <memory>

namespace {

using TrimTest = ActionTest<Trim>;

using TrimParseTest = ActionParseTest<Trim>;

TEST_P(TrimParseTest, LogsAndDecides)
{
    parseAndCompare();
}

// Log lines of the parse block at level 0. parseFailed closes it only after the action's own check
// refuses a value; a wrong side value ends with its error line alone.
const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `Trim' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `Trim' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `Trim' action failed."));

// A side takes an integer, with an optional plus sign, or the exact lowercase word auto, with
// spaces around it allowed. Tags are case-sensitive, so `top' is warned about and skipped. A
// repeated side passes in both orders of -3 and auto. After a wrong value no warning for <Foo/>
// follows, and the message quotes the text untrimmed. In negativeMarginRefused the error names
// Bottom's -2, though Right's -3 comes first in the element.
INSTANTIATE_TEST_SUITE_P(
    Elements, TrimParseTest,
    ::testing::Values(
        ParseCase{"empty", "<Trim name='t'/>", true, {parsing, parsed}},
        ParseCase{"allSides", "<Trim><Top>1</Top><Bottom>auto</Bottom><Left> auto </Left><Right>+4</Right></Trim>",
                  true, {parsing, parsed}},
        ParseCase{"capitalAutoIsNoKeyword", "<Trim><Top>1</Top><Left>Auto</Left><Foo/></Trim>", false,
                  {parsing, logLine("ERROR", 0, QStringLiteral("Wrong Left value: `Auto'."))}},
        ParseCase{"textShownUntrimmed", "<Trim><Bottom> 5px </Bottom></Trim>", false,
                  {parsing, logLine("ERROR", 0, QStringLiteral("Wrong Bottom value: ` 5px '."))}},
        ParseCase{"wrongTop", "<Trim><Top>1.5</Top></Trim>", false,
                  {parsing, logLine("ERROR", 0, QStringLiteral("Wrong Top value: `1.5'."))}},
        ParseCase{"wrongRight", "<Trim><Right></Right></Trim>", false,
                  {parsing, logLine("ERROR", 0, QStringLiteral("Wrong Right value: `'."))}},
        ParseCase{"negativeMarginRefused", "<Trim><Top>0</Top><Right>-3</Right><Bottom>-2</Bottom></Trim>", false,
                  {parsing, logLine("ERROR", 1, QStringLiteral("Invalid value:-2")), parseFailed}},
        ParseCase{"negativeBeforeAutoIsMeasured", "<Trim><Left>-3</Left><Left>auto</Left></Trim>", true,
                  {parsing, parsed}},
        ParseCase{"autoStaysAuto", "<Trim><Left>auto</Left><Left>-3</Left></Trim>", true, {parsing, parsed}},
        ParseCase{"unknownChild", "<Trim><top>1</top><Top>2</Top></Trim>", true,
                  {parsing, logLine("WARNING", 1, QStringLiteral("Unrecognized tag: `top'.")), parsed}}),
    CaseName());

// A page of a background colour with one rectangle of another colour on it.
struct TrimCase {
    const char* name;
    QImage::Format format;
    QSize size;
    QRgb background;
    // QRect(x, y, width, height); an empty rectangle draws nothing, as in oneColour.
    QRect mark;
    QRgb markColour;
    const char* children;
    const char* trimming;   // the margins line
    // When set, sourceOfTopLeft is the left and top margins, and the size is the page minus all
    // four margins.
    QSize trimmedSize;      // empty: the page is not rewritten
    QPoint sourceOfTopLeft; // the source pixel that becomes the trimmed page's top-left
    quint16 markGrey16 = 0; // when given: the mark's level on a 16-bit grey page, in place of markColour
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimPageTest : public TrimTest, public ::testing::WithParamInterface<TrimCase> {};

// Fills the page, then paints every pixel inside the mark. QRect's right() and bottom() are
// inclusive (left + width - 1), hence <=.
QImage markedPage(const TrimCase& c)
{
    QImage page(c.size, c.format);
    page.fill(c.background);
    for (int y = c.mark.top(); y <= c.mark.bottom(); ++y) {
        for (int x = c.mark.left(); x <= c.mark.right(); ++x) {
            // A QRgb holds 8 bits per channel, so a 16-bit level such as 65500 can only be written
            // straight into the Grayscale16 scan line, two bytes per pixel.
            if (c.markGrey16 != 0)
                reinterpret_cast<quint16*>(page.scanLine(y))[x] = c.markGrey16;
            else
                page.setPixel(x, y, c.markColour);
        }
    }
    return page;
}

// The page's bytes are kept so that an untouched page can be checked byte for byte. Trimmed pixels
// are compared at 16 bits per channel (rgba64), so the 65500 line is told from the 65535 page.
TEST_P(TrimPageTest, CutsTheMargins)
{
    const TrimCase& c = GetParam();
    const QString page = path(QStringLiteral("p.png"));
    const QImage source = markedPage(c);
    ASSERT_TRUE(source.save(page));
    const QByteArray before = readFile(page);
    auto trim = configure(QStringLiteral("<Trim>%1</Trim>").arg(QString::fromUtf8(c.children)));
    ASSERT_TRUE(trim);
    jobOf({QStringLiteral("p.png")});

    EXPECT_TRUE(trim->perform(job));

    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(logLine("INFO", 2, QString::fromUtf8(c.trimming)))) << lines.join('\n').toStdString();
    // An empty trimmedSize marks the cases where every margin is 0: the file must keep its exact
    // bytes, and the page is reported as already trimmed.
    if (c.trimmedSize.isEmpty()) {
        EXPECT_EQ(readFile(page), before);
        EXPECT_TRUE(lines.contains(logLine("SUCCESS", 1, QStringLiteral("The image seems to be trimmed."))));
        return;
    }
    const QImage result = loadSpoolImage(dir.path(), page);
    ASSERT_EQ(result.size(), c.trimmedSize);
    // Result pixel (x, y) must equal source pixel sourceOfTopLeft + (x, y); in fixed, result (0,0)
    // is source (3,1).
    for (int y = 0; y < result.height(); ++y) {
        for (int x = 0; x < result.width(); ++x)
            ASSERT_EQ(quint64(result.pixelColor(x, y).rgba64()),
                      quint64(source.pixelColor(c.sourceOfTopLeft + QPoint(x, y)).rgba64()))
                << x << "," << y;
    }
    EXPECT_TRUE(lines.contains(logLine("INFO", 2, QStringLiteral("Old size: %1x%2.").arg(c.size.width()).arg(c.size.height()))));
    EXPECT_TRUE(lines.contains(logLine(
        "INFO", 2, QStringLiteral("New size: %1x%2.").arg(c.trimmedSize.width()).arg(c.trimmedSize.height()))));
}

// For the cases below: markInTopLeftCorner gets 0 on all four automatic sides, though 18 columns
// and 8 rows lie beyond its mark. oneColour, with no mark, also gets 0 rather than the whole page.
// otherAlphaDiffers shows that alpha alone makes an opaque white mark differ from a transparent
// white page.
const QRgb white = qRgb(255, 255, 255);
const QRgb black = qRgb(0, 0, 0);

// fixed: 20-3-4 = 13 wide, 10-1-2 = 7 high. allAuto's mark covers x 5..9 and y 3..6, giving left
// 5, right 20-10 = 10, top 3, bottom 10-7 = 3, and 5x4. markInFixedTopStopsLeft has its only mark
// in row 0, which the fixed top of 2 removes, yet the automatic left still stops at that mark's
// column 4. So the automatic left is measured over rows the fixed top cuts away.
INSTANTIATE_TEST_SUITE_P(
    Pages, TrimPageTest,
    ::testing::Values(
        TrimCase{"fixed", QImage::Format_RGB32, {20, 10}, white, {5, 3, 4, 2}, black,
                 "<Top>1</Top><Bottom>2</Bottom><Left>3</Left><Right>4</Right>", "Trimming. l: 3, r: 4, u: 1, d: 2.",
                 {13, 7}, {3, 1}},
        TrimCase{"onlyRight", QImage::Format_RGB32, {20, 10}, white, {0, 0, 2, 2}, black, "<Right>10</Right>",
                 "Trimming. l: 0, r: 10, u: 0, d: 0.", {10, 10}, {0, 0}},
        TrimCase{"allAuto", QImage::Format_RGB32, {20, 10}, white, {5, 3, 5, 4}, black,
                 "<Top>auto</Top><Bottom>auto</Bottom><Left>auto</Left><Right>auto</Right>",
                 "Trimming. l: 5, r: 10, u: 3, d: 3.", {5, 4}, {5, 3}},
        TrimCase{"autoOnGrey", QImage::Format_Grayscale8, {12, 12}, qRgb(200, 200, 200), {2, 4, 3, 1},
                 qRgb(10, 10, 10), "<Top>auto</Top><Left>auto</Left>", "Trimming. l: 2, r: 0, u: 4, d: 0.", {10, 8},
                 {2, 4}},
        TrimCase{"autoAndFixedMixed", QImage::Format_RGB32, {20, 10}, white, {6, 4, 2, 2}, black,
                 "<Top>1</Top><Left>auto</Left><Right>auto</Right><Bottom>auto</Bottom>",
                 "Trimming. l: 6, r: 12, u: 1, d: 4.", {2, 5}, {6, 1}},
        TrimCase{"markInFixedTopStopsLeft", QImage::Format_RGB32, {20, 10}, white, {4, 0, 1, 1}, black,
                 "<Top>2</Top><Left>auto</Left>", "Trimming. l: 4, r: 0, u: 2, d: 0.", {16, 8}, {4, 2}},
        TrimCase{"markInTopLeftCorner", QImage::Format_RGB32, {20, 10}, white, {0, 0, 2, 2}, black,
                 "<Top>auto</Top><Bottom>auto</Bottom><Left>auto</Left><Right>auto</Right>",
                 "Trimming. l: 0, r: 0, u: 0, d: 0.", {}, {}},
        TrimCase{"oneColour", QImage::Format_RGB32, {20, 10}, white, {}, black,
                 "<Top>auto</Top><Bottom>auto</Bottom><Left>auto</Left><Right>auto</Right>",
                 "Trimming. l: 0, r: 0, u: 0, d: 0.", {}, {}},
        TrimCase{"otherAlphaDiffers", QImage::Format_ARGB32, {8, 8}, qRgba(255, 255, 255, 0), {3, 2, 1, 1},
                 qRgba(255, 255, 255, 255), "<Top>auto</Top><Left>auto</Left>", "Trimming. l: 3, r: 0, u: 2, d: 0.",
                 {5, 6}, {3, 2}},
        // A line of 65500 on a page of 65535: the same at 8 bits, a line at the page's own 16.
        TrimCase{"faintLineOn16BitGrey", QImage::Format_Grayscale16, {12, 20}, white, {0, 8, 12, 1}, white,
                 "<Top>auto</Top><Bottom>auto</Bottom>", "Trimming. l: 0, r: 0, u: 8, d: 11.", {12, 1}, {0, 8}, 65500},
        TrimCase{"noMarginsConfigured", QImage::Format_RGB32, {4, 4}, white, {1, 1, 1, 1}, black, "",
                 "Trimming. l: 0, r: 0, u: 0, d: 0.", {}, {}}),
    CaseName());

// The whole log of one page with automatic sides: one measuring block per automatic side, in the order top,
// bottom, left, right.
TEST_F(TrimTest, LogsEveryStepOfAPage)
{
    // A black pixel at (2,1) on 6x4 gives automatic top 1 and right 6-3 = 3; bottom and left stay
    // 0, leaving 3x3. The two measuring blocks name no side, so they read the same.
    QImage page(6, 4, QImage::Format_RGB32);
    page.fill(white);
    page.setPixel(2, 1, black);
    ASSERT_TRUE(page.save(path(QStringLiteral("p.png"))));
    auto trim = configure(QStringLiteral("<Trim><Right>auto</Right><Top>auto</Top></Trim>"));
    ASSERT_TRUE(trim);
    jobOf({QStringLiteral("p.png")});

    EXPECT_TRUE(trim->perform(job));

    const QString file = path(QStringLiteral("p.png"));
    // The whole log is compared, so no extra line may appear.
    EXPECT_EQ(log.newLines(),
              (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Trim' action.")),
                           logLine("INFO", 1, QStringLiteral("Performing `Trim' action on: ") + file),
                           logLine("INFO", 2, QStringLiteral("Finding auto size.")),
                           logLine("SUCCESS", 2, QStringLiteral("Finding auto size finished.")),
                           logLine("INFO", 2, QStringLiteral("Finding auto size.")),
                           logLine("SUCCESS", 2, QStringLiteral("Finding auto size finished.")),
                           logLine("INFO", 2, QStringLiteral("Trimming. l: 0, r: 3, u: 1, d: 0.")),
                           logLine("INFO", 2, QStringLiteral("Old size: 6x4.")),
                           logLine("INFO", 2, QStringLiteral("New size: 3x3.")),
                           logLine("SUCCESS", 1, QStringLiteral("Performing finished.")),
                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
    EXPECT_EQ(loadSpoolImage(dir.path(), file).size(), QSize(3, 3));
}

// Automatic margins are measured page by page: a wide border on the first page does not reach the second.
TEST_F(TrimTest, EveryPageGetsItsOwnAutomaticMargins)
{
    // first's pixel at (6,6) gives left and top 6 and 4x4. second's at (1,1) gives 1 and 9x9,
    // which a border carried over from first would cut away.
    QImage first(10, 10, QImage::Format_RGB32);
    first.fill(white);
    first.setPixel(6, 6, black);
    QImage second(10, 10, QImage::Format_RGB32);
    second.fill(white);
    second.setPixel(1, 1, black);
    ASSERT_TRUE(first.save(path(QStringLiteral("first.png"))));
    ASSERT_TRUE(second.save(path(QStringLiteral("second.png"))));
    auto trim = configure(QStringLiteral("<Trim><Top>auto</Top><Left>auto</Left></Trim>"));
    ASSERT_TRUE(trim);
    jobOf({QStringLiteral("first.png"), QStringLiteral("second.png")});

    EXPECT_TRUE(trim->perform(job));

    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))).size(), QSize(4, 4));
    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("second.png"))).size(), QSize(9, 9));
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(logLine("INFO", 2, QStringLiteral("Trimming. l: 6, r: 0, u: 6, d: 0."))));
    EXPECT_TRUE(lines.contains(logLine("INFO", 2, QStringLiteral("Trimming. l: 1, r: 0, u: 1, d: 0."))));
}

// Pages that cannot be opened or would vanish are warned about, keep their bytes and are skipped; a page that
// was trimmed but cannot be written fails the action, so that the job does not go on with an untrimmed page.
// The pages after it stay as they were.
TEST_F(TrimTest, UnreadablePagesAreSkippedAndUnsavedPageFailsTheAction)
{
    const QImage page = patternImage(QImage::Format_RGB32, QSize(6, 5));
    for (const char* name : {"first.png", "gone.png", "last.png"})
        ASSERT_TRUE(page.save(path(QString::fromUtf8(name))));
    // A PNG name with text content fails to load as "Unsupported image format".
    ASSERT_TRUE(writeFile(path(QStringLiteral("text.png")), "not an image"));
    // PNG bytes under a .pcx name are read and trimmed, but writing them back fails with
    // pcxReason, and that fails the whole action.
    ASSERT_TRUE(page.save(path(QStringLiteral("page.pcx")), "PNG"));
    // small.gif is 1x1, so margins of 1 leave 0x0. It is refused as too small and skipped without
    // failing the action.
    ASSERT_TRUE(writeFile(path(QStringLiteral("small.gif")), smallGif()));
    const QByteArray tif = readFile(path(QStringLiteral("page.pcx")));
    const QByteArray gif = readFile(path(QStringLiteral("small.gif")));
    const QByteArray last = readFile(path(QStringLiteral("last.png")));
    jobOf({QStringLiteral("first.png"), QStringLiteral("gone.png"), QStringLiteral("text.png"),
           QStringLiteral("small.gif"), QStringLiteral("page.pcx"), QStringLiteral("last.png")});
    // Removed after the job is built, so the job still lists gone.png but opening it fails with
    // goneReason.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("gone.png"))));
    auto trim = configure(QStringLiteral("<Trim><Left>1</Left><Top>1</Top></Trim>"));
    ASSERT_TRUE(trim);
    // newLines then returns only what perform logs.
    log.mark();

    // False because of page.pcx; last.png comes after it and keeps its bytes.
    EXPECT_FALSE(trim->perform(job));

    EXPECT_EQ(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))).size(), QSize(5, 4));
    EXPECT_EQ(readFile(path(QStringLiteral("text.png"))), QByteArray("not an image"));
    EXPECT_EQ(readFile(path(QStringLiteral("small.gif"))), gif);
    EXPECT_EQ(readFile(path(QStringLiteral("page.pcx"))), tif);
    EXPECT_EQ(readFile(path(QStringLiteral("last.png"))), last);
    const QStringList lines = log.newLines();
    // Builds the expected block of one page that failed: its start line, the given level-2 lines,
    // a level-1 error ("Can't open" when end is empty) with the reason, and the closing warning.
    const auto failure = [this](const char* name, const QStringList& inner, const QString& end, const QString& reason) {
        const QString file = path(QString::fromUtf8(name));
        QStringList run{logLine("INFO", 1, QStringLiteral("Performing `Trim' action on: ") + file)};
        for (const QString& line : inner)
            run.append(logLine("INFO", 2, line));
        run.append(logLine("ERROR", 1, end.isEmpty() ? QStringLiteral("Can't open: ") + file : end, reason));
        run.append(logLine("WARNING", 1, QStringLiteral("Error performing `Trim' action on: ") + file));
        return run;
    };
    const QStringList trimming{QStringLiteral("Trimming. l: 1, r: 0, u: 1, d: 0."), QStringLiteral("Old size: 6x5."),
                               QStringLiteral("New size: 5x4.")};
    const QStringList expected = failure("gone.png", {}, {}, goneReason)
                                 + failure("text.png", {}, {}, QStringLiteral("Unsupported image format"))
                                 + failure("small.gif",
                                           {QStringLiteral("Trimming. l: 1, r: 0, u: 1, d: 0."),
                                            QStringLiteral("Old size: 1x1."), QStringLiteral("New size: 0x0.")},
                                           QStringLiteral("The size would be too small. This is probably not what we want."), {})
                                 + failure("page.pcx", trimming, QStringLiteral("Couldn't rewrite image."), pcxReason)
                                 + QStringList{logLine("ERROR", 0, QStringLiteral("Performing `Trim' action failed."))};
    // Only the tail is compared, since first.png's successful block comes before it; the size
    // check guards the subtraction.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected) << lines.join('\n').toStdString();
}

// Margins that add up to the page's width leave nothing: the page stays as it is.
TEST_F(TrimTest, MarginsAsWideAsThePageKeepIt)
{
    ASSERT_TRUE(patternImage(QImage::Format_RGB32, QSize(6, 5)).save(path(QStringLiteral("p.png"))));
    const QByteArray before = readFile(path(QStringLiteral("p.png")));
    jobOf({QStringLiteral("p.png")});
    // 6 - 2 x 2147483647 = -4294967288 is logged in full, so the sum does not wrap at 32 bits. The
    // negative width leaves the file's bytes alone, and the action still succeeds.
    auto trim = configure(QStringLiteral("<Trim><Left>2147483647</Left><Right>2147483647</Right></Trim>"));
    ASSERT_TRUE(trim);
    log.mark();
    EXPECT_TRUE(trim->perform(job));
    EXPECT_EQ(readFile(path(QStringLiteral("p.png"))), before);
    EXPECT_TRUE(log.newLines().contains(logLine("INFO", 2, QStringLiteral("New size: -4294967288x5."))));
}

// With no pages there is neither a page block nor any measuring, though Top is automatic.
TEST_F(TrimTest, JobWithoutPagesOnlyOpensAndClosesTheBlock)
{
    auto trim = configure(QStringLiteral("<Trim><Top>auto</Top></Trim>"));
    ASSERT_TRUE(trim);
    log.mark();
    EXPECT_TRUE(trim->perform(job));
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `Trim' action.")),
                                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

} // namespace
