/*
 * Tests for reading and rewriting spool page images through loadSpoolImage, savePageImage and
 * loadJobPage. Each fixture writes its own files into a fresh temporary directory that plays the
 * spool, then checks the image, the exact reason text on failure, and which files are left in the
 * directory afterwards. Parameterised suites pair a file name and its bytes with one expected
 * outcome, and PrintTo lets each case show by its name. QImageReader's allocation limit is
 * process-wide, so the tests that lower or raise it set it again once they are done.
 */
#include "actions/pagesave.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "spool/job.h"
#include "spool/jobstate.h"
#include "common/smallfilesystem.h"
#include "common/pagefiles.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTransform>

#include <gtest/gtest.h>

namespace {

// A 3 by 2 picture of one colour with a single different pixel in the bottom-right corner, so a
// test can tell that pixel data, size and placement came through a load or a save.
QImage sample()
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    image.setPixel(2, 1, qRgb(200, 100, 0));
    return image;
}

class PageImageTest : public ::testing::Test {
protected:
    // Joins a file name onto the fixture's temporary directory, which is removed with the fixture
    // after each test.
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    QTemporaryDir dir;
};

TEST_F(PageImageTest, LoadRecognisesTheFormatFromTheContents)
{
    // PNG bytes under a .bmp name: the load must go by the bytes, not the suffix.
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.bmp")), imageBytes(sample(), "PNG")));
    const QImage image = loadSpoolImage(dir.path(), path(QStringLiteral("page.bmp")));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(2, 1), qRgb(200, 100, 0));
}

struct LoadFailureCase {
    const char* name;
    const char* fileName;
    const char* reason;
};

// Lets gtest print a case by its name alone, instead of dumping the struct's bytes, when a case
// fails.
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class PageImageLoadFailureTest : public PageImageTest, public ::testing::WithParamInterface<LoadFailureCase> {
protected:
    void SetUp() override
    {
        const QByteArray png = imageBytes(sample(), "PNG");
        ASSERT_TRUE(writeFile(path(QStringLiteral("text.png")), "not an image"));
        // The PNG minus its last 20 bytes, a file that ends part-way.
        ASSERT_TRUE(writeFile(path(QStringLiteral("cut.png")), png.left(png.size() - 20)));
        // The link's target sits in a second temporary directory, outside the spool directory that
        // the load is given.
        ASSERT_TRUE(writeFile(outside.path() + QStringLiteral("/page.png"), png));
        ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/page.png"), path(QStringLiteral("link.png"))));
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder.png"))));
        // 1500 by 1000 pixels take 5.7 MiB at the reader's 4 bytes per pixel: over a limit of 5 MiB.
        QImage large(1500, 1000, QImage::Format_Mono);
        large.fill(0);
        ASSERT_TRUE(large.save(path(QStringLiteral("large.png"))));
        const QImage frame = textPage(QSize(64, 48), 300);
        ASSERT_TRUE(writeTiff(path(QStringLiteral("frames.tif")), {frame, frame, frame}));
        const QByteArray jpeg = jpegBytes(photo(QSize(200, 100)));
        ASSERT_TRUE(writeFile(path(QStringLiteral("cut.jpg")), jpeg.left(jpeg.size() / 2)));
        const QByteArray progressive = jpegBytes(photo(QSize(200, 100)), true);
        ASSERT_TRUE(writeFile(path(QStringLiteral("cutProgressive.jpg")), progressive.left(progressive.size() * 3 / 4)));
        const QByteArray bmp = imageBytes(photo(QSize(200, 100)), "BMP");
        // 14 bytes of file header, 40 of info header, then 100 rows of 200 pixels at 3 bytes each
        // (600 bytes, already a multiple of 4, so no row padding): 60054 bytes. Half of it, 30027,
        // is the cut file whose reason is checked below.
        ASSERT_TRUE(bmp.size() == 14 + 40 + 200 * 3 * 100);
        ASSERT_TRUE(writeFile(path(QStringLiteral("cut.bmp")), bmp.left(bmp.size() / 2)));
        // A header alone, whose width and height make rows of more bytes than 64 signed bits can count.
        QByteArray claim = bmp.left(14 + 40);
        const auto putLittleEndian = [&claim](int at, quint32 value) {
            for (int i = 0; i < 4; ++i)
                claim[at + i] = char(value >> (8 * i));
        };
        // In the BMP info header the width sits at byte 18 and the height at byte 22, both
        // little-endian 32-bit values.
        putLittleEndian(18, 0x7f00000d);
        putLittleEndian(22, 0x788d855a);
        ASSERT_TRUE(writeFile(path(QStringLiteral("claim.bmp")), claim));
        const QByteArray huge = hugeClaimJpeg();
        ASSERT_FALSE(huge.isEmpty());
        ASSERT_TRUE(writeFile(path(QStringLiteral("huge.jpg")), huge));
        // Kept so the reason for huge.jpg, which quotes the file's byte count, can be filled in
        // the test body.
        hugeSize = huge.size();
        // The limit is in MiB, so 5 means that any image needing more than 5 MiB is refused by the
        // reader.
        QImageReader::setAllocationLimit(5);
    }
    // Puts the process-wide limit at 1024 MiB after each case, the same value the huge-JPEG test
    // below loads with.
    void TearDown() override { QImageReader::setAllocationLimit(1024); }

    QTemporaryDir outside;
    static inline int hugeSize = 0;
};

// A page that gives no image says why, in the words of the spool access or of the image reader.
TEST_P(PageImageLoadFailureTest, GivesNullAndTheReason)
{
    const LoadFailureCase& c = GetParam();
    QString reason;
    // The third argument receives the reason; the image must be null for every case.
    EXPECT_TRUE(loadSpoolImage(dir.path(), path(QString::fromUtf8(c.fileName)), &reason).isNull());
    // Only the huge.jpg reason holds a %1 placeholder, filled here with the size of the file SetUp
    // wrote.
    EXPECT_EQ(reason, QString::fromUtf8(c.reason).arg(hugeSize));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PageImageLoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"notAnImage", "text.png", "Unsupported image format"},
        LoadFailureCase{"cutShort", "cut.png", "Unable to read image data"},
        LoadFailureCase{"missing", "absent.png", "No such file or directory"},
        LoadFailureCase{"linkToAFileOutside", "link.png", "it is a symbolic link"},
        LoadFailureCase{"directory", "folder.png", "it is not a regular file"},
        LoadFailureCase{"overTheAllocationLimit", "large.png",
                        "Unable to read image data: an image of 1500 x 1000 pixels is over the allocation limit of 5 MiB"},
        // A page is one picture: a file of several is refused whole, never cut to its first.
        LoadFailureCase{"threeFrameTiff", "frames.tif", "the file holds 3 images (frames), a page must be one image"},
        // The decoders fill what is missing of a cut file with grey or black and call it a picture.
        LoadFailureCase{"jpegCutInHalf", "cut.jpg", "the JPEG data ends before its end-of-image marker: the file is cut short"},
        LoadFailureCase{"progressiveJpegCut", "cutProgressive.jpg",
                        "the JPEG data ends before its end-of-image marker: the file is cut short"},
        LoadFailureCase{"bmpCutInHalf", "cut.bmp",
                        "the file holds 30027 bytes, fewer than the 60054 that its header's pixel data needs: the file is cut short"},
        LoadFailureCase{"bmpHeaderClaimsMoreThan64BitsCount", "claim.bmp",
                        "the file holds 54 bytes, fewer than the 12928321094437099078 that its header's pixel data "
                        "needs: the file is cut short"},
        LoadFailureCase{"jpegHeaderClaimsMoreThanItsData", "huge.jpg",
                        "its header claims 16000 x 16000 pixels, more than %1 bytes of JPEG data can hold"}),
    CaseName());

// The header check of a JPEG refuses the picture before it is decoded, within the allocation limit of the
// service (1 GiB, enough for the 1,000 MB of the claimed picture).
TEST_F(PageImageTest, JpegThatClaimsAHugePictureIsRefusedBeforeDecoding)
{
    const QByteArray huge = hugeClaimJpeg();
    ASSERT_TRUE(writeFile(path(QStringLiteral("huge.jpg")), huge));
    // The limit is process-wide, so it is saved here and put back straight after the load.
    const int limit = QImageReader::allocationLimit();
    // 16000 by 16000 pixels at 4 bytes each is 1,024,000,000 bytes, about 977 MiB. That fits under
    // 1024 MiB, so the refusal checked below must come from the header check and not from the
    // reader's limit.
    QImageReader::setAllocationLimit(1024);
    QString reason;
    const bool refused = loadSpoolImage(dir.path(), path(QStringLiteral("huge.jpg")), &reason).isNull();
    QImageReader::setAllocationLimit(limit);
    EXPECT_TRUE(refused);
    EXPECT_EQ(reason, QStringLiteral("its header claims 16000 x 16000 pixels, more than %1 bytes of JPEG data can hold")
                          .arg(huge.size()));
}

struct CompleteCase {
    const char* name;
    const char* fileName;
    QByteArray (*bytes)();
};

void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class PageImageCompleteTest : public PageImageTest, public ::testing::WithParamInterface<CompleteCase> {};

// Whole files in the forms drivers write load with every pixel: the checks for cut files refuse none of them.
TEST_P(PageImageCompleteTest, LoadsEveryPixel)
{
    const CompleteCase& c = GetParam();
    const QString page = path(QString::fromUtf8(c.fileName));
    // Each case builds its bytes afresh through the function pointer in the case.
    const QByteArray bytes = c.bytes();
    ASSERT_TRUE(writeFile(page, bytes));
    QImage expected;
    // The expected image is Qt's own plain decode of the same bytes, so the loaded page must match
    // it pixel for pixel.
    ASSERT_TRUE(expected.loadFromData(bytes));
    QString reason;
    const QImage loaded = loadSpoolImage(dir.path(), page, &reason);
    ASSERT_FALSE(loaded.isNull()) << reason.toStdString();
    EXPECT_EQ(loaded, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PageImageCompleteTest,
    ::testing::Values(
        CompleteCase{"baselineJpeg", "page.jpg", [] { return jpegBytes(photo(QSize(200, 100))); }},
        CompleteCase{"progressiveJpeg", "page.jpg", [] { return jpegBytes(photo(QSize(200, 100)), true); }},
        // Some writers pad a JPEG after its end-of-image marker.
        CompleteCase{"jpegWithTrailingBytes", "page.jpg",
                     [] { return jpegBytes(photo(QSize(200, 100))) + QByteArray(100, '\0'); }},
        CompleteCase{"blankJpeg", "page.jpg",
                     [] {
                         // A page of one colour compresses to very few bytes per pixel, so this
                         // case guards against the check of claimed size against data size
                         // refusing a real blank page.
                         QImage white(800, 600, QImage::Format_RGB32);
                         white.fill(Qt::white);
                         return jpegBytes(white);
                     }},
        CompleteCase{"monoBmp", "page.bmp", [] { return imageBytes(textPage(QSize(123, 45), 300), "BMP"); }},
        CompleteCase{"paletteBmp", "page.bmp",
                     [] { return imageBytes(photo(QSize(33, 17)).convertToFormat(QImage::Format_Indexed8), "BMP"); }},
        CompleteCase{"rgbBmp", "page.bmp", [] { return imageBytes(photo(QSize(33, 17)), "BMP"); }},
        CompleteCase{"oneFrameTiff", "page.tif",
                     [] {
                         QTemporaryDir dir;
                         const QString file = dir.path() + QStringLiteral("/page.tif");
                         // writeTiff writes only to a file, so the bytes go through a scratch
                         // directory and are read back. If the write fails, the empty bytes fail
                         // the loadFromData assertion in the test.
                         return writeTiff(file, {textPage(QSize(200, 100), 300)}) ? readFile(file) : QByteArray();
                     }}),
    CaseName());

struct OrientedCase {
    const char* name;
    const char* fileName;
    QByteArray (*bytes)(const QImage& stored);  // the stored picture in a file whose tag turns it a quarter clockwise
};

void PrintTo(const OrientedCase& c, std::ostream* os) { *os << c.name; }

class PageImageOrientationTest : public PageImageTest, public ::testing::WithParamInterface<OrientedCase> {};

// A page whose orientation tag turns it loads as a viewer shows it: the stored picture turned, and its
// resolutions with it (the stored picture has 300 dpi across and 150 down, the view 150 across).
TEST_P(PageImageOrientationTest, LoadsAsAViewerShowsIt)
{
    const OrientedCase& c = GetParam();
    QImage stored = photo(QSize(32, 16));
    // 300 dpi is 300 / 0.0254 ≈ 11811 dots per metre; the Y value of 5906 is about 150 dpi.
    stored.setDotsPerMeterX(11811);
    stored.setDotsPerMeterY(5906);
    const QString page = path(QString::fromUtf8(c.fileName));
    const QByteArray bytes = c.bytes(stored);
    ASSERT_TRUE(writeFile(page, bytes));
    // The file's own picture, decoded without its tag.
    const QImage decoded = QImage::fromData(bytes);
    // The stored picture is wider than it is tall, so a turn a quarter round shows as swapped
    // width and height.
    ASSERT_EQ(decoded.size(), QSize(32, 16));

    QString reason;
    const QImage loaded = loadSpoolImage(dir.path(), page, &reason);
    ASSERT_FALSE(loaded.isNull()) << reason.toStdString();
    // Both sides are converted to RGB32 so a difference of pixel format alone does not fail the
    // comparison. QTransform's rotate(90) with y pointing down turns the picture clockwise,
    // matching orientation 6.
    EXPECT_EQ(loaded.convertToFormat(QImage::Format_RGB32),
              decoded.transformed(QTransform().rotate(90)).convertToFormat(QImage::Format_RGB32));
    // A quarter turn swaps the axes, so the resolutions swap with them.
    EXPECT_EQ(loaded.dotsPerMeterX(), decoded.dotsPerMeterY());
    EXPECT_EQ(loaded.dotsPerMeterY(), decoded.dotsPerMeterX());
}

INSTANTIATE_TEST_SUITE_P(
    Files, PageImageOrientationTest,
    ::testing::Values(OrientedCase{"jpegWithExifOrientation", "page.jpg",
                                   [](const QImage& stored) { return withExifOrientation(jpegBytes(stored), 6); }},
                      OrientedCase{"tiffWithOrientation", "page.tif",
                                   [](const QImage& stored) {
                                       QTemporaryDir dir;
                                       const QString file = dir.path() + QStringLiteral("/page.tif");
                                       return writeTiff(file, {stored}, 6) ? readFile(file) : QByteArray();
                                   }}),
    CaseName());

// Within a job's run a rewrite goes to the job's own state and shows in the page's place, writing nothing
// beside the page; a run again of the job starts from the driver's page and puts it back.
TEST_F(PageImageTest, RunAgainStartsFromTheDriversPage)
{
    QTemporaryDir stateHome;
    // Sends the job's state to a temporary directory for this test; the variable is unset at the
    // end.
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    // The canonical form is used because the temporary directory itself may be reached through a
    // symbolic link.
    const QString spool = QDir(dir.path()).canonicalPath();
    const QString page = spool + QStringLiteral("/page.png");
    const QByteArray driver = imageBytes(sample(), "PNG");
    ASSERT_TRUE(writeFile(page, driver));
    const QString jobPath = writeJobFile(spool, QStringLiteral("job"), QDate::currentDate(), QTime::currentTime(), {page});
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(jobPath)));
    // The job must have taken its files before savePageImage is given the job.
    ASSERT_TRUE(job.files().take(job));
    ASSERT_TRUE(savePageImage(job, QImage(4, 4, QImage::Format_RGB32), page));
    // Two rewrites in one run: the second one, 5 by 5, is what every later load must see.
    ASSERT_TRUE(savePageImage(job, QImage(5, 5, QImage::Format_RGB32), page));
    // Loading by spool path and loading through the job both give the rewritten page.
    EXPECT_EQ(loadSpoolImage(spool, page).size(), QSize(5, 5));
    EXPECT_EQ(loadJobPage(job, page).size(), QSize(5, 5));
    // Only the job file and the page remain in the spool, so neither the rewrite nor a kept
    // original was written beside the page.
    EXPECT_EQ(QDir(spool).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("job.dxi"), QStringLiteral("page.png")}));

    Job again;
    ASSERT_TRUE(again.parse(QFileInfo(jobPath)));
    // Taking the files again for a new run restores the driver's bytes to the page.
    ASSERT_TRUE(again.files().take(again));
    EXPECT_EQ(readFile(page), driver);

    // Restored, the page is the one the job's clean-up removes.
    again.removeFiles();
    EXPECT_EQ(QDir(spool).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    qunsetenv("XDG_STATE_HOME");
}

// Nothing is written, and nothing kept, when the page cannot be rewritten for want of a writer.
TEST_F(PageImageTest, RefusedSaveKeepsNoOriginal)
{
    const QString page = path(QStringLiteral("page.pcx"));
    ASSERT_TRUE(writeFile(page, imageBytes(sample(), "PNG")));
    QString reason;
    // PNG bytes under a .pcx name: the page can be read, but the suffix has no writer, so the save
    // fails.
    EXPECT_FALSE(savePageImage(dir.path(), sample(), page, &reason));
    EXPECT_EQ(reason, QStringLiteral("no image writer exists for the suffix `pcx'"));
    // Nothing beside the page, so no temporary file or kept original was left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("page.pcx")});
}

// On a full disk the rewrite fails with the system's reason and the page keeps every byte.
TEST(PageImageFullDiskTest, FailedWriteKeepsTheOldPage)
{
    SmallFileSystem disk;
    // Without a small file system to fill, the test cannot run and reports why it was skipped.
    if (!disk.mounted())
        GTEST_SKIP() << disk.error().toStdString();
    const QString page = disk.path() + QStringLiteral("/page.png");
    const QByteArray before = imageBytes(sample(), "PNG");
    ASSERT_TRUE(writeFile(page, before));
    ASSERT_TRUE(disk.fill());
    // Pixels that vary in three ways compress poorly, so the new PNG needs more room than the full
    // disk has.
    QImage noise(100, 100, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x * y) % 256));

    QString reason;
    EXPECT_FALSE(savePageImage(disk.path(), noise, page, &reason));
    EXPECT_EQ(reason, QStringLiteral("No space left on device"));
    EXPECT_EQ(readFile(page), before);
    // Nothing is left beside the page: no new contents, and no original (outside a job's run none is kept).
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("filler"), QStringLiteral("page.png")}));
}

struct SaveCase {
    const char* name;
    const char* fileName;
    const char* header;  // the first bytes the saved file starts with
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class PageImageSaveTest : public PageImageTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(PageImageSaveTest, WritesTheFormatOfTheSuffix)
{
    const SaveCase& c = GetParam();
    const QString target = path(QString::fromUtf8(c.fileName));
    // The target already holds a 1 by 1 PNG, whatever its suffix, so each case rewrites an
    // existing page.
    ASSERT_TRUE(writeFile(target, imageBytes(QImage(1, 1, QImage::Format_RGB32), "PNG")));
    ASSERT_TRUE(savePageImage(dir.path(), sample(), target));
    // The format follows the suffix whatever its case: PAGE.PNG gives PNG and page.Bmp gives BMP.
    EXPECT_TRUE(readFile(target).startsWith(c.header));
    const QImage saved = loadSpoolImage(dir.path(), target);
    ASSERT_EQ(saved.size(), QSize(3, 2));
    EXPECT_EQ(saved.pixel(2, 1), qRgb(200, 100, 0));
    // Only the target remains, so no temporary file survives a successful save.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.fileName)});
}

INSTANTIATE_TEST_SUITE_P(
    Suffixes, PageImageSaveTest,
    ::testing::Values(SaveCase{"png", "page.png", "\x89PNG"},
                      SaveCase{"bmp", "page.bmp", "BM"},
                      SaveCase{"upperCase", "PAGE.PNG", "\x89PNG"},
                      SaveCase{"mixedCaseBmp", "page.Bmp", "BM"}),
    CaseName());

struct RefusedCase {
    const char* name;
    const char* fileName;
    bool nullImage;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class PageImageRefusedTest : public PageImageTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PageImageRefusedTest, FailedSaveKeepsTheOldPage)
{
    const RefusedCase& c = GetParam();
    const QString target = path(QString::fromUtf8(c.fileName));
    // A .gif page gets real GIF bytes, which Qt can read but not write; every other suffix gets
    // PNG bytes, read by their contents.
    const QByteArray old = QFileInfo(target).suffix() == QLatin1String("gif") ? smallGif() : imageBytes(sample(), "PNG");
    ASSERT_TRUE(writeFile(target, old));
    // The old page must load first, so the failure that follows comes from the save and not from a
    // bad page.
    ASSERT_FALSE(loadSpoolImage(dir.path(), target).isNull());

    // A null image is refused even under a suffix that has a writer.
    EXPECT_FALSE(savePageImage(dir.path(), c.nullImage ? QImage() : QImage(5, 5, QImage::Format_RGB32), target));
    EXPECT_EQ(readFile(target), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.fileName)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageImageRefusedTest,
    ::testing::Values(RefusedCase{"readOnlyFormatGif", "page.gif", false},
                      RefusedCase{"suffixWithoutWriter", "page.pcx", false},
                      RefusedCase{"unknownSuffix", "page.dat", false},
                      RefusedCase{"noSuffix", "page", false},
                      RefusedCase{"nullImage", "page.png", true}),
    CaseName());

TEST_F(PageImageTest, SaveIntoMissingDirectoryFails)
{
    // The directory named absent was never made.
    EXPECT_FALSE(savePageImage(dir.path(), sample(), path(QStringLiteral("absent/page.png"))));
    // A failed save does not create the missing directory.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("absent"))));
}

} // namespace
