// Every action that rewrites pages, on the same footing: a TIFF page goes through each of them, and on a
// full disk each keeps the page as it was and says why it could not rewrite it.

#include "actions/pagesave.h"
#include "actions/printimage.h"
#include "actions/printtext.h"
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/trim.h"
#include "actiontest.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"
#include "common/smallfilesystem.h"
#include "workflow/action.h"

#include <QDomDocument>
#include <QFileInfo>
#include <QImageReader>
#include <QTransform>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// The page action that an element's tag names.
std::unique_ptr<Action> pageAction(const QString& tag)
{
    if (tag == QLatin1String("Rotate"))
        return std::make_unique<Rotate>();
    if (tag == QLatin1String("Trim"))
        return std::make_unique<Trim>();
    if (tag == QLatin1String("Resize"))
        return std::make_unique<Resize>();
    if (tag == QLatin1String("PrintText"))
        return std::make_unique<PrintText>();
    if (tag == QLatin1String("PrintImage"))
        return std::make_unique<PrintImage>();
    return nullptr;
}

struct PageActionCase {
    const char* name;
    const char* xml;          // the action's element; %1 is the path of an overlay picture
    QSize resultSize;         // of a 40 by 20 page
    QImage::Format monoResult;  // what a 1-bit page becomes
    const char* writeError;   // the ERROR line of a page that cannot be rewritten, at depth 1; %1 is the path
    bool stamps;              // puts its own colour on the page
};

void PrintTo(const PageActionCase& c, std::ostream* os) { *os << c.name; }

const PageActionCase pageActions[] = {
    {"Rotate", "<Rotate><Angle>90</Angle></Rotate>", {20, 40}, QImage::Format_Mono, "Couldn't rewrite image.", false},
    {"Trim", "<Trim><Top>2</Top><Left>3</Left><Right>auto</Right></Trim>", {37, 18}, QImage::Format_Mono,
     "Couldn't rewrite image.", false},
    {"Resize", "<Resize><Width>10</Width><Height>5</Height><Aspect>ignore</Aspect></Resize>", {10, 5}, QImage::Format_Mono,
     "Failed to save rescaled image to the file: `%1'.", false},
    {"PrintText", "<PrintText><Text>W</Text><X>0</X><Y>0</Y><Width>100</Width><Height>100</Height></PrintText>",
     {40, 20}, QImage::Format_Indexed8, "Couldn't rewrite image.", true},
    {"PrintImage", "<PrintImage><ImagePath>%1</ImagePath><X>0</X><Y>0</Y><Width>50</Width><Height>50</Height>"
                   "</PrintImage>",
     {40, 20}, QImage::Format_Indexed8, "Failed to save image: `%1'.", true},
};

// Whether any pixel of the image has a colour other than grey.
bool hasColour(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.red() != colour.green() || colour.green() != colour.blue())
                return true;
        }
    return false;
}

// Mean absolute difference of two images of one size, over red, green and blue, on a scale of 0..255; -1 when
// their sizes differ.
double meanDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return -1;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

class PageActionTest : public ::testing::TestWithParam<PageActionCase> {
protected:
    void SetUp() override
    {
        QImage overlay(4, 4, QImage::Format_ARGB32);
        overlay.fill(qRgb(255, 0, 0));
        ASSERT_TRUE(overlay.save(overlayPath()));
    }

    QString overlayPath() const { return pictures.path() + QStringLiteral("/overlay.png"); }

    // The action of the case, configured.
    std::unique_ptr<Action> action() const
    {
        const QString xml = QString::fromUtf8(GetParam().xml).replace(QLatin1String("%1"), overlayPath());
        QDomDocument document;
        if (!document.setContent(xml))
            return nullptr;
        const QDomElement element = document.documentElement();
        std::unique_ptr<Action> made = pageAction(element.tagName());
        return made && made->parse(element) ? std::move(made) : nullptr;
    }

    // A page 40 wide and 20 high, white with a black frame of 1 pixel on the right, at 300 dpi.
    static QImage page()
    {
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        for (int y = 0; y < 20; ++y)
            image.setPixel(39, y, qRgb(0, 0, 0));
        image.setDotsPerMeterX(11811);
        image.setDotsPerMeterY(11811);
        return image;
    }

    LogCapture log;
    QTemporaryDir pictures;
    QTemporaryDir spool;
    Job job;
};

// Each action reads the TIFF page and writes it back as TIFF, changed.
TEST_P(PageActionTest, TiffPageIsEditedAndStaysTiff)
{
    const QString path = spool.path() + QStringLiteral("/page.tif");
    ASSERT_TRUE(page().save(path));
    const QByteArray before = readFile(path);
    ASSERT_TRUE(before.startsWith("II*") || before.startsWith("MM"));
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);
    log.mark();

    EXPECT_TRUE(edit->perform(job));

    const QByteArray after = readFile(path);
    EXPECT_TRUE(after.startsWith(before.left(4)));
    EXPECT_NE(after, before);
    EXPECT_EQ(loadSpoolImage(spool.path(), path).size(), GetParam().resultSize);
    for (const QString& line : log.newLines())
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR")) || line.startsWith(QLatin1String("[WARNING"))) << line.toStdString();
}

// A 1-bit page stays 1-bit when what the action made is still black and white; otherwise it takes the smallest
// format that holds the result (the few colours of a stamp), never 32-bit colour or an alpha channel that the
// page did not have.
TEST_P(PageActionTest, OneBitPageTakesTheSmallestFormatOfTheResult)
{
    const PageActionCase& c = GetParam();
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    ASSERT_TRUE(page().convertToFormat(QImage::Format_Mono).save(path));
    ASSERT_EQ(loadSpoolImage(spool.path(), path).format(), QImage::Format_Mono);
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const QImage result = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(result.size(), c.resultSize);
    EXPECT_EQ(result.format(), c.monoResult);
    EXPECT_FALSE(result.hasAlphaChannel());
}

// A palette page without transparency gets none from a rewrite: it stays a palette page when its colours hold
// the result, and is never written with an alpha channel.
TEST_P(PageActionTest, PalettePageGainsNoAlpha)
{
    const QString path = spool.path() + QStringLiteral("/page.png");
    QImage source = page().convertToFormat(QImage::Format_Indexed8);
    ASSERT_FALSE(source.hasAlphaChannel());
    ASSERT_TRUE(source.save(path));
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const QImage result = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(result.size(), GetParam().resultSize);
    EXPECT_FALSE(result.hasAlphaChannel());
    EXPECT_LE(result.depth(), 8);
}

// A grey page keeps its depth through every rewrite, and stays grey unless the action puts colour on it: a
// stamp keeps its colour, in the smallest format that holds it (a palette for 8-bit grey, 16-bit colour for
// 16-bit grey).
TEST_P(PageActionTest, GreyPageKeepsItsDepthAndTheStampsColour)
{
    const PageActionCase& c = GetParam();
    const QString eight = spool.path() + QStringLiteral("/eight.png");
    const QString sixteen = spool.path() + QStringLiteral("/sixteen.png");
    ASSERT_TRUE(page().convertToFormat(QImage::Format_Grayscale8).save(eight));
    ASSERT_TRUE(page().convertToFormat(QImage::Format_Grayscale16).save(sixteen));
    ASSERT_EQ(loadSpoolImage(spool.path(), eight).format(), QImage::Format_Grayscale8);
    ASSERT_EQ(loadSpoolImage(spool.path(), sixteen).format(), QImage::Format_Grayscale16);
    ASSERT_TRUE(makeJob(spool.path(), {eight, sixteen}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const QImage eightResult = loadSpoolImage(spool.path(), eight);
    const QImage sixteenResult = loadSpoolImage(spool.path(), sixteen);
    ASSERT_EQ(eightResult.size(), c.resultSize);
    ASSERT_EQ(sixteenResult.size(), c.resultSize);
    EXPECT_EQ(eightResult.format(), c.stamps ? QImage::Format_Indexed8 : QImage::Format_Grayscale8);
    EXPECT_EQ(sixteenResult.format(), c.stamps ? QImage::Format_RGBX64 : QImage::Format_Grayscale16);
    EXPECT_EQ(hasColour(eightResult), c.stamps);
    EXPECT_EQ(hasColour(sixteenResult), c.stamps);
}

// A page whose orientation tag turns it (a JPEG with Exif Orientation 6, which a viewer shows turned a quarter
// clockwise) is edited as a viewer shows it: the result equals the same action on that view, and holds the
// turned pixels without the tag.
TEST_P(PageActionTest, TurnedJpegPageIsEditedAsAViewerShowsIt)
{
    const PageActionCase& c = GetParam();
    // The view: white, with a black block in the top right corner, on 8 by 8 blocks of the stored picture.
    QImage view(40, 20, QImage::Format_RGB32);
    view.fill(Qt::white);
    for (int y = 0; y < 8; ++y)
        for (int x = 24; x < 40; ++x)
            view.setPixel(x, y, qRgb(0, 0, 0));
    const QByteArray stored = jpegBytes(view.transformed(QTransform().rotate(-90)));
    const QString turned = spool.path() + QStringLiteral("/turned.jpg");
    ASSERT_TRUE(writeFile(turned, withExifOrientation(stored, 6)));
    // The view as a viewer shows the file, in a file that keeps every pixel.
    const QString shown = spool.path() + QStringLiteral("/shown.png");
    const QImage viewed = QImage::fromData(stored).transformed(QTransform().rotate(90));
    ASSERT_EQ(viewed.size(), QSize(40, 20));
    ASSERT_TRUE(viewed.save(shown));
    ASSERT_TRUE(makeJob(spool.path(), {turned, shown}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const QImage result = loadSpoolImage(spool.path(), turned);
    const QImage expected = loadSpoolImage(spool.path(), shown);
    ASSERT_EQ(expected.size(), c.resultSize);
    ASSERT_EQ(result.size(), c.resultSize);
    // The rewrite is a JPEG again, within its loss of the expected pixels; the picture turned the wrong way
    // differs by far more.
    EXPECT_LT(meanDifference(result, expected), 12.0);
    EXPECT_EQ(QImageReader(turned).transformation(), QImageIOHandler::TransformationNone);
}

// A CMYK TIFF page, whose fourth sample is its black ink, has no alpha channel and gains none from a rewrite.
TEST_P(PageActionTest, CmykTiffPageGainsNoAlpha)
{
    const QString path = spool.path() + QStringLiteral("/page.tif");
    QImage source = page();
    for (int y = 10; y < 20; ++y)
        for (int x = 0; x < 10; ++x)
            source.setPixel(x, y, qRgb(0, 128, 255));
    ASSERT_TRUE(writeCmykTiff(path, source));
    const QImage loaded = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(loaded.size(), source.size());
    EXPECT_FALSE(loaded.hasAlphaChannel());
    EXPECT_EQ(loaded.pixel(0, 10), qRgb(0, 128, 255));
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const TiffLayout layout = tiffLayout(path);
    EXPECT_EQ(layout.extraSamples, 0);
    EXPECT_LE(layout.samplesPerPixel, 3);
    const QImage result = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(result.size(), GetParam().resultSize);
    EXPECT_FALSE(result.hasAlphaChannel());
}

// A page with an alpha channel keeps it through every rewrite, a 32-bit BMP page too.
TEST_P(PageActionTest, BmpPageWithAlphaKeepsItsAlpha)
{
    QImage source = page().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < 20; ++x)
            source.setPixel(x, y, qRgba(255, 255, 255, 0));
    const QString path = spool.path() + QStringLiteral("/page.bmp");
    ASSERT_TRUE(writeFile(path, alphaBmp(source)));
    const QImage loaded = loadSpoolImage(spool.path(), path);
    ASSERT_TRUE(loaded.hasAlphaChannel());
    ASSERT_EQ(qAlpha(loaded.pixel(0, 0)), 0);
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);

    EXPECT_TRUE(edit->perform(job));

    const QImage result = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(result.size(), GetParam().resultSize);
    EXPECT_TRUE(result.hasAlphaChannel());
    int transparent = 0;
    for (int y = 0; y < result.height(); ++y)
        for (int x = 0; x < result.width(); ++x)
            transparent += qAlpha(result.pixel(x, y)) == 0;
    EXPECT_GT(transparent, 0);
}

// On a full disk the page keeps every byte, the failure line gives the file system's reason, and the action
// fails: the job must not go on (to be stored, say) with a page that lacks the edit.
TEST_P(PageActionTest, FullDiskKeepsThePage)
{
    const PageActionCase& c = GetParam();
    SmallFileSystem disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.error().toStdString();
    const QString path = disk.path() + QStringLiteral("/page.png");
    ASSERT_TRUE(page().save(path));
    const QByteArray before = readFile(path);
    ASSERT_TRUE(makeJob(disk.path(), {path}, job));
    auto edit = action();
    ASSERT_TRUE(edit);
    ASSERT_TRUE(disk.fill());
    log.mark();

    EXPECT_FALSE(edit->perform(job));

    EXPECT_EQ(readFile(path), before);
    const QString error = logLine("ERROR", 1, QString::fromUtf8(c.writeError).arg(path),
                                  QStringLiteral("No space left on device"));
    EXPECT_TRUE(log.newLines().contains(error)) << log.newLines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Actions, PageActionTest, ::testing::ValuesIn(pageActions), CaseName());

// A 16-bit grey page under a grey stamp, or under one that draws nothing, stays 16-bit grey with every level
// outside the stamp as it was.
struct Grey16Case {
    const char* name;
    const char* xml;       // the action's element; %1 is the path of a grey overlay picture
    const char* fileName;  // the page's file, whose suffix names its format
    QRect stamp;           // the pixels that take the stamp's level, 32896 (128 at 8 bits)
};

void PrintTo(const Grey16Case& c, std::ostream* os) { *os << c.name; }

class Grey16StampTest : public ::testing::TestWithParam<Grey16Case> {
protected:
    LogCapture log;
    QTemporaryDir pictures;
    QTemporaryDir spool;
    Job job;
};

TEST_P(Grey16StampTest, KeepsEveryLevelOutsideTheStamp)
{
    const Grey16Case& c = GetParam();
    const QString overlay = pictures.path() + QStringLiteral("/grey.png");
    QImage grey(4, 4, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    ASSERT_TRUE(grey.save(overlay));
    // A ramp through all 65,536 levels.
    QImage ramp(256, 256, QImage::Format_Grayscale16);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            reinterpret_cast<quint16*>(ramp.scanLine(y))[x] = quint16(256 * y + x);
    const QString path = spool.path() + QLatin1Char('/') + QLatin1String(c.fileName);
    ASSERT_TRUE(ramp.save(path));
    ASSERT_EQ(loadSpoolImage(spool.path(), path), ramp);
    ASSERT_TRUE(makeJob(spool.path(), {path}, job));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QString::fromUtf8(c.xml).replace(QLatin1String("%1"), overlay)));
    std::unique_ptr<Action> edit = pageAction(document.documentElement().tagName());
    ASSERT_TRUE(edit && edit->parse(document.documentElement()));

    EXPECT_TRUE(edit->perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();

    const QImage result = loadSpoolImage(spool.path(), path);
    ASSERT_EQ(result.format(), QImage::Format_Grayscale16);
    ASSERT_EQ(result.size(), ramp.size());
    int changed = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const quint16 level = reinterpret_cast<const quint16*>(result.constScanLine(y))[x];
            changed += level != (c.stamp.contains(x, y) ? 32896 : 256 * y + x);
        }
    EXPECT_EQ(changed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Grey16StampTest,
    ::testing::Values(
        Grey16Case{"greyStampOnPng",
                   "<PrintImage><ImagePath>%1</ImagePath><X>0</X><Y>0</Y><Width>10</Width><Height>10</Height>"
                   "</PrintImage>",
                   "ramp.png", QRect(0, 0, 25, 25)},
        Grey16Case{"greyStampOnTiff",
                   "<PrintImage><ImagePath>%1</ImagePath><X>0</X><Y>0</Y><Width>10</Width><Height>10</Height>"
                   "</PrintImage>",
                   "ramp.tif", QRect(0, 0, 25, 25)},
        Grey16Case{"textThatDrawsNothingOnPng",
                   "<PrintText><Text>W</Text><X>0</X><Y>0</Y><Width>0</Width><Height>0</Height></PrintText>",
                   "ramp.png", QRect()},
        Grey16Case{"textThatDrawsNothingOnTiff",
                   "<PrintText><Text>W</Text><X>0</X><Y>0</Y><Width>0</Width><Height>0</Height></PrintText>",
                   "ramp.tif", QRect()}),
    CaseName());

} // namespace
