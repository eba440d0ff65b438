#include "actions/pagesave.h"
#include "actions/printtext.h"
#include "actiontest.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"

#include <QFile>
#include <QFontDatabase>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>

namespace {

using PrintTextTest = ActionTest<PrintText>;

using PrintTextParseTest = ActionParseTest<PrintText>;

TEST_P(PrintTextParseTest, LogsAndDecides)
{
    parseAndCompare();
}

const QString parsing = logLine("INFO", 0, QStringLiteral("Parsing `PrintText' action."));
const QString parsed = logLine("SUCCESS", 0, QStringLiteral("Parsing `PrintText' action finished."));
const QString parseFailed = logLine("ERROR", 0, QStringLiteral("Parsing `PrintText' failed."));

QString inner(const char* level, const char* message) { return logLine(level, 1, QString::fromUtf8(message)); }

INSTANTIATE_TEST_SUITE_P(
    Elements, PrintTextParseTest,
    ::testing::Values(
        ParseCase{"complete", "<PrintText><Text> Ward 3 </Text><X>10</X><Y>2</Y><Width>80</Width><Height>5</Height></PrintText>",
                  true,
                  {parsing, inner("INFO", "Text: ` Ward 3 '."), inner("INFO", "Start X coord: `10'."),
                   inner("INFO", "Start Y coord: `2'."), inner("INFO", "Width: `80'."), inner("INFO", "Height: `5'."),
                   parsed}},
        ParseCase{"noChildren", "<PrintText name='p'>text</PrintText>", false,
                  {parsing, inner("ERROR", "Empty `PrintText' element."), parseFailed}},
        ParseCase{"notAnInteger", "<PrintText><Text>a</Text><X>1</X><Y>1.5</Y><Width>5</Width></PrintText>", false,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `1'."),
                   inner("INFO", "Start Y coord: `1.5'."), inner("ERROR", "`1.5' isnt't a valid integer value."),
                   logLine("ERROR", 0, QStringLiteral("Parsing action failed."))}},
        ParseCase{"emptyHeight", "<PrintText><Height/></PrintText>", false,
                  {parsing, inner("INFO", "Height: `'."), inner("ERROR", "`' isnt't a valid integer value."),
                   logLine("ERROR", 0, QStringLiteral("Parsing action failed."))}},
        ParseCase{"minusOneIsUnset", "<PrintText><Text>a</Text><X>-1</X><Y>1</Y><Width>5</Width><Height>5</Height></PrintText>",
                  false,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `-1'."),
                   inner("INFO", "Start Y coord: `1'."), inner("INFO", "Width: `5'."), inner("INFO", "Height: `5'."),
                   inner("ERROR", "Unset X coordinate."), parseFailed}},
        ParseCase{"firstMissingOnlyYBeforeHeight", "<PrintText><Text>a</Text><X>1</X></PrintText>", false,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `1'."),
                   inner("ERROR", "Unset Y coordinate."), parseFailed}},
        ParseCase{"heightBeforeWidth", "<PrintText><Text>a</Text><X>1</X><Y>1</Y></PrintText>", false,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `1'."),
                   inner("INFO", "Start Y coord: `1'."), inner("ERROR", "Unset Height."), parseFailed}},
        ParseCase{"widthLast", "<PrintText><Text>a</Text><X>1</X><Y>1</Y><Height>1</Height></PrintText>", false,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `1'."),
                   inner("INFO", "Start Y coord: `1'."), inner("INFO", "Height: `1'."), inner("ERROR", "Unset Width."),
                   parseFailed}},
        ParseCase{"noTextOnlyWarned", "<PrintText><X>-5</X><Y>200</Y><Width>0</Width><Height>+3</Height><Font/></PrintText>",
                  true,
                  {parsing, inner("INFO", "Start X coord: `-5'."), inner("INFO", "Start Y coord: `200'."),
                   inner("INFO", "Width: `0'."), inner("INFO", "Height: `+3'."),
                   inner("WARNING", "Unsupported tag found: `Font'."), inner("WARNING", "Unset text value."), parsed}},
        ParseCase{"laterValueWins", "<PrintText><Text>a</Text><X>-1</X><X>0</X><Y>0</Y><Width>1</Width><Height>1</Height></PrintText>",
                  true,
                  {parsing, inner("INFO", "Text: `a'."), inner("INFO", "Start X coord: `-1'."),
                   inner("INFO", "Start X coord: `0'."), inner("INFO", "Start Y coord: `0'."), inner("INFO", "Width: `1'."),
                   inner("INFO", "Height: `1'."), parsed}}),
    CaseName());

const QRgb white = qRgb(255, 255, 255);

// A white page at the given vertical resolution.
QImage whitePage(QSize size, int dotsPerMeterY = 3937, QImage::Format format = QImage::Format_RGB32)
{
    QImage page(size, format);
    if (format == QImage::Format_Indexed8) {
        page.setColorTable({white, qRgb(0, 0, 0)});
        page.fill(0);
    } else {
        page.fill(white);
    }
    page.setDotsPerMeterY(dotsPerMeterY);
    return page;
}

struct StampCase {
    const char* name;
    QImage::Format format;
    const char* fileName;
    QSize size;
    const char* text;
    QRect percent;      // X, Y, Width, Height as configured
    const char* placing;  // the rectangle's line
    QRect visible;      // the part of the rectangle on the page; empty: no ink at all
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class PrintTextStampTest : public PrintTextTest, public ::testing::WithParamInterface<StampCase> {};

// The page is rewritten in the format of its suffix, and all ink lies in the part of the rectangle that is on
// the page; the text is blue on colour pages, dark on grey ones.
TEST_P(PrintTextStampTest, InkStaysInsideTheRectangle)
{
    const StampCase& c = GetParam();
    const QString page = path(QString::fromUtf8(c.fileName));
    // BMP bytes under the page's own name: the rewritten file shows that the page was saved again.
    ASSERT_TRUE(writeFile(page, imageBytes(whitePage(c.size, 3937, c.format), "BMP")));
    auto action = configure(QStringLiteral("<PrintText><Text>%1</Text><X>%2</X><Y>%3</Y><Width>%4</Width>"
                                           "<Height>%5</Height></PrintText>")
                                .arg(QString::fromUtf8(c.text))
                                .arg(c.percent.x())
                                .arg(c.percent.y())
                                .arg(c.percent.width())
                                .arg(c.percent.height()));
    ASSERT_TRUE(action);
    jobOf({QString::fromUtf8(c.fileName)});

    EXPECT_TRUE(action->perform(job));

    EXPECT_TRUE(readFile(page).startsWith("\x89PNG"));
    const QImage result = loadSpoolImage(dir.path(), page);
    ASSERT_EQ(result.size(), c.size);
    const QRect ink = inkBounds(result, white);
    if (c.visible.isEmpty()) {
        EXPECT_TRUE(ink.isEmpty()) << ink.x() << "," << ink.y() << " " << ink.width() << "x" << ink.height();
    } else {
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_TRUE(c.visible.contains(ink)) << ink.x() << "," << ink.y() << " " << ink.width() << "x" << ink.height();
        for (int y = ink.top(); y <= ink.bottom(); ++y) {
            for (int x = ink.left(); x <= ink.right(); ++x) {
                const QRgb p = result.pixel(x, y);
                if (result.isGrayscale())
                    ASSERT_EQ(qRed(p), qBlue(p)) << x << "," << y;
                else
                    ASSERT_TRUE(p == white || (qBlue(p) > qRed(p) && qRed(p) == qGreen(p))) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(log.newLines(),
              (QStringList{logLine("INFO", 0, QStringLiteral("Performing `PrintText' action.")),
                           logLine("INFO", 1, QStringLiteral("Printing on: ") + page),
                           logLine("INFO", 2, QString::fromUtf8(c.placing)),
                           logLine("SUCCESS", 1, QStringLiteral("Performing finished.")),
                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PrintTextStampTest,
    ::testing::Values(
        StampCase{"inside", QImage::Format_RGB32, "p.png", {200, 1000}, "WWWWWWWW", {10, 2, 80, 5},
                  "X : `20'. Y : `20'. Width : `160'. Height: `50'.", {20, 20, 160, 50}},
        StampCase{"clippedAtNarrowRectangle", QImage::Format_RGB32, "p.png", {200, 1000}, "WWWWWWWWWWWWWWWWWWWW",
                  {40, 10, 20, 1}, "X : `80'. Y : `100'. Width : `40'. Height: `10'.", {80, 100, 40, 10}},
        StampCase{"partlyLeftOfThePage", QImage::Format_RGB32, "p.png", {200, 1000}, "WWWWWWWWWWWW",
                  {-50, 0, 100, 10}, "X : `-100'. Y : `0'. Width : `200'. Height: `100'.", {0, 0, 100, 100}},
        StampCase{"whollyOffThePage", QImage::Format_RGB32, "p.png", {200, 1000}, "WWW", {101, 0, 50, 10},
                  "X : `202'. Y : `0'. Width : `100'. Height: `100'.", {}},
        StampCase{"zeroWidth", QImage::Format_RGB32, "p.png", {200, 1000}, "WWW", {10, 0, 0, 10},
                  "X : `20'. Y : `0'. Width : `0'. Height: `100'.", {}},
        // A negative width is taken as configured: the text lands in the rectangle it spans to the left.
        StampCase{"negativeWidth", QImage::Format_RGB32, "p.png", {200, 1000}, "WWW", {90, 0, -80, 10},
                  "X : `180'. Y : `0'. Width : `-160'. Height: `100'.", {20, 0, 161, 100}},
        StampCase{"heightUnderOnePixel", QImage::Format_RGB32, "p.png", {200, 40}, "WWW", {0, 0, 100, 2},
                  "X : `0'. Y : `0'. Width : `200'. Height: `0'.", {}},
        StampCase{"truncatedTowardZero", QImage::Format_RGB32, "p.png", {199, 999}, "WW", {-2, 3, 50, 7},
                  "X : `-3'. Y : `29'. Width : `99'. Height: `69'.", {0, 29, 96, 69}},
        StampCase{"palettePage", QImage::Format_Indexed8, "p.png", {200, 1000}, "WWW", {0, 0, 100, 5},
                  "X : `0'. Y : `0'. Width : `200'. Height: `50'.", {0, 0, 200, 50}},
        StampCase{"greyPage", QImage::Format_Grayscale8, "p.png", {200, 1000}, "WWW", {0, 50, 100, 5},
                  "X : `0'. Y : `500'. Width : `200'. Height: `50'.", {0, 500, 200, 50}}),
    CaseName());

// The rows that hold ink, as runs of consecutive rows.
QList<QPair<int, int>> inkRows(const QImage& image)
{
    QList<QPair<int, int>> runs;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width() && !ink; ++x)
            ink = image.pixel(x, y) != white;
        if (!ink)
            continue;
        if (!runs.isEmpty() && runs.last().second == y - 1)
            runs.last().second = y;
        else
            runs.append({y, y});
    }
    return runs;
}

class PrintTextLayoutTest : public PrintTextTest {
protected:
    // Stamps the text across the top of a white page of the size and resolution and gives the page.
    QImage stamped(const char* text, QSize size, int dotsPerMeterY)
    {
        const QString page = path(QStringLiteral("page%1x%2at%3.png").arg(size.width()).arg(size.height()).arg(dotsPerMeterY));
        if (!whitePage(size, dotsPerMeterY).save(page))
            return QImage();
        auto action = configure(QStringLiteral("<PrintText><Text>%1</Text><X>0</X><Y>0</Y><Width>100</Width>"
                                               "<Height>100</Height></PrintText>")
                                    .arg(QString::fromUtf8(text)));
        Job pageJob;
        if (!action || !makeJob(dir.path(), {page}, pageJob)
            || action->printOn(pageJob, pageJob.imageFiles().value(0)) != PageEdit::Done)
            return QImage();
        return loadSpoolImage(dir.path(), page);
    }
};

// The letters are 2% of the page's height high, whatever the page's resolution: twice the page, twice the
// letters; a page of twice the resolution, the same letters.
TEST_F(PrintTextLayoutTest, TextIsSizedByThePageHeight)
{
    const QRect base = inkBounds(stamped("H", {400, 1000}, 3937), white);
    const QRect tall = inkBounds(stamped("H", {400, 2000}, 3937), white);
    const QRect fine = inkBounds(stamped("H", {400, 1000}, 7874), white);
    ASSERT_FALSE(base.isEmpty());
    // The font's em is 2% of 1000 pixels; a capital letter takes most of it.
    EXPECT_GE(base.height(), 10);
    EXPECT_LE(base.height(), 20);
    EXPECT_NEAR(tall.height(), 2 * base.height(), 3);
    EXPECT_NEAR(fine.height(), base.height(), 1);
}

// A header that claims less than a dot per millimetre (1 dot per metre, say) or more than a thousand (2 billion
// dots per metre, say) is no resolution a page has: the text is sized as on a page of 96 dpi, and the page
// keeps the resolution it came with.
TEST_F(PrintTextLayoutTest, ImpossibleResolutionIsTakenAsNinetySixDpi)
{
    const QRect base = inkBounds(stamped("H", {400, 1000}, 3780), white);
    ASSERT_FALSE(base.isEmpty());
    for (const int dotsPerMeter : {1, 999, 1000001, 2000000000}) {
        const QImage page = stamped("H", {400, 1000}, dotsPerMeter);
        ASSERT_FALSE(page.isNull());
        EXPECT_EQ(page.dotsPerMeterY(), dotsPerMeter);
        EXPECT_EQ(inkBounds(page, white), base) << dotsPerMeter;
    }
}

// Text in a script that the Latin font lacks is drawn with the glyphs of a font that has it: two different
// ideographs give two different pictures, where missing glyphs would each be the same empty box.
TEST_F(PrintTextLayoutTest, ChineseTextIsDrawnAsGlyphs)
{
    if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        GTEST_SKIP() << "no font with Chinese glyphs is installed (scripts/install-deps.sh installs one)";
    const QImage first = stamped("\u6f22", {400, 1000}, 3937);
    const QImage second = stamped("\u5b57", {400, 1000}, 3938);
    const QRect firstInk = inkBounds(first, white);
    const QRect secondInk = inkBounds(second, white);
    ASSERT_FALSE(firstInk.isEmpty());
    ASSERT_FALSE(secondInk.isEmpty());
    EXPECT_NE(first.copy(firstInk), second.copy(secondInk));
}

// Each line of the text is centred in the rectangle, the first at its top.
TEST_F(PrintTextLayoutTest, LinesAreCentredFromTheTop)
{
    const QImage page = stamped("WW\nWWWWWW", {400, 1000}, 3937);
    const QList<QPair<int, int>> rows = inkRows(page);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_LE(rows[0].first, 8);
    const QRect first = inkBounds(page.copy(0, rows[0].first, 400, rows[0].second - rows[0].first + 1), white);
    const QRect second = inkBounds(page.copy(0, rows[1].first, 400, rows[1].second - rows[1].first + 1), white);
    EXPECT_NEAR(first.center().x(), 200, 2);
    EXPECT_NEAR(second.center().x(), 200, 2);
    EXPECT_NEAR(second.width(), 3 * first.width(), 6);
}

// Blue text on a 1-bit page makes a page of three colours: it is written back as a small palette page, not in
// 32-bit colour, and a compressed TIFF page stays compressed.
TEST_F(PrintTextTest, ColouredTextMakesAOneBitPageASmallPalettePage)
{
    auto action = configure(QStringLiteral("<PrintText><Text>Reviewed</Text><X>10</X><Y>2</Y><Width>80</Width>"
                                           "<Height>5</Height></PrintText>"));
    ASSERT_TRUE(action);
    const QImage source = textPage(QSize(1240, 1754), 150);
    ASSERT_TRUE(writeTiff(path(QStringLiteral("page.tif")), {source}));
    ASSERT_TRUE(source.save(path(QStringLiteral("page.bmp"))));
    const qint64 tiffBefore = QFileInfo(path(QStringLiteral("page.tif"))).size();
    jobOf({QStringLiteral("page.tif"), QStringLiteral("page.bmp")});

    EXPECT_TRUE(action->perform(job));

    for (const char* name : {"page.tif", "page.bmp"}) {
        const QImage result = loadSpoolImage(dir.path(), path(QString::fromUtf8(name)));
        ASSERT_EQ(result.format(), QImage::Format_Indexed8) << name;
        QSet<QRgb> used;
        for (int y = 0; y < result.height(); ++y)
            for (int x = 0; x < result.width(); ++x)
                used.insert(result.pixel(x, y));
        EXPECT_EQ(used, (QSet<QRgb>{qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(0, 0, 255)})) << name;
        EXPECT_FALSE(result.hasAlphaChannel()) << name;
    }
    // One byte a pixel at most, where 32-bit colour takes three in the file.
    EXPECT_LE(QFileInfo(path(QStringLiteral("page.bmp"))).size(), 1240 * 1754 + 1078);
    EXPECT_LE(QFileInfo(path(QStringLiteral("page.tif"))).size(), 4 * tiffBefore) << "from " << tiffBefore;
}

// A page that cannot be opened is warned about and skipped; a page that was stamped but cannot be saved fails
// the action, so that the job does not go on with a page that carries no stamp. The pages after it stay as
// they were.
TEST_F(PrintTextTest, UnreadablePageIsSkippedAndUnsavedPageFailsTheAction)
{
    const QByteArray tif = jobWithFailingPages(whitePage({100, 100}));
    ASSERT_FALSE(tif.isEmpty());
    const QByteArray last = readFile(path(QStringLiteral("last.png")));
    auto action = configure(QStringLiteral("<PrintText><Text>WWWW</Text><X>0</X><Y>0</Y><Width>100</Width>"
                                           "<Height>100</Height></PrintText>"));
    ASSERT_TRUE(action);
    log.mark();

    EXPECT_FALSE(action->perform(job));

    EXPECT_FALSE(inkBounds(loadSpoolImage(dir.path(), path(QStringLiteral("first.png"))), white).isEmpty());
    EXPECT_EQ(readFile(path(QStringLiteral("page.pcx"))), tif);
    EXPECT_EQ(readFile(path(QStringLiteral("last.png"))), last);
    const QString gone = path(QStringLiteral("gone.png"));
    const QString tifPath = path(QStringLiteral("page.pcx"));
    const QStringList lines = log.newLines();
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines.mid(4),
              (QStringList{logLine("INFO", 1, QStringLiteral("Printing on: ") + gone),
                           logLine("ERROR", 1, QStringLiteral("Can't open: ") + gone, goneReason),
                           logLine("WARNING", 1, QStringLiteral("Error performing `PrintText' action on: ") + gone),
                           logLine("INFO", 1, QStringLiteral("Printing on: ") + tifPath),
                           logLine("INFO", 2, QStringLiteral("X : `0'. Y : `0'. Width : `100'. Height: `100'.")),
                           logLine("ERROR", 1, QStringLiteral("Couldn't rewrite image."), pcxReason),
                           logLine("WARNING", 1, QStringLiteral("Error performing `PrintText' action on: ") + tifPath),
                           logLine("ERROR", 0, QStringLiteral("Performing `PrintText' action failed."))}));
}

TEST_F(PrintTextTest, JobWithoutPagesOnlyOpensAndClosesTheBlock)
{
    auto action = configure(QStringLiteral("<PrintText><X>0</X><Y>0</Y><Width>1</Width><Height>1</Height></PrintText>"));
    ASSERT_TRUE(action);
    log.mark();
    EXPECT_TRUE(action->perform(job));
    EXPECT_EQ(log.newLines(), (QStringList{logLine("INFO", 0, QStringLiteral("Performing `PrintText' action.")),
                                           logLine("SUCCESS", 0, QStringLiteral("Performing finished."))}));
}

} // namespace
