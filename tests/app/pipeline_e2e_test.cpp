// Jobs through the service program as a site runs it: the page images edited on disk, the job's dataset
// filled, the pages stored into a real archive, and what stays in the spool directory when a store fails.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"

#include <QColor>
#include <QFile>
#include <QImage>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <iostream>

namespace {

const QString jobFinished = QStringLiteral("Job processing finished.");
const QString jobHeld = QStringLiteral("Job is holded. Terminating processing.");

// A `Store` action named "Archive" that sends to the loopback port.
QByteArray storeAction(quint16 port)
{
    return "<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host>"
           "<Port>" + QByteArray::number(port) + "</Port><AssociationTimeout>10</AssociationTimeout>"
           "</ConnectionParameters></Store>";
}

class PipelineTest : public ServiceProcessTest {
protected:
    // A failed test shows the service's log and the archive's output.
    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Service log:\n" << service.logLines().join(QLatin1Char('\n')).toStdString() << '\n'
                      << "Archive output:\n" << archive.output().toStdString() << '\n';
    }

    bool startArchive(const QStringList& options = {})
    {
        return archive.start(QStringLiteral("storescp"),
                             options + QStringList{QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")});
    }

    // Log lines of the level ("ERROR", "INFO", ...) with the message, at whatever depth of the log's blocks.
    int countLines(const char* level, const QString& message) const
    {
        const QString head = QStringLiteral("[%1] : ").arg(QLatin1String(level), -11);
        int count = 0;
        for (const QString& line : service.logLines())
            count += (line.startsWith(head) && line.mid(head.size()).trimmed() == message) ? 1 : 0;
        return count;
    }

    // A job held by a failed action: the log says so, nothing of the job was removed and every one of its
    // files is still there.
    void expectHeldWithItsFiles(const QStringList& names) const
    {
        EXPECT_EQ(countLines("INFO", QStringLiteral("Performed action encoutered error. Holding.")), 1);
        EXPECT_EQ(countLines("INFO", jobHeld), 1);
        EXPECT_EQ(service.countLines(QStringLiteral("Removing job files.")), 0);
        EXPECT_EQ(service.countLines(QStringLiteral("Removed: `")), 0);
        for (const QString& name : names)
            EXPECT_TRUE(exists(name)) << name.toStdString();
    }

    DicomPeer archive;
};

TEST_F(PipelineTest, PageIsTurnedAndScaledOnDiskBeforeTheStoreFailsAndTheJobIsHeld)
{
    ASSERT_TRUE(start("<Workflow><Perform action=\"Turn\"/><Perform action=\"Scale\"/><Perform action=\"Archive\"/>"
                      "</Workflow>",
                      "<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>"
                      "<Resize name=\"Scale\"><Width>10</Width><Height>20</Height><Aspect>ignore</Aspect></Resize>"
                      + storeAction(freeLoopbackPort()) + "</ActionsList>"));

    // A white page 40 wide and 20 high with a red square of 8 in its top-left corner.
    QImage page(40, 20, QImage::Format_RGB32);
    page.fill(Qt::white);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            page.setPixel(x, y, qRgb(255, 0, 0));
    const QString pagePath = spool() + QStringLiteral("/turned-1.png");
    ASSERT_TRUE(page.save(pagePath));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobPath = writeJobFile(spool(), QStringLiteral("turned"), now.date(), now.time(), {pagePath});
    ASSERT_FALSE(jobPath.isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));

    // Turned clockwise to 20 x 40, which puts the square at the top right, then scaled to 10 x 20: the
    // square is 4 wide at the top right, every other corner stays white.
    const QImage edited(pagePath);
    ASSERT_FALSE(edited.isNull());
    EXPECT_EQ(edited.width(), 10);
    ASSERT_EQ(edited.height(), 20);
    const auto colour = [&edited](int x, int y) { return QColor(edited.pixel(x, y)).name(); };
    const QString red = QStringLiteral("#ff0000");
    const QString white = QStringLiteral("#ffffff");
    EXPECT_EQ(colour(9, 0), red);
    EXPECT_EQ(colour(6, 3), red);
    EXPECT_EQ(colour(0, 0), white);
    EXPECT_EQ(colour(5, 0), white);
    EXPECT_EQ(colour(9, 4), white);
    EXPECT_EQ(colour(0, 19), white);
    EXPECT_EQ(colour(9, 19), white);

    EXPECT_EQ(countLines("ERROR", QStringLiteral("Unable to establish connection.")), 1);
    expectHeldWithItsFiles({QStringLiteral("turned.dxi"), QStringLiteral("turned-1.png")});
}

TEST_F(PipelineTest, TaggedPagesAreStoredAsSecondaryCaptureAndTheJobIsRemoved)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(start("<Workflow><Perform action=\"Patient\"/><Perform action=\"Archive\"/></Workflow>",
                      "<ActionsList><SetTag name=\"Patient\" tag=\"(0010,0020)\">PID-42</SetTag>"
                      + storeAction(archive.port()) + "</ActionsList>"));

    const QString jobPath = writeJob(spool(), QStringLiteral("report"), QDateTime::currentDateTime(), 2);
    ASSERT_FALSE(jobPath.isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));

    const auto files = receivedInstances(archive.directory());
    ASSERT_EQ(files.size(), 2u);
    for (size_t i = 0; i < files.size(); ++i) {
        DcmDataset* dataset = files[i]->getDataset();
        EXPECT_EQ(dicomText(dataset, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
        EXPECT_EQ(dicomText(dataset, DCM_PatientID), "PID-42");
        EXPECT_EQ(dicomText(dataset, DCM_InstanceNumber), OFString(std::to_string(i + 1).c_str()));
        EXPECT_EQ(dicomText(dataset, DCM_Rows), "8");
        EXPECT_EQ(dicomText(dataset, DCM_Columns), "8");
    }

    EXPECT_EQ(service.countLines(jobHeld), 0);
    EXPECT_EQ(countLines("INFO", QStringLiteral("Removing job files.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Removed: `%1'.").arg(jobPath)), 1);
    for (const char* name : {"report.dxi", "report-1.png", "report-2.png"})
        EXPECT_FALSE(exists(QLatin1String(name))) << name;
}

// The sample configuration as shipped, on a job from its workstation: the instance it stores passes the IOD
// validator, although the workflow sets an Institution Name and no Manufacturer.
TEST_F(PipelineTest, SampleConfigurationStoresAValidInstance)
{
    ASSERT_TRUE(startArchive({QStringLiteral("+xr")})) << archive.output().toStdString();
    QFile sample(QStringLiteral(ORVELLO_TEST_SOURCE_DIR "/../sample/config/config.xml"));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    QByteArray config = sample.readAll();
    config.replace("@ARCHIVE_PORT@", QByteArray::number(archive.port()));
    ASSERT_TRUE(service.writeConfig(config));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Parsing configuration file finished.")));

    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_FALSE(writeJob(spool(), QStringLiteral("sample"), now.date(), now.time(), 1, "sample-client").isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));

    const auto files = receivedInstances(archive.directory());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dicomText(files[0]->getDataset(), DCM_InstitutionName), "Orvello Sample Hospital");
    for (const QFileInfo& file : QDir(archive.directory()).entryInfoList({QStringLiteral("SC.*")}, QDir::Files))
        EXPECT_EQ(validatorErrors(file.filePath()), QStringList()) << file.fileName().toStdString();
}

// The service stopped after a store that failed and started again with the archive up: the job runs from
// the page as the driver wrote it, so the archive gets it turned once, and no kept original stays behind.
TEST_F(PipelineTest, JobRunAgainAfterARestartIsStoredTurnedOnce)
{
    const QByteArray workflow = "<Workflow><Perform action=\"Turn\"/><Perform action=\"Archive\"/></Workflow>";
    const QByteArray turn = "<Rotate name=\"Turn\"><Angle>90</Angle></Rotate>";
    ASSERT_TRUE(start(workflow, "<ActionsList>" + turn + storeAction(freeLoopbackPort()) + "</ActionsList>"));
    QImage page(40, 20, QImage::Format_RGB32);
    page.fill(Qt::white);
    page.setPixel(0, 0, qRgb(255, 0, 0));
    const QString pagePath = spool() + QStringLiteral("/turned-1.png");
    ASSERT_TRUE(page.save(pagePath));
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_FALSE(writeJobFile(spool(), QStringLiteral("turned"), now.date(), now.time(), {pagePath}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));
    expectHeldWithItsFiles({QStringLiteral("turned.dxi"), QStringLiteral("turned-1.png")});
    service.stop();

    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(start(workflow, "<ActionsList>" + turn + storeAction(archive.port()) + "</ActionsList>"));
    ASSERT_TRUE(service.waitForLine(jobFinished, 2));

    const auto files = receivedInstances(archive.directory());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dicomText(files[0]->getDataset(), DCM_Columns), "20");
    EXPECT_EQ(dicomText(files[0]->getDataset(), DCM_Rows), "40");
    // Nothing of the service stays in the spool directory.
    EXPECT_EQ(QDir(spool()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A BMP file of the pixel data with a 40-byte header; the colour table, when given, follows it.
QByteArray bmpFile(int width, int height, int bitsPerPixel, quint32 compression, const QList<QRgb>& colours,
                   const QByteArray& pixels)
{
    const auto le = [](quint32 value, int size) {
        QByteArray bytes;
        for (int i = 0; i < size; ++i)
            bytes += char(value >> (8 * i));
        return bytes;
    };
    QByteArray table;
    for (const QRgb colour : colours)
        table += QByteArray(1, char(qBlue(colour))) + char(qGreen(colour)) + char(qRed(colour)) + '\0';
    const quint32 offset = 14 + 40 + quint32(table.size());
    return "BM" + le(offset + quint32(pixels.size()), 4) + le(0, 4) + le(offset, 4) + le(40, 4) + le(quint32(width), 4)
           + le(quint32(height), 4) + le(1, 2) + le(quint32(bitsPerPixel), 2) + le(compression, 4)
           + le(quint32(pixels.size()), 4) + le(11811, 4) + le(11811, 4) + le(quint32(colours.size()), 4) + le(0, 4)
           + table + pixels;
}

// Two jobs in a row in one service: a colour page of the bytes AB CD EF, then a run-length coded page whose
// runs write 16 pixels of its bottom row and jump past the rest of the picture. The second page is stored
// with every pixel its runs skip at its colour table's entry 0 (white), never the first page's bytes.
TEST_F(PipelineTest, PixelsARunLengthPageSkipsAreStoredAsItsFirstColourAfterAnotherJob)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    ASSERT_TRUE(start("<Workflow><Perform action=\"Archive\"/></Workflow>",
                      "<ActionsList>" + storeAction(archive.port()) + "</ActionsList>"));
    QByteArray colour;
    for (int i = 0; i < 256 * 256; ++i)
        colour += "\xab\xcd\xef";
    const QString colourPath = spool() + QStringLiteral("/colour-1.bmp");
    ASSERT_TRUE(writeFile(colourPath, bmpFile(256, 256, 24, 0, {}, colour)));
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_FALSE(writeJobFile(spool(), QStringLiteral("colour"), now.date(), now.time(), {colourPath}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));
    const auto first = receivedInstances(archive.directory());
    ASSERT_EQ(first.size(), 1u);
    const OFString colourInstance = dicomText(first[0]->getDataset(), DCM_SOPInstanceUID);

    QList<QRgb> greys;
    for (int i = 0; i < 256; ++i)
        greys.append(qRgb(255 - i, 255 - i, 255 - i));
    // 16 pixels of entry 200, an end of line, a delta past the picture, the end of the bitmap.
    const QByteArray runs("\x10\xc8\x00\x00\x00\x02\xff\xff\x00\x01", 10);
    const QString runsPath = spool() + QStringLiteral("/runs-1.bmp");
    ASSERT_TRUE(writeFile(runsPath, bmpFile(256, 256, 8, 1, greys, runs)));
    ASSERT_FALSE(writeJobFile(spool(), QStringLiteral("runs"), now.date(), now.time(), {runsPath}).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished, 2));

    const auto files = receivedInstances(archive.directory());
    ASSERT_EQ(files.size(), 2u);
    DcmDataset* runsPage = files[dicomText(files[0]->getDataset(), DCM_SOPInstanceUID) == colourInstance ? 1 : 0]->getDataset();
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    ASSERT_TRUE(runsPage->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
    ASSERT_EQ(length, 256ul * 256 * 3);
    int wrong = 0;
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            const Uint8 expected = y == 255 && x < 16 ? 55 : 255;
            const Uint8* pixel = pixels + 3 * (256 * y + x);
            if (pixel[0] != expected || pixel[1] != expected || pixel[2] != expected)
                ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(PipelineTest, RefusedStoreHoldsTheJobWithItsFiles)
{
    // storescp answers 0xA700 (out of resources) when it cannot write the file it received.
    ASSERT_TRUE(startArchive({QStringLiteral("-fe"), QStringLiteral("/nonexistent-dir/x")}))
        << archive.output().toStdString();
    ASSERT_TRUE(start("<Workflow><Perform action=\"Archive\" onError=\"Hold\"/></Workflow>",
                      "<ActionsList>" + storeAction(archive.port()) + "</ActionsList>"));

    ASSERT_FALSE(writeJob(spool(), QStringLiteral("refused"), QDateTime::currentDateTime(), 2).isEmpty());
    ASSERT_TRUE(service.waitForLine(jobFinished));

    EXPECT_EQ(countLines("ERROR", QStringLiteral("Response status: `Refused: Out of Resources'.")), 1);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    expectHeldWithItsFiles(
        {QStringLiteral("refused.dxi"), QStringLiteral("refused-1.png"), QStringLiteral("refused-2.png")});
}

} // namespace
