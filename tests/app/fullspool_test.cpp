// A page that cannot be rewritten on a full spool directory stops the job where its workflow says: the
// unedited page never reaches the archive and the job keeps its files.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/smallfilesystem.h"

#include <QImage>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <iostream>

namespace {

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FullSpoolTest : public AppTest {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n'
                      << "Archive output:\n" << archive.output().toStdString() << '\n';
        AppTest::TearDown();
    }

    DicomPeer archive;
};

TEST_F(FullSpoolTest, PageThatCannotBeTurnedHoldsTheJobAndNothingIsStored)
{
    SmallFileSystem disk(spool(), "size=2m,mode=0770");
    if (!disk.mounted())
        GTEST_SKIP() << disk.error().toStdString();
    ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
        << archive.output().toStdString();
    ASSERT_TRUE(configure(
        QStringLiteral("<General/>"),
        QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>"
                       "<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                       "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>10</AssociationTimeout>"
                       "</ConnectionParameters></Store></ActionsList>")
            .arg(archive.port()),
        QStringLiteral("<Workflow><Perform action=\"Turn\" onError=\"Hold\"/><Perform action=\"Archive\"/></Workflow>")));

    // A page of random pixels: its encoded form is far larger than a write buffer, so the writing fails midway.
    // A TIFF page: Qt's PNG writer leaks its row buffer when libpng stops at a write error, which the leak
    // checker of the sanitizer build would report against this test.
    QImage image(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, QRandomGenerator::global()->generate() | 0xff000000u);
    const QString page = disk.path() + QStringLiteral("/turned-1.tif");
    ASSERT_TRUE(image.save(page));
    const QByteArray before = contentsOf(page);
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spool(), QStringLiteral("turned"), now.date(), now.time(), {page});
    ASSERT_FALSE(jobFile.isEmpty());
    ASSERT_TRUE(disk.fill());

    app->processFile(QFileInfo(jobFile));

    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR      ] :         Couldn't rewrite image. No space left on device")))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :     Performed action encoutered error. Holding. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Job is holded. Terminating processing. ")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[INFO       ] :   Removing job files. ")));
    EXPECT_TRUE(lines.filter(QStringLiteral("Storing.")).isEmpty());
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_EQ(contentsOf(page), before);
    EXPECT_TRUE(QFile::exists(jobFile));
}

} // namespace
