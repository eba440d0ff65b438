// A driver may drop a job file while it still writes the job's pages. The job waits while a page changes or
// ends before its picture, and sends each page whole once its driver has finished it, without a touch; a page
// that its reader reads is sent at once, whatever its shape looks like; a page left cut short is never sent,
// and its job is held with the reader's ERROR once the page has stood unchanged for the quiet minute. A page
// whose structure no more bytes can mend goes to the reader at once.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/smallfilesystem.h"
#include "core/log.h"
#include "pages/pagereader.h"
#include "spool/spoolfile.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageWriter>
#include <QTimer>
#include <QtEndian>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    return writer.write(image) ? bytes : QByteArray();
}

QByteArray tiffBytes(const QList<QImage>& frames)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.tif"));
    QFile file(path);
    return writeTiff(path, frames) && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A GIF of the image's colours (at most 256), its LZW codes kept at 9 bits by a clear code before the table
// grows: what a simple driver writes.
QByteArray gifBytes(const QImage& source)
{
    const QImage image = source.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    QByteArray gif("GIF89a");
    const auto u16 = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    u16(image.width());
    u16(image.height());
    gif.append(char(0xf7)).append('\0').append('\0');
    for (int i = 0; i < 256; ++i) {
        const QRgb colour = i < image.colorCount() ? image.color(i) : 0;
        gif.append(char(qRed(colour))).append(char(qGreen(colour))).append(char(qBlue(colour)));
    }
    gif.append(',');
    u16(0);
    u16(0);
    u16(image.width());
    u16(image.height());
    gif.append('\0').append(char(8));
    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    const auto code = [&](int value) {
        bits |= quint32(value) << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            data.append(char(bits & 0xff));
    };
    int run = 0;
    code(256);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (run++ == 250) {
                code(256);
                run = 1;
            }
            code(image.pixelIndex(x, y));
        }
    }
    code(257);
    if (count > 0)
        data.append(char(bits & 0xff));
    for (int at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        gif.append(char(block.size())).append(block);
    }
    gif.append('\0').append(';');
    return gif;
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray withFileSizeField(QByteArray bmp, quint32 size)
{
    for (int i = 0; i < 4; ++i)
        bmp[2 + i] = char((size >> (8 * i)) & 0xff);
    return bmp;
}

struct PageKind {
    const char* name;
    std::function<QByteArray(const QImage&)> make;
    // How many bytes of the file its picture takes: what may follow (a trailer, padding, a PNG's last CRC, a
    // GIF's trailer byte) is no part of it, and a file cut there is whole.
    int after = 0;
};

const QImage& sourcePage()
{
    static const QImage page = photo(QSize(96, 64)).convertToFormat(QImage::Format_RGB32);
    return page;
}

const PageKind pageKinds[] = {
    {"Png", [](const QImage& image) { return encoded(image, "png"); }, 4},
    {"Jpeg", [](const QImage& image) { return jpegBytes(image); }},
    {"ProgressiveJpeg", [](const QImage& image) { return jpegBytes(image, true); }},
    {"JpegWithTrailer", [](const QImage& image) { return jpegBytes(image) + QByteArray(8192, '\x55'); }, 8192},
    {"Bmp", [](const QImage& image) { return encoded(image, "bmp"); }},
    {"BmpWithoutSize", [](const QImage& image) { return withFileSizeField(encoded(image, "bmp"), 0); }},
    {"BmpSizeTooLarge", [](const QImage& image) { return withFileSizeField(encoded(image, "bmp"), 1u << 24); }},
    {"Gif", [](const QImage& image) { return gifBytes(image); }, 1},
    {"GifWithoutTrailer", [](const QImage& image) { return gifBytes(image).chopped(1); }},
    {"GifWithJunkAfterTrailer", [](const QImage& image) { return gifBytes(image) + QByteArray("\n\0\0junk", 7); }, 8},
    {"Tiff", [](const QImage& image) { return tiffBytes({image}); }},
    {"Ppm", [](const QImage& image) { return encoded(image, "ppm"); }},
    {"Webp", [](const QImage& image) { return encoded(image.convertToFormat(QImage::Format_RGB888), "webp"); }},
    // Its array's close ends it; a newline follows.
    {"Xbm", [](const QImage& image) { return encoded(image.convertToFormat(QImage::Format_Mono), "xbm"); }, 1},
};

// Where a page is cut while its job file is already there.
enum class Cut { None, Quarter, Half, LastByte };

struct Case {
    PageKind kind;
    Cut cut;
    // The rest is written a few seconds later; otherwise the page stays cut short.
    bool completed;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.kind.name << " cut " << int(c.cut) << (c.completed ? " completed" : " left cut");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    static const char* cuts[] = {"Whole", "CutAtAQuarter", "CutInHalf", "CutByOneByte"};
    return std::string(info.param.kind.name) + cuts[int(info.param.cut)]
        + (info.param.cut == Cut::None ? "" : info.param.completed ? "ThenCompleted" : "LeftCut");
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const PageKind& kind : pageKinds) {
        all.push_back({kind, Cut::None, true});
        for (const Cut cut : {Cut::Quarter, Cut::Half, Cut::LastByte})
            all.push_back({kind, cut, true});
        all.push_back({kind, Cut::Half, false});
    }
    return all;
}

class PageWaitTest : public AppTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        spoolPath = QDir(spool()).canonicalPath();
        ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
            << archive.output().toStdString();
        ASSERT_TRUE(configureService());
    }

    // Builds the service anew with a workflow that stores every page (a store that fails holds the job).
    bool configureService()
    {
        app.reset();
        const QString store = QStringLiteral("<ActionsList><Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                             "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                             "</ConnectionParameters><Colormode mode=\"RGB\"/></Store></ActionsList>")
                                  .arg(archive.port());
        return configure(QStringLiteral("<General><CheckingInterval>1</CheckingInterval></General>"), store,
                         QStringLiteral("<Workflow><Perform action=\"Archive\" onError=\"Hold\"/></Workflow>"));
    }

    void TearDown() override
    {
        setLogClock(nullptr);
        SpoolFile::setBetweenCheckAndAct(nullptr);
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
        AppTest::TearDown();
    }

    static void runChecks(int milliseconds)
    {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // Runs the service's checks until the archive holds `count' instances, or for the time given.
    bool receivedWithin(int milliseconds, size_t count = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            runChecks(200);
            if (receivedInstances(archive.directory()).size() >= count)
                return true;
        }
        return false;
    }

    // Each received instance's RGB pixels (`count' of them) are those the page reader decodes from the whole page.
    void expectPixelsOf(const QByteArray& whole, size_t count = 1)
    {
        QBuffer buffer;
        buffer.setData(whole);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("page")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.write(whole) == whole.size() && file.seek(0));
        QString reason;
        const QImage decoded = loadPageImage(file, &reason).convertToFormat(QImage::Format_RGB888);
        ASSERT_FALSE(decoded.isNull()) << reason.toStdString();
        const auto instances = receivedInstances(archive.directory());
        ASSERT_EQ(instances.size(), count);
        for (const auto& instance : instances) {
            const Uint8* pixels = nullptr;
            unsigned long length = 0;
            ASSERT_TRUE(instance->getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
            ASSERT_GE(length, unsigned(decoded.width() * decoded.height() * 3));
            for (int y = 0; y < decoded.height(); ++y)
                ASSERT_EQ(memcmp(pixels + y * decoded.width() * 3, decoded.constScanLine(y), size_t(decoded.width()) * 3), 0)
                    << "row " << y;
        }
    }

    QString spoolPath;
    DicomPeer archive;
};

TEST_P(PageWaitTest, PageIsSentWholeAndOnlyWhole)
{
    const Case c = GetParam();
    const QByteArray whole = c.kind.make(sourcePage());
    if (whole.isEmpty())
        GTEST_SKIP() << "Qt writes no such page here";
    const qint64 picture = whole.size() - c.kind.after;
    const qint64 cutAt = c.cut == Cut::None ? whole.size()
        : c.cut == Cut::Quarter             ? picture / 4
        : c.cut == Cut::Half                ? picture / 2
                                            : picture - 1;
    const QString page = spoolPath + QStringLiteral("/page1.img");
    ASSERT_TRUE(writeFile(page, whole.left(cutAt)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    ASSERT_FALSE(jobFile.isEmpty());

    if (c.cut == Cut::None) {
        EXPECT_TRUE(receivedWithin(8000));
        expectPixelsOf(whole);
        EXPECT_FALSE(QFile::exists(jobFile));
        return;
    }
    // The job file is found at the second check; the page is still being written.
    runChecks(2500);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    if (c.completed) {
        QFile file(page);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(whole.mid(cutAt)), whole.size() - cutAt);
        file.close();
        EXPECT_TRUE(receivedWithin(10000));
        expectPixelsOf(whole);
        EXPECT_FALSE(QFile::exists(jobFile));
        return;
    }
    // Left cut: once it has stood unchanged for the quiet minute (the service's clock, moved on here), the page
    // reader decides, and refuses it.
    setLogClock([] { return QDateTime::currentDateTime().addSecs(120); });
    runChecks(3500);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_TRUE(QFile::exists(jobFile));
    EXPECT_TRUE(QFile::exists(page));
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&page](const QString& line) {
        return line.startsWith(QLatin1String("[ERROR"))
            && line.contains(QStringLiteral("Image file: `%1' has unsupported format.").arg(page));
    })) << "no ERROR of the page reader";
    EXPECT_FALSE(log.contains(QStringLiteral("is not a complete image")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageWaitTest, ::testing::ValuesIn(cases()), caseName);

class PageWriterTest : public PageWaitTest {};

// A driver that appends to its page while the service copies it: the job waits, then sends the whole page.
TEST_F(PageWriterTest, PageThatGrowsWhileItIsCopiedIsWaitedFor)
{
    const QByteArray whole = encoded(sourcePage(), "png");
    const QString page = spoolPath + QStringLiteral("/page1.png");
    ASSERT_TRUE(writeFile(page, whole.left(whole.size() / 3)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    int appended = 0;
    SpoolFile::setBetweenCheckAndAct([&](const QString& path) {
        if (path != page || appended == 2)
            return;
        QFile file(page);
        const qint64 from = whole.size() / 3 * (appended + 1);
        if (file.open(QIODevice::Append))
            file.write(whole.mid(from, appended == 1 ? -1 : whole.size() / 3));
        ++appended;
    });
    EXPECT_TRUE(receivedWithin(10000));
    expectPixelsOf(whole);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A job that waits is told once: its later checks add no lines until the wait ends.
TEST_F(PageWriterTest, WaitingJobIsLoggedOnce)
{
    const QByteArray whole = encoded(sourcePage(), "png");
    const QString page = spoolPath + QStringLiteral("/page1.png");
    ASSERT_TRUE(writeFile(page, whole.left(whole.size() / 2)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    runChecks(6500);
    const auto count = [this](const QString& text) {
        int n = 0;
        for (const QString& line : log.lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count(QStringLiteral("New job file found")), 1);
    EXPECT_EQ(count(QStringLiteral("Processing job defined in file")), 1);
    EXPECT_EQ(count(QStringLiteral("The job waits for it.")), 1);
    EXPECT_EQ(count(QStringLiteral("Job processing finished.")), 1);
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(whole.mid(whole.size() / 2));
    file.close();
    EXPECT_TRUE(receivedWithin(8000));
    EXPECT_EQ(count(QStringLiteral("Processing job defined in file")), 2);
}

// How many lines of the log contain the text.
int linesWith(const LogCapture& log, const QString& text)
{
    int n = 0;
    for (const QString& line : log.lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// A page that no reader reads, of a format judged by change alone: its job first waits one check, then its run
// holds it with the reader's ERROR at once, though the job is watched afterwards; its later checks add no line.
TEST_F(PageWriterTest, PageRefusedAfterAWaitIsToldWhenTheJobIsHeld)
{
    const QString page = spoolPath + QStringLiteral("/page1.tga");
    ASSERT_TRUE(writeFile(page, QByteArray(3000, '\x5a')));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    const QString refused = QStringLiteral("Image file: `%1' has unsupported format.").arg(page);
    runChecks(5000);
    EXPECT_EQ(linesWith(log, refused), 1);
    runChecks(3000);
    EXPECT_EQ(linesWith(log, refused), 1);
    EXPECT_EQ(linesWith(log, QStringLiteral("Processing job defined in file")), 2);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_TRUE(QFile::exists(jobFile));
}

// A PPM, a format whose structure is not judged, cut short: taken once it stood unchanged from one check to the
// next, and refused by its reader, which holds the job with its ERROR. Another file then renamed over the page's
// name is not the file the job read: the job says so, as it does for a judged format, when it is watched and
// when it is run again (its job file touched), and the reader's ERROR is not repeated.
TEST_F(PageWriterTest, CutPpmReplacedByAnotherFileIsNotTheFileTheJobRead)
{
    const QByteArray whole = encoded(sourcePage(), "ppm");
    ASSERT_FALSE(whole.isEmpty());
    const QString page = spoolPath + QStringLiteral("/page1.ppm");
    ASSERT_TRUE(writeFile(page, whole.left(whole.size() / 2)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    const QString refused = QStringLiteral("Image file: `%1' has unsupported format.").arg(page);
    runChecks(5000);
    ASSERT_EQ(linesWith(log, refused), 1);

    const QString staged = page + QStringLiteral(".staged");
    ASSERT_TRUE(writeFile(staged, whole));
    ASSERT_EQ(std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(page).constData()), 0);
    runChecks(2500);
    ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);
    runChecks(3500);

    EXPECT_EQ(linesWith(log, refused), 1);
    EXPECT_GE(linesWith(log, QStringLiteral("Image file: `%1' is not the file the job read. Holding job.").arg(page)), 1);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_TRUE(QFile::exists(jobFile));
}

// libtiff writes a TIFF's header with a first-directory offset of 0 and patches it in after the strips: the page
// is still its writer's until the job has its copy, so the job waits and stores the finished page.
TEST_F(PageWriterTest, TiffWrittenInLibtiffsOrderIsStoredWhenFinished)
{
    const QByteArray whole = tiffBytes({sourcePage()});
    ASSERT_GT(whole.size(), 64);
    const qint64 cutAt = whole.size() / 2;
    QByteArray first = whole.left(cutAt);
    first.replace(4, 4, QByteArray(4, '\0'));
    const QString page = spoolPath + QStringLiteral("/page1.tif");
    ASSERT_TRUE(writeFile(page, first));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    runChecks(2500);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(cutAt));
    ASSERT_EQ(file.write(whole.mid(cutAt)), whole.size() - cutAt);
    ASSERT_TRUE(file.seek(4));
    ASSERT_EQ(file.write(whole.mid(4, 4)), 4);
    file.close();
    EXPECT_TRUE(receivedWithin(10000));
    expectPixelsOf(whole);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A copy tool sets the page's time after its last write (cp -p, rsync -t): here just as the service copies it.
// The page is the same file, still its writer's: the job waits a check and stores it once.
TEST_F(PageWriterTest, PageGivenAnOlderTimeAfterItsLastWriteIsStoredOnce)
{
    const QByteArray whole = encoded(sourcePage(), "png");
    const QString page = spoolPath + QStringLiteral("/page1.png");
    ASSERT_TRUE(writeFile(page, whole));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    bool timeSet = false;
    SpoolFile::setBetweenCheckAndAct([&](const QString& path) {
        if (path != page || timeSet)
            return;
        QFile file(page);
        timeSet = file.open(QIODevice::ReadWrite)
            && file.setFileTime(now.addSecs(-3600), QFileDevice::FileModificationTime);
    });
    EXPECT_TRUE(receivedWithin(10000));
    EXPECT_TRUE(timeSet);
    expectPixelsOf(whole);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// Qt's reader fills the rows of a cut XBM with white: a driver that writes one in parts, with pauses longer than
// the checking interval, has it sent whole.
TEST_F(PageWriterTest, XbmWrittenInFourPartsFiveSecondsApartIsStoredWhole)
{
    const QByteArray whole = encoded(sourcePage().convertToFormat(QImage::Format_Mono), "xbm");
    const QString page = spoolPath + QStringLiteral("/page1.xbm");
    const qsizetype part = whole.size() / 4;
    ASSERT_TRUE(writeFile(page, whole.left(part)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    for (int written = 1; written < 4; ++written) {
        runChecks(5000);
        ASSERT_TRUE(receivedInstances(archive.directory()).empty()) << "sent with " << written << " parts of 4";
        QFile file(page);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(whole.mid(written * part, written == 3 ? -1 : part)), written == 3 ? whole.size() - 3 * part : part);
    }
    EXPECT_TRUE(receivedWithin(8000));
    expectPixelsOf(whole);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A driver drops a two-page job's file while it still writes page 2, and the service is killed while it copies
// page 1, before it has looked at page 2. The driver finishes page 2 meanwhile: the next run waits for it as the
// first run would have (no run has looked at it), and stores both pages.
TEST_F(PageWriterTest, JobKilledWhileItCopiesItsFirstPageStoresBothOnceTheSecondIsFinished)
{
    const QByteArray whole = encoded(sourcePage(), "png");
    const QString page1 = spoolPath + QStringLiteral("/page1.png");
    const QString page2 = spoolPath + QStringLiteral("/page2.png");
    ASSERT_TRUE(writeFile(page1, whole));
    ASSERT_TRUE(writeFile(page2, whole.left(whole.size() / 2)));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page1, page2});
    ASSERT_FALSE(jobFile.isEmpty());
    // The first run, killed (in a child process) between its look at page 1 and its copy.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SpoolFile::setBetweenCheckAndAct([&page1](const QString& path) {
            if (path == page1)
                ::_exit(0);
        });
        app->processFile(QFileInfo(jobFile));
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run was not killed at its copy of page 1";
    QFile file(page2);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(whole.mid(whole.size() / 2)), whole.size() - whole.size() / 2);
    file.close();

    EXPECT_TRUE(receivedWithin(15000, 2));
    expectPixelsOf(whole, 2);
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// The same job whose copy of page 1 meets a full disk (the private state's file system): the job is held with the
// system's error. Once there is room again, the driver has finished page 2 and the job file is touched to run the
// job again: both pages are stored.
TEST_F(PageWriterTest, JobWhoseFirstCopyMetAFullDiskStoresBothOnceTheSecondIsFinished)
{
    app.reset();
    SmallFileSystem state(tmp.path() + QStringLiteral("/state"), "size=1m,mode=0700");
    if (!state.mounted())
        GTEST_SKIP() << state.error().toStdString();
    ASSERT_TRUE(configureService());
    const QByteArray whole = encoded(sourcePage(), "png");
    const QString page1 = spoolPath + QStringLiteral("/page1.png");
    const QString page2 = spoolPath + QStringLiteral("/page2.png");
    ASSERT_TRUE(writeFile(page1, whole));
    ASSERT_TRUE(writeFile(page2, whole.left(whole.size() / 2)));
    // The disk fills up just before the first copy.
    const QString filler = state.path() + QStringLiteral("/filler");
    bool filled = false;
    SpoolFile::setBetweenCheckAndAct([&](const QString& path) {
        if (path == page1 && !filled)
            filled = SmallFileSystem::fill(filler);
    });
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page1, page2});
    ASSERT_FALSE(jobFile.isEmpty());
    runChecks(3500);
    ASSERT_TRUE(filled);
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' cannot be copied for the job. Holding job. No space left "
                                            "on device").arg(page1)));
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());

    ASSERT_TRUE(QFile::remove(filler));
    QFile file(page2);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(whole.mid(whole.size() / 2)), whole.size() - whole.size() / 2);
    file.close();
    ASSERT_EQ(::utime(QFile::encodeName(jobFile).constData(), nullptr), 0);

    EXPECT_TRUE(receivedWithin(15000, 2));
    expectPixelsOf(whole, 2);
    EXPECT_FALSE(log.contains(QStringLiteral("is not the file the job read")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A BMP whose header its reader refuses, whatever follows it, is not waited for: its job is held with the
// reader's ERROR in the job's first run.
TEST_F(PageWriterTest, BmpOfWidth0HoldsItsJobAtOnce)
{
    QByteArray bmp = encoded(sourcePage(), "bmp");
    for (int i = 0; i < 4; ++i)
        bmp[18 + i] = '\0';
    const QString page = spoolPath + QStringLiteral("/page1.bmp");
    ASSERT_TRUE(writeFile(page, bmp));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    runChecks(4500);
    const QStringList lines = log.lines();
    const auto error = std::find_if(lines.cbegin(), lines.cend(), [&page](const QString& line) {
        return line.startsWith(QLatin1String("[ERROR"))
            && line.contains(QStringLiteral("Image file: `%1' has unsupported format. Unable to read image data").arg(page));
    });
    ASSERT_NE(error, lines.cend()) << "no ERROR of the page reader";
    // In the job's first run: no run that waited came before it.
    EXPECT_EQ(std::count_if(lines.cbegin(), error,
                            [](const QString& line) { return line.contains(QLatin1String("Processing job defined in file")); }),
              1);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_TRUE(QFile::exists(jobFile));
    EXPECT_EQ(readWhole(page), bmp);
}

// A whole one-image TIFF with a driver's private tag whose value lies past its end: its reader does not read that
// value, so the page is not waited for as cut; it is sent at once with the source page's pixels.
TEST_F(PageWriterTest, TiffWithAPrivateTagWhoseValueLiesPastItsEndIsSentAtOnce)
{
    const QByteArray whole = withTiffEntryPastItsEnd(tiffBytes({sourcePage()}), 65000, 7, 100);
    ASSERT_FALSE(whole.isEmpty());
    const QString page = spoolPath + QStringLiteral("/page1.tif");
    ASSERT_TRUE(writeFile(page, whole));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    EXPECT_TRUE(receivedWithin(10000));
    const auto instances = receivedInstances(archive.directory());
    ASSERT_EQ(instances.size(), 1u);
    const QImage source = sourcePage().convertToFormat(QImage::Format_RGB888);
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    ASSERT_TRUE(instances.front()->getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
    ASSERT_GE(length, unsigned(source.width() * source.height() * 3));
    for (int y = 0; y < source.height(); ++y)
        ASSERT_EQ(memcmp(pixels + y * source.width() * 3, source.constScanLine(y), size_t(source.width()) * 3), 0)
            << "row " << y;
    EXPECT_FALSE(log.contains(QStringLiteral("is not complete yet")));
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    EXPECT_FALSE(QFile::exists(jobFile));
}

// A TIFF of two images whose writer stopped inside the second: waited for while it may still be written, then
// held with the reader's ERROR; its first image is never sent as the page.
TEST_F(PageWriterTest, TwoImageTiffCutInsideItsSecondImageIsNeverStored)
{
    const QByteArray whole = tiffBytes({sourcePage(), photo(QSize(200, 150))});
    // The second directory follows the second image's strips.
    const quint32 first = qFromLittleEndian<quint32>(whole.constData() + 4);
    const quint32 second = qFromLittleEndian<quint32>(
        whole.constData() + first + 2 + qFromLittleEndian<quint16>(whole.constData() + first) * 12);
    ASSERT_GT(second, first + 1000);
    const QByteArray cut = whole.left(second - 500);
    const QString page = spoolPath + QStringLiteral("/page1.tif");
    ASSERT_TRUE(writeFile(page, cut));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spoolPath, QStringLiteral("a"), now.date(), now.time(), {page});
    runChecks(2500);
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' is not complete yet (the TIFF data ends before the "
                                            "directory of its next image: the file is cut short). The job waits for it.")
                                 .arg(page)));
    EXPECT_FALSE(log.contains(QStringLiteral("Holding job")));
    setLogClock([] { return QDateTime::currentDateTime().addSecs(120); });
    runChecks(3500);
    EXPECT_TRUE(receivedInstances(archive.directory()).empty());
    EXPECT_TRUE(log.contains(QStringLiteral("Image file: `%1' has unsupported format. the TIFF data ends before the "
                                            "directory of its next image: the file is cut short")
                                 .arg(page)));
    EXPECT_TRUE(QFile::exists(jobFile));
    EXPECT_EQ(readWhole(page), cut);
}

} // namespace
