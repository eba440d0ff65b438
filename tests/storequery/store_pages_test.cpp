// Pages that are not one whole picture never reach the archive: a file of several frames, a file cut short,
// a header that claims more pixels than the file holds. The run fails with the loader's reason, and a perform
// node that holds on error keeps the job and every file of it.

#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"
#include "storequery/store.h"
#include "workflow/performnode.h"

#include <QBuffer>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One page file the store must refuse: its name in the spool (the suffix included), a function
// that makes its bytes, and the reason expected after the loader's fixed error text.
struct RefusedPageCase {
    const char* name;
    const char* fileName;
    // A plain function pointer, which the captureless lambdas in the cases convert to.
    QByteArray (*bytes)();
    const char* reason;  // %1: the file's size
};

void PrintTo(const RefusedPageCase& c, std::ostream* os) { *os << c.name; }

// Gives an empty array when the file cannot be opened, which the test's non-empty assertion then
// catches.
QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes three identical frames into one TIFF in a temporary directory and returns its bytes. The
// directory is removed on return, so only the bytes remain, and the result is empty if writing
// fails.
QByteArray threeFrames()
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/frames.tif");
    const QImage frame = textPage(QSize(120, 80), 300);
    return writeTiff(file, {frame, frame, frame}) ? readWhole(file) : QByteArray();
}

// Encodes in memory, so no file is involved.
QByteArray bmpBytes(const QImage& image)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return buffer.data();
}

using StoreRefusedPageTest = ::testing::TestWithParam<RefusedPageCase>;

TEST_P(StoreRefusedPageTest, JobIsHeldWithTheReasonAndNothingIsStored)
{
    const RefusedPageCase& c = GetParam();
    LogCapture log;
    QTemporaryDir tmp;
    // Resolved so that the page path built from it has no symbolic links and can be compared as
    // text with the path the store logs.
    const QString spool = QDir(tmp.path()).canonicalPath();
    const QString page = spool + QLatin1Char('/') + QString::fromUtf8(c.fileName);
    const QByteArray bytes = c.bytes();
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(writeFile(page, bytes));
    const QString jobPath = writeJobFile(spool, QStringLiteral("job"), QDate::currentDate(), QTime::currentTime(), {page});
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(jobPath)));

    DicomPeer archive;
    ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
        << archive.output().toStdString();
    auto store = std::make_unique<Store>();
    ASSERT_TRUE(store->parse(
        xmlDocument(QStringLiteral("<Store name=\"s\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                   "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                   "</ConnectionParameters></Store>")
                        .arg(archive.port()))
            .documentElement()));
    PerformNode node;
    ASSERT_TRUE(node.parse(xmlDocument(QStringLiteral("<Perform action='store' onError='Hold'/>")).documentElement()));
    // Marks the log so that newLines holds only what the node's run writes, not the parsing above.
    log.mark();

    ActionMap actions;
    // The node finds the action under the name given in its action attribute, and ownership of the
    // Store moves into the map.
    actions[QStringLiteral("store")] = std::move(store);
    node.execute(job, actions);

    EXPECT_TRUE(job.isHeld());
    // The error line is indented four spaces and ends with the case's reason. Any %1 in that
    // reason becomes the page's size in bytes, so the BMP case names the length of its half file.
    const QString error = QStringLiteral("[ERROR      ] :     Image file: `%1' has unsupported format. %2")
                              .arg(QDir::toNativeSeparators(page), QString::fromUtf8(c.reason).arg(bytes.size()));
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(error)) << lines.join(QLatin1Char('\n')).toStdString();
    // Nothing reaches the archive, the page keeps its exact bytes and the job file stays, as a
    // node holding on error requires.
    EXPECT_TRUE(receivedInstances(archive.directory()).empty()) << archive.output().toStdString();
    EXPECT_EQ(readWhole(page), bytes);
    EXPECT_TRUE(QFile::exists(jobPath));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, StoreRefusedPageTest,
    ::testing::Values(
        RefusedPageCase{"threeFrameTiff", "page.tif", threeFrames,
                        "the file holds 3 images (frames), a page must be one image"},
        RefusedPageCase{"jpegCutInHalf", "page.jpg",
                        [] {
                            const QByteArray jpeg = jpegBytes(photo(QSize(300, 200)));
                            // Keeps only the first half, so the JPEG data stops before its
                            // end-of-image marker.
                            return jpeg.left(jpeg.size() / 2);
                        },
                        "the JPEG data ends before its end-of-image marker: the file is cut short"},
        RefusedPageCase{"bmpCutInHalf", "page.bmp",
                        [] {
                            // Converted to 8-bit grey before encoding, so the header describes
                            // grey pixel data and the halved file is shorter than that header
                            // requires.
                            QImage grey = photo(QSize(300, 200)).convertToFormat(QImage::Format_Grayscale8);
                            const QByteArray bmp = bmpBytes(grey);
                            return bmp.left(bmp.size() / 2);
                        },
                        "the file holds %1 bytes, fewer than the 61078 that its header's pixel data needs: the file is cut short"},
        RefusedPageCase{"jpegHeaderClaimsMoreThanItsData", "page.jpg", hugeClaimJpeg,
                        "its header claims 16000 x 16000 pixels, more than %1 bytes of JPEG data can hold"}),
    [](const ::testing::TestParamInfo<RefusedPageCase>& info) { return std::string(info.param.name); });

} // namespace
