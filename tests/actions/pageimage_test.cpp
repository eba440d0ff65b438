#include "actions/pageimage.h"
#include "actiontest.h"
#include "common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QImage sample()
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    image.setPixel(2, 1, qRgb(200, 100, 0));
    return image;
}

class PageImageTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    QTemporaryDir dir;
};

TEST_F(PageImageTest, LoadRecognisesTheFormatFromTheContents)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.bmp")), imageBytes(sample(), "PNG")));
    const QImage image = loadPageImage(path(QStringLiteral("page.bmp")));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(2, 1), qRgb(200, 100, 0));
}

TEST_F(PageImageTest, LoadGivesNullForMissingOrUnreadableFiles)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("text.png")), "not an image"));
    EXPECT_TRUE(loadPageImage(path(QStringLiteral("text.png"))).isNull());
    EXPECT_TRUE(loadPageImage(path(QStringLiteral("absent.png"))).isNull());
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
    ASSERT_TRUE(writeFile(target, imageBytes(QImage(1, 1, QImage::Format_RGB32), "PNG")));
    ASSERT_TRUE(savePageImage(sample(), target));
    EXPECT_TRUE(readFile(target).startsWith(c.header));
    const QImage saved = loadPageImage(target);
    ASSERT_EQ(saved.size(), QSize(3, 2));
    EXPECT_EQ(saved.pixel(2, 1), qRgb(200, 100, 0));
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
    const QByteArray old = QFileInfo(target).suffix() == QLatin1String("gif") ? smallGif() : imageBytes(sample(), "PNG");
    ASSERT_TRUE(writeFile(target, old));
    ASSERT_FALSE(loadPageImage(target).isNull());

    EXPECT_FALSE(savePageImage(c.nullImage ? QImage() : QImage(5, 5, QImage::Format_RGB32), target));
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
    EXPECT_FALSE(savePageImage(sample(), path(QStringLiteral("absent/page.png"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("absent"))));
}

} // namespace
