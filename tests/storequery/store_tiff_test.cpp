// Pages that the printer driver writes as TIFF reach the archive like any other page, a page that its
// orientation tag turns as a viewer shows it.

#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/testsupport.h"
#include "spool/job.h"
#include "storequery/store.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QImage>
#include <QTransform>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

namespace {

// The page's pixels as RGB bytes, row by row: what an uncompressed RGB instance carries.
QByteArray rgbBytes(const QImage& image)
{
    QByteArray bytes;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            bytes += char(qRed(pixel));
            bytes += char(qGreen(pixel));
            bytes += char(qBlue(pixel));
        }
    }
    return bytes;
}

// Stores the job's pages through a `Store' action to a local storescp; the instances it received, in order.
std::vector<std::unique_ptr<DcmFileFormat>> storeToArchive(Job& job, const LogCapture& log)
{
    DicomPeer archive;
    if (!archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")})) {
        ADD_FAILURE() << archive.output().toStdString();
        return {};
    }
    QDomDocument document;
    const bool configured = document.setContent(
        QStringLiteral("<Store name=\"s\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host>"
                       "<Port>%1</Port><AssociationTimeout>5</AssociationTimeout></ConnectionParameters></Store>")
            .arg(archive.port()));
    Store store;
    if (!configured || !store.parse(document.documentElement())) {
        ADD_FAILURE() << "the Store action's configuration was not read";
        return {};
    }
    EXPECT_TRUE(store.perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();
    return receivedInstances(archive.directory());
}

// The instance holds the page's size and its pixels, uncompressed RGB.
void expectPixelsOf(DcmDataset* dataset, const QImage& page, int number)
{
    Uint16 rows = 0;
    Uint16 columns = 0;
    dataset->findAndGetUint16(DCM_Rows, rows);
    dataset->findAndGetUint16(DCM_Columns, columns);
    EXPECT_EQ(columns, page.width()) << "page " << number;
    EXPECT_EQ(rows, page.height()) << "page " << number;
    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(dataset->findAndGetUint8Array(DCM_PixelData, pixels, &count).good()) << "page " << number;
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(pixels), int(count)).left(page.width() * page.height() * 3),
              rgbBytes(page))
        << "page " << number;
}

TEST(StoreTiffTest, ColourOneBitAndTurnedTiffPagesAreStored)
{
    LogCapture log;
    QTemporaryDir tmp;
    const QString spool = QDir(tmp.path()).canonicalPath();

    QImage colour(3, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            colour.setPixel(x, y, qRgb(40 * (y * 3 + x), 255 - 40 * x, 16 * y));
    QImage mono(4, 3, QImage::Format_Mono);
    mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            mono.setPixel(x, y, uint(x + y) % 2);
    // A page stored turned a quarter anticlockwise, with the orientation tag that turns it back: it is
    // stored as a viewer shows it.
    QImage shown(4, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            shown.setPixel(x, y, qRgb(60 * x, 200 * y, 255 - 60 * x));
    const QString colourPath = spool + QStringLiteral("/colour.tif");
    const QString monoPath = spool + QStringLiteral("/mono.tiff");
    const QString turnedPath = spool + QStringLiteral("/turned.tif");
    ASSERT_TRUE(colour.save(colourPath));
    ASSERT_TRUE(mono.save(monoPath));
    ASSERT_TRUE(writeTiff(turnedPath, {shown.transformed(QTransform().rotate(-90))}, 6));
    const QString jobPath = writeJobFile(spool, QStringLiteral("job"), QDate::currentDate(), QTime::currentTime(),
                                         {colourPath, monoPath, turnedPath});
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(jobPath)));

    const auto files = storeToArchive(job, log);
    ASSERT_EQ(files.size(), 3u);
    const QImage pages[] = {colour, mono, shown};
    for (size_t i = 0; i < files.size(); ++i)
        expectPixelsOf(files[i]->getDataset(), pages[i], int(i) + 1);
}

// A driver's private tag whose value lies past the end of the file: the page's reader does not read it, so the
// page is whole and stored with its pixels.
TEST(StoreTiffTest, TiffWithAPrivateTagWhoseValueLiesPastItsEndIsStored)
{
    LogCapture log;
    QTemporaryDir tmp;
    const QString spool = QDir(tmp.path()).canonicalPath();

    const QImage source = photo(QSize(40, 24)).convertToFormat(QImage::Format_RGB32);
    const QString plainPath = spool + QStringLiteral("/plain.tif");
    ASSERT_TRUE(writeTiff(plainPath, {source}));
    QFile plain(plainPath);
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    const QByteArray tiff = withTiffEntryPastItsEnd(plain.readAll(), 65000, 7, 100);
    ASSERT_FALSE(tiff.isEmpty());
    const QString pagePath = spool + QStringLiteral("/page.tif");
    QFile page(pagePath);
    ASSERT_TRUE(page.open(QIODevice::WriteOnly) && page.write(tiff) == tiff.size());
    page.close();
    const QString jobPath = writeJobFile(spool, QStringLiteral("job"), QDate::currentDate(), QTime::currentTime(),
                                         {pagePath});
    Job job;
    ASSERT_TRUE(job.parse(QFileInfo(jobPath)));

    const auto files = storeToArchive(job, log);
    ASSERT_EQ(files.size(), 1u);
    expectPixelsOf(files[0]->getDataset(), source, 1);
}

} // namespace
