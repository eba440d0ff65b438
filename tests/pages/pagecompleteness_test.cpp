// A page file cut short (a driver still writing it) is told from a whole one by its structure alone, in every
// format whose structure says where the picture ends.

#include "pages/pagecompleteness.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <gtest/gtest.h>

namespace {

QByteArray encoded(const char* format)
{
    QImage page(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            page.setPixel(x, y, qRgb(x * 4, y * 5, (x * y) & 0xff));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(page)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

bool whole(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return pageFileIsWhole(buffer);
}

class PageCompletenessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageCompletenessTest, WholeFileIsWholeAndEveryCutIsNot)
{
    const QByteArray bytes = encoded(GetParam());
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_TRUE(whole(bytes));
    // Cut at a quarter, at half and at three quarters, as a driver's writes leave it.
    for (const qsizetype length : {bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4})
        EXPECT_FALSE(whole(bytes.left(length))) << GetParam() << " cut to " << length << " of " << bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Formats, PageCompletenessTest, ::testing::Values("png", "jpg", "bmp", "tiff"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Bytes after the end of a PNG (a writer's padding) do not make it look cut short.
TEST(PageCompleteness, PaddingAfterThePictureIsNoCut)
{
    EXPECT_TRUE(whole(encoded("png") + QByteArray(10000, '\0')));
}

} // namespace
