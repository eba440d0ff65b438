/*
 * Runs Store::perform against a storescp archive, or against a ScriptedScp peer that answers by
 * script, and inspects the log and the instances the archive wrote. In SetUp, StoreTest writes a
 * spool with page images and a job file listing them, then gives the job's dataset patient and
 * study attributes. Subclasses change the page format and pictures through pageSuffix and
 * pageImages. Each test starts the archive, configures a Store against its port and then performs.
 * Received pixels are compared with encodePixels of the source pages, byte for byte when lossless
 * and by length or mean sample error when lossy.
 */
#include "storequery/codecs.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "spool/job.h"
#include "storequery/store.h"

#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

namespace {

// A job of two small pages with known pixels, its dataset carrying patient and study attributes, and a
// storescp archive to store it in.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool = tmp.path() + QStringLiteral("/spool");
        QDir().mkpath(spool);
        // Called from SetUp rather than the constructor, so a subclass's overrides of pageImages
        // and pageSuffix are the ones used.
        pages = pageImages();
        // Ten header lines, followed by one line for each page file path appended in the loop
        // below.
        QByteArray dxi = "Report.pdf\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\nA4\n300 x 300\nColor\n";
        for (int page = 1; page <= pages.size(); ++page) {
            // Pages are named page1, page2 and so on with the suffix from pageSuffix, and
            // QImage::save picks the file format from that suffix.
            const QString file = spool + QStringLiteral("/page%1.%2").arg(page).arg(pageSuffix());
            ASSERT_TRUE(pages.at(page - 1).save(file));
            dxi += file.toUtf8() + '\n';
        }
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/job.dxi"), dxi));
        ASSERT_TRUE(job.parse(QFileInfo(spool + QStringLiteral("/job.dxi"))));
        // Attributes that every stored instance is expected to carry, as StoreModeTest checks.
        job.dataset()->putAndInsertString(DCM_PatientID, "PID-7");
        job.dataset()->putAndInsertString(DCM_PatientName, "Doe^Jane");
        job.dataset()->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
    }

    // The page files' format, by their suffix.
    virtual QString pageSuffix() const { return QStringLiteral("png"); }

    // Two small pages with known pixels.
    virtual QList<QImage> pageImages() const
    {
        QList<QImage> images;
        for (int page = 0; page < 2; ++page) {
            QImage image(3, 2, QImage::Format_RGB32);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    image.setPixel(x, y, qRgb(40 * (y * 3 + x) + page, 255 - 40 * x, 16 * y));
            images.append(image);
        }
        return images;
    }

    bool startArchive(const QStringList& options = {})
    {
        // The case's own storescp options come first, followed by the output directory and the
        // port placeholder.
        return archive.start(QStringLiteral("storescp"),
                             options + QStringList{QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")});
    }

    // `connection`: further children of ConnectionParameters.
    bool configure(Store& store, const QString& children, int port = 0, const QString& connection = QString())
    {
        // The first arg fills %1 with the port, and the second fills %2 with children after
        // ConnectionParameters and %3 with connection inside it. A port of 0 selects the running
        // archive's port.
        const QString xml = QStringLiteral("<Store name=\"s\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                           "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                           "%3</ConnectionParameters>%2</Store>")
                                .arg(port != 0 ? port : archive.port())
                                .arg(children, connection);
        QDomDocument document;
        // Returns false without calling parse when the XML is not well-formed.
        return document.setContent(xml) && store.parse(document.documentElement());
    }

    // The instances the archive received, ordered by Instance Number.
    std::vector<std::unique_ptr<DcmFileFormat>> received() const { return receivedInstances(archive.directory()); }

    // Declared first and so constructed first, which lets it capture everything SetUp and the test
    // log.
    LogCapture log;
    QTemporaryDir tmp;
    QString spool;
    QList<QImage> pages;
    Job job;
    DicomPeer archive;
};

// Returns 0 when the tag is absent, because the lookup's status is ignored.
Uint16 number(DcmItem* item, const DcmTagKey& tag)
{
    Uint16 value = 0;
    item->findAndGetUint16(tag, value);
    return value;
}

QByteArray pixelBytes(DcmDataset* dataset)
{
    // Decompresses first when the instance arrived compressed.
    dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    // Returns empty when there is no pixel data or it cannot be read as bytes. For a Uint8 array,
    // count is a byte count.
    if (dataset->findAndGetUint8Array(DCM_PixelData, pixels, &count).bad() || pixels == nullptr)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(pixels), int(count));
}

// One expected outcome of storing the two small pages with a colour mode and a compression,
// against an archive started with the given options.
struct ModeCase {
    const char* name;
    const char* colormode;       // Colormode mode, empty for the default
    const char* compression;     // Compression type, empty for none
    QStringList archiveOptions;  // the transfer syntax the archive prefers
    const char* receivedSyntax;  // transfer syntax UID of the received files
    const char* photometric;
    Uint16 bitsAllocated;
    bool exactPixels;            // lossless: pixel bytes compared with the encoding of the page
    // The colour mode whose encodePixels output the received pixels are compared with. It differs
    // from the requested mode where the store narrows the bits, as in grey12JpegLossy.
    int encoding;
    const char* warning = nullptr;  // the run's one WARNING line, without level and indentation; none without
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class StoreModeTest : public StoreTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(StoreModeTest, StoresEveryPageAsItsOwnInstance)
{
    const ModeCase& c = GetParam();
    registerDicomCodecs();
    ASSERT_TRUE(startArchive(c.archiveOptions)) << archive.output().toStdString();
    QString children;
    // An empty field leaves its element out, so the store's defaults apply.
    if (*c.colormode)
        children += QStringLiteral("<Colormode mode=\"%1\"/>").arg(QLatin1String(c.colormode));
    if (*c.compression)
        children += QStringLiteral("<Compression type=\"%1\"/>").arg(QLatin1String(c.compression));
    Store store;
    ASSERT_TRUE(configure(store, children));

    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.lines().last(), QStringLiteral("[SUCCESS    ] : Stored. "));
    QStringList warnings;
    for (const QString& line : log.lines()) {
        if (line.startsWith(QLatin1String("[WARNING")))
            warnings << line;
    }
    // At most one warning is allowed: the case's text, behind the two-space indentation of the
    // run's inner level and followed by the trailing space log lines end with. When the case has
    // no warning, none is allowed.
    EXPECT_EQ(warnings, c.warning != nullptr ? QStringList{QStringLiteral("[WARNING    ] :   %1 ").arg(QLatin1String(c.warning))}
                                             : QStringList())
        << log.lines().join('\n').toStdString();

    const auto files = received();
    ASSERT_EQ(files.size(), 2u) << archive.output().toStdString();
    OFString series;
    for (size_t i = 0; i < files.size(); ++i) {
        DcmDataset* dataset = files[i]->getDataset();
        // Read from the file's meta header, which records the transfer syntax the archive
        // received.
        EXPECT_EQ(dicomText(files[i]->getMetaInfo(), DCM_TransferSyntaxUID), c.receivedSyntax);
        EXPECT_EQ(dicomText(dataset, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
        // Only the first three letters are compared, so "YBR" matches whichever YBR interpretation
        // lossy JPEG arrives in, and MONOCHROME2 is matched as "MON".
        EXPECT_EQ(dicomText(dataset, DCM_PhotometricInterpretation).substr(0, 3), OFString(c.photometric).substr(0, 3));
        EXPECT_EQ(number(dataset, DCM_BitsAllocated), c.bitsAllocated);
        // The 3 × 2 pages from pageImages give 2 rows and 3 columns.
        EXPECT_EQ(number(dataset, DCM_Rows), 2);
        EXPECT_EQ(number(dataset, DCM_Columns), 3);
        EXPECT_EQ(dicomText(dataset, DCM_PatientID), "PID-7");
        EXPECT_EQ(dicomText(dataset, DCM_PatientName), "Doe^Jane");
        EXPECT_EQ(dicomText(dataset, DCM_StudyInstanceUID), "1.2.3.4");
        // Files are sorted by Instance Number, so file i must carry i + 1.
        EXPECT_EQ(dicomText(dataset, DCM_InstanceNumber), OFString(std::to_string(i + 1).c_str()));
        // The first instance's Series Instance UID is the one every later instance must repeat,
        // giving one series per run.
        if (i == 0)
            series = dicomText(dataset, DCM_SeriesInstanceUID);
        EXPECT_EQ(dicomText(dataset, DCM_SeriesInstanceUID), series);
        // Each instance describes only its own compression.
        OFString ratio;
        dataset->findAndGetOFStringArray(DCM_LossyImageCompressionRatio, ratio);
        // A backslash would mean several values, that is, ratios of earlier pages carried into
        // this one.
        EXPECT_EQ(ratio.find('\\'), OFString_npos) << ratio;
        // Lossy data cannot match byte for byte, so only the decoded length is compared.
        if (c.exactPixels)
            EXPECT_EQ(pixelBytes(dataset), encodePixels(pages.at(int(i)), c.encoding)) << "page " << i + 1;
        else
            EXPECT_EQ(pixelBytes(dataset).size(), encodePixels(pages.at(int(i)), c.encoding).size());
    }
}

// The transfer syntax expected whenever nothing was compressed.
const char* const explicitLittle = "1.2.840.10008.1.2.1";

// The cases ending in ToUncompressedArchive start storescp without a syntax option, and every page
// is then expected uncompressed. In grey12JpegLossyToUncompressedArchive the narrowing to 8 bits
// does not happen, so 16 bits and exact pixels are expected.
INSTANTIATE_TEST_SUITE_P(
    Modes, StoreModeTest,
    ::testing::Values(
        ModeCase{"rgb", "", "", {}, explicitLittle, "RGB", 8, true, StoreColorMode::RGB},
        ModeCase{"grey8", "MONOCHROME8", "", {}, explicitLittle, "MONOCHROME2", 8, true, StoreColorMode::MONOCHROME8},
        ModeCase{"grey12", "MONOCHROME12", "", {}, explicitLittle, "MONOCHROME2", 16, true, StoreColorMode::MONOCHROME12},
        ModeCase{"rgbRle", "RGB", "RLE", {QStringLiteral("+xr")}, "1.2.840.10008.1.2.5", "RGB", 8, true,
                 StoreColorMode::RGB},
        ModeCase{"grey12Rle", "MONOCHROME12", "RLE", {QStringLiteral("+xr")}, "1.2.840.10008.1.2.5", "MONOCHROME2", 16,
                 true, StoreColorMode::MONOCHROME12},
        ModeCase{"grey8JpegLossless", "MONOCHROME8", "JPEG_Lossless", {QStringLiteral("+xs")}, "1.2.840.10008.1.2.4.70",
                 "MONOCHROME2", 8, true, StoreColorMode::MONOCHROME8},
        ModeCase{"rgbJpegLossless", "RGB", "JPEG_Lossless", {QStringLiteral("+xs")}, "1.2.840.10008.1.2.4.70", "RGB", 8,
                 true, StoreColorMode::RGB},
        ModeCase{"rgbJpegLossy", "RGB", "JPEG_Lossy", {QStringLiteral("+xy")}, "1.2.840.10008.1.2.4.50", "YBR", 8,
                 false, StoreColorMode::RGB},
        ModeCase{"grey8JpegLossy", "MONOCHROME8", "JPEG_Lossy", {QStringLiteral("+xy")}, "1.2.840.10008.1.2.4.50",
                 "MONOCHROME2", 8, false, StoreColorMode::MONOCHROME8},
        // Baseline JPEG holds 8 bits: a 12-bit page arrives with 8, and the log says so.
        ModeCase{"grey12JpegLossy", "MONOCHROME12", "JPEG_Lossy", {QStringLiteral("+xy")}, "1.2.840.10008.1.2.4.50",
                 "MONOCHROME2", 8, false, StoreColorMode::MONOCHROME8,
                 "Colormode `MONOCHROME12' is stored with 8 bits per pixel: the archive accepted `JPEG_Lossy', whose "
                 "baseline process holds no more."},
        ModeCase{"grey12JpegLossyToUncompressedArchive", "MONOCHROME12", "JPEG_Lossy", {}, explicitLittle,
                 "MONOCHROME2", 16, true, StoreColorMode::MONOCHROME12},
        // An archive that accepts only uncompressed syntaxes still gets every page, uncompressed.
        ModeCase{"rleToUncompressedArchive", "RGB", "RLE", {}, explicitLittle, "RGB", 8, true, StoreColorMode::RGB},
        ModeCase{"jpegLosslessToUncompressedArchive", "MONOCHROME8", "JPEG_Lossless", {}, explicitLittle,
                 "MONOCHROME2", 8, true, StoreColorMode::MONOCHROME8},
        ModeCase{"jpegLossyToUncompressedArchive", "RGB", "JPEG_Lossy", {}, explicitLittle, "RGB", 8, false,
                 StoreColorMode::RGB}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Three different pictures of a few hundred pixels (gradients, a shape, text), so that a page stored with
// another page's pixels, or under another page's pixel description, is far from its source.
QImage picture(int page)
{
    QImage image(320, 240, QImage::Format_RGB32);
    QLinearGradient gradient(0, 0, 320, 240);
    // Each page has its own hues, 120 degrees apart. For page 2 the gradient runs from hue 240 to
    // (240 + 180) % 360 = 60, and the ellipse, centred at x = 240 with a vertical radius of 70,
    // takes hue 300.
    gradient.setColorAt(0, QColor::fromHsv(page * 120, 200, 230));
    gradient.setColorAt(1, QColor::fromHsv((page * 120 + 180) % 360, 255, 60));
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor::fromHsv((page * 120 + 60) % 360, 255, 255));
    painter.drawEllipse(QPoint(80 + 80 * page, 110), 60, 30 + 20 * page);
    painter.setPen(Qt::black);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 28));
    // Labels the pages 1 to 3.
    painter.drawText(20, 220, QStringLiteral("Page %1").arg(page + 1));
    return image;
}

// The samples of an instance's pixel data, decoded, each on the scale 0..1 of its Bits Stored.
std::vector<double> decodedSamples(DcmDataset* dataset)
{
    std::vector<double> samples;
    // A dataset whose pixels cannot be brought to uncompressed form gives no samples, and
    // meanError then reports -1.
    if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return samples;
    // The largest value Bits Stored allows, for example 255 for 8 bits and 4095 for 12, so samples
    // of every mode fall on 0..1.
    const double largest = double((1 << number(dataset, DCM_BitsStored)) - 1);
    // 16-bit data is read as words, and any other width as bytes through pixelBytes.
    if (number(dataset, DCM_BitsAllocated) == 16) {
        const Uint16* words = nullptr;
        unsigned long count = 0;
        if (dataset->findAndGetUint16Array(DCM_PixelData, words, &count).good() && words != nullptr)
            for (unsigned long i = 0; i < count; ++i)
                samples.push_back(words[i] / largest);
    } else {
        const QByteArray bytes = pixelBytes(dataset);
        for (const char byte : bytes)
            samples.push_back(uchar(byte) / largest);
    }
    return samples;
}

// The page's own samples in the colour mode's encoding, on the same scale.
std::vector<double> sourceSamples(const QImage& page, int colorMode)
{
    DcmDataset dataset;
    // decodedSamples reads Bits Allocated and Bits Stored from what putRunAttributes writes here,
    // to choose words or bytes and to scale.
    putRunAttributes(dataset, colorMode);
    const QByteArray bytes = encodePixels(page, colorMode);
    dataset.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(bytes.constData()), bytes.size());
    return decodedSamples(&dataset);
}

// Mean absolute difference of two sample lists on a scale of 0..255; -1 when their lengths differ.
double meanError(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size() || a.empty())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    // Scaled back to 0..255. An average difference of 0.01 on the 0..1 scale gives 2.55, which is
    // under the lossy bound of 3 used below.
    return 255 * sum / double(a.size());
}

struct Compression {
    const char* type;          // Compression type, empty for none
    const char* archiveOption; // the storescp option that makes it prefer that syntax
    const char* syntax;        // its transfer syntax UID
    bool lossy;
};

// Index 0 means no compression. Its archive option is still passed, but with an empty type every
// instance is expected uncompressed.
const Compression compressions[] = {
    {"", "+xr", explicitLittle, false},
    {"RLE", "+xr", "1.2.840.10008.1.2.5", false},
    {"JPEG_Lossless", "+xs", "1.2.840.10008.1.2.4.70", false},
    {"JPEG_Lossy", "+xy", "1.2.840.10008.1.2.4.50", true},
};

// The index into this list is also passed as the colour mode to encodePixels and sourceSamples, so
// the order is taken to follow StoreColorMode's values.
const char* const colorModes[] = {"RGB", "MONOCHROME8", "MONOCHROME12"};

// Colour mode, compression, and whether the archive accepts the compressed syntax (otherwise it accepts only
// uncompressed syntaxes).
using RoundTripCase = std::tuple<int, int, bool>;

class StoreRoundTripTest : public StoreTest, public ::testing::WithParamInterface<RoundTripCase> {
protected:
    // Three distinct 320 × 240 pictures replace the small pages, so each run stores three
    // instances.
    QList<QImage> pageImages() const override { return {picture(0), picture(1), picture(2)}; }
};

// Every page reaches the archive with its own pixels, in the syntax the archive accepted, as an instance the
// IOD validator finds no error in.
TEST_P(StoreRoundTripTest, EveryPageArrivesWithItsOwnPixels)
{
    const int mode = std::get<0>(GetParam());
    const Compression& compression = compressions[std::get<1>(GetParam())];
    const bool compressedArchive = std::get<2>(GetParam());
    registerDicomCodecs();
    // A patient name with letters outside ASCII, for which every instance is then expected to name
    // ISO_IR 100 as its character set.
    writeTagText(*job.dataset(), DcmTag(DCM_PatientName), QStringLiteral("MÜLLER^Jürgen"));
    // When compressedArchive is false, storescp gets no option and takes only uncompressed
    // syntaxes.
    ASSERT_TRUE(startArchive(compressedArchive ? QStringList{QLatin1String(compression.archiveOption)} : QStringList{}))
        << archive.output().toStdString();
    QString children = QStringLiteral("<Colormode mode=\"%1\"/>").arg(QLatin1String(colorModes[mode]));
    if (*compression.type)
        children += QStringLiteral("<Compression type=\"%1\"/>").arg(QLatin1String(compression.type));
    Store store;
    ASSERT_TRUE(configure(store, children));
    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();

    // Data is expected compressed only when a type is configured and the archive takes its syntax.
    // Otherwise every page, lossy type or not, arrives uncompressed and exact.
    const bool compressed = compressedArchive && *compression.type;
    const bool lossy = compressed && compression.lossy;
    const auto files = received();
    ASSERT_EQ(files.size(), 3u) << archive.output().toStdString();
    for (size_t i = 0; i < files.size(); ++i) {
        DcmDataset* dataset = files[i]->getDataset();
        EXPECT_EQ(dicomText(files[i]->getMetaInfo(), DCM_TransferSyntaxUID), compressed ? compression.syntax : explicitLittle);
        EXPECT_EQ(dicomText(dataset, DCM_SpecificCharacterSet), "ISO_IR 100");
        // Only a page that crossed the wire lossy says so, and then with a full Image Type.
        EXPECT_EQ(dicomText(dataset, DCM_LossyImageCompression), lossy ? "01" : "") << "page " << i + 1;
        if (lossy) {
            EXPECT_EQ(dicomText(dataset, DCM_ImageType), "DERIVED\\SECONDARY");
        }
        const std::vector<double> source = sourceSamples(pages.at(int(i)), mode);
        const std::vector<double> stored = decodedSamples(dataset);
        if (lossy) {
            // A lossy page passes with a mean error under 3 on the 0..255 scale.
            EXPECT_LT(meanError(stored, source), 3.0) << "page " << i + 1;
        } else {
            // A lossless page must match byte for byte, and the mean error is printed only to show
            // how far a failing page is off.
            EXPECT_TRUE(pixelBytes(dataset) == encodePixels(pages.at(int(i)), mode))
                << "page " << i + 1 << ", mean error " << meanError(stored, source);
        }
    }
    // Every written file whose name starts with "SC." goes through validatorErrors, which must
    // report nothing.
    for (const QFileInfo& file : QDir(archive.directory()).entryInfoList({QStringLiteral("SC.*")}, QDir::Files))
        EXPECT_EQ(validatorErrors(file.filePath()), QStringList()) << file.fileName().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndCompressions, StoreRoundTripTest,
    ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 4), ::testing::Bool()),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        const char* type = compressions[std::get<1>(info.param)].type;
        return std::string(colorModes[std::get<0>(info.param)]) + "_" + (*type ? type : "Uncompressed")
               + (std::get<2>(info.param) ? "_CompressedArchive" : "_UncompressedArchive");
    });

class StoreBmpPagesTest : public StoreTest, public ::testing::WithParamInterface<int> {
protected:
    // Pages as drivers write them: 24 bits per pixel, and 8 bits through a grey or a colour table.
    QString pageSuffix() const override { return QStringLiteral("bmp"); }
    QList<QImage> pageImages() const override
    {
        return {picture(0), picture(1).convertToFormat(QImage::Format_Grayscale8),
                picture(2).convertToFormat(QImage::Format_Indexed8)};
    }
};

// BMP pages, whose rows go straight into the pixel data, arrive with the pixels of the page as loaded whole.
TEST_P(StoreBmpPagesTest, EveryPageArrivesWithItsOwnPixels)
{
    const int mode = GetParam();
    // No compression is involved, so the archive gets no options and no codecs are registered.
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    Store store;
    ASSERT_TRUE(configure(store, QStringLiteral("<Colormode mode=\"%1\"/>").arg(QLatin1String(colorModes[mode]))));
    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();

    const auto files = received();
    ASSERT_EQ(files.size(), 3u) << archive.output().toStdString();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(pixelBytes(files[i]->getDataset()) == encodePixels(pages.at(int(i)), mode)) << "page " << i + 1;
    for (const QFileInfo& file : QDir(archive.directory()).entryInfoList({QStringLiteral("SC.*")}, QDir::Files))
        EXPECT_EQ(validatorErrors(file.filePath()), QStringList()) << file.fileName().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreBmpPagesTest, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(colorModes[info.param]); });

// A page whose pixels are not square (150 dpi across, 300 dpi down) says so; the square page after it, which
// shares the run's dataset, does not inherit that.
TEST_F(StoreTest, PageOfUnequalResolutionsCarriesItsPixelAspectRatio)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    QImage page = pages.at(0);
    page.setDotsPerMeterX(5906);   // 150 dpi
    page.setDotsPerMeterY(11811);  // 300 dpi
    // The first page is rewritten with unequal resolutions, and the job is told its file changed
    // before the run.
    ASSERT_TRUE(page.save(job.imageFiles().at(0).filePath()));
    job.refreshImageIdentity(job.imageFiles().at(0).filePath());
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();

    const auto files = received();
    ASSERT_EQ(files.size(), 2u);
    // Vertical to horizontal size of a pixel: twice as high as wide.
    EXPECT_EQ(dicomText(files[0]->getDataset(), DCM_PixelAspectRatio), "5906\\11811");
    // The second page keeps equal resolutions, so it must carry no Pixel Aspect Ratio at all.
    EXPECT_FALSE(files[1]->getDataset()->tagExists(DCM_PixelAspectRatio));
    for (const QFileInfo& file : QDir(archive.directory()).entryInfoList({QStringLiteral("SC.*")}, QDir::Files))
        EXPECT_EQ(validatorErrors(file.filePath()), QStringList()) << file.fileName().toStdString();
}

// A lossy instance keeps the identifier it was sent under and names no uncompressed predecessor that no
// archive ever received.
TEST_F(StoreTest, LossyInstanceReferencesNoAbsentInstance)
{
    registerDicomCodecs();
    // "+xy" makes storescp prefer the lossy JPEG syntax, so both pages cross the wire lossy.
    ASSERT_TRUE(startArchive({QStringLiteral("+xy")})) << archive.output().toStdString();
    Store store;
    ASSERT_TRUE(configure(store, QStringLiteral("<Compression type=\"JPEG_Lossy\"/>")));
    log.mark();
    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();

    const auto files = received();
    ASSERT_EQ(files.size(), 2u);
    // The UIDs of every received instance. Any reference must point to one of them.
    QStringList present;
    for (const auto& file : files)
        present << QString::fromLatin1(dicomText(file->getDataset(), DCM_SOPInstanceUID).c_str());
    for (const auto& file : files) {
        DcmDataset* dataset = file->getDataset();
        EXPECT_EQ(dicomText(dataset, DCM_LossyImageCompression), "01");
        DcmSequenceOfItems* sources = nullptr;
        // An instance without a Source Image Sequence references nothing and passes.
        if (dataset->findAndGetSequence(DCM_SourceImageSequence, sources).bad() || sources == nullptr)
            continue;
        for (unsigned long i = 0; i < sources->card(); ++i) {
            const QString referenced =
                QString::fromLatin1(dicomText(sources->getItem(i), DCM_ReferencedSOPInstanceUID).c_str());
            EXPECT_TRUE(present.contains(referenced)) << referenced.toStdString();
        }
    }
}

// A peer that sends its response a byte every 100 ms (some 11 s in all) holds the run no longer than the bound
// of one response's wait, here the DIMSE timeout of 2 s: the run fails within it plus a second, as after any
// response that does not come.
TEST_F(StoreTest, ResponseSentByteByByteIsCutOffAtTheDimseTimeout)
{
    ScriptedScp scp;
    ASSERT_TRUE(scp.start(QStringLiteral("receive\ntrickle 100 0000\n"))) << scp.output().toStdString();
    Store store;
    // DCMTK applies the DIMSE timeout only in nonblocking mode, so both children are set.
    ASSERT_TRUE(configure(store, QString(), scp.port(), QStringLiteral("<BlockingMode>NONBLOCKING</BlockingMode>"
                                                                       "<DimseTimeout>2</DimseTimeout>")));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(store.perform(job));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(log.lines().last(), QStringLiteral("[ERROR      ] : Storing failed. "));
}

TEST_F(StoreTest, JobWithoutPagesOpensAndReleasesAnAssociation)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    // A default-constructed Job lists no pages. The run must still succeed, and the archive must
    // write nothing.
    Job empty;
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    EXPECT_TRUE(store.perform(empty));
    EXPECT_EQ(log.lines().last(), QStringLiteral("[SUCCESS    ] : Stored. "));
    EXPECT_TRUE(received().empty());
}

TEST_F(StoreTest, RefusedInstanceFailsTheRunAndKeepsThePages)
{
    // storescp answers 0xA700 (out of resources) when it cannot write the file.
    ASSERT_TRUE(startArchive({QStringLiteral("-fe"), QStringLiteral("/nonexistent-dir/x")})) << archive.output().toStdString();
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    EXPECT_FALSE(store.perform(job));
    const QStringList lines = log.lines();
    // Exactly one refusal line is expected, even though the job has two pages.
    EXPECT_TRUE(lines.filter(QStringLiteral("Response status: `Refused: Out of Resources'.")).size() == 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Storing failed. "));
    // Both page files stay in place after the failed run.
    for (const QFileInfo& page : job.imageFiles())
        EXPECT_TRUE(QFile::exists(page.filePath()));
}

TEST_F(StoreTest, AbortingArchiveFailsTheRun)
{
    ASSERT_TRUE(startArchive({QStringLiteral("--abort-after")})) << archive.output().toStdString();
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    EXPECT_FALSE(store.perform(job));
    EXPECT_EQ(log.lines().last(), QStringLiteral("[ERROR      ] : Storing failed. "));
}

TEST_F(StoreTest, ClosedPortFailsTheConnection)
{
    Store store;
    // A port nothing is expected to listen on, so connecting fails.
    ASSERT_TRUE(configure(store, QString(), freeLoopbackPort()));
    EXPECT_FALSE(store.perform(job));
    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR      ] :   Unable to establish connection. ")))
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Storing failed. "));
}

TEST_F(StoreTest, UnloadablePageStopsTheRunAfterTheEarlierPages)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    // The second page becomes plain text. The first page is stored before the failure, so exactly
    // one instance arrives.
    ASSERT_TRUE(writeFile(job.imageFiles().at(1).filePath(), "not an image"));
    job.refreshImageIdentity(job.imageFiles().at(1).filePath());
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    EXPECT_FALSE(store.perform(job));
    const QString path = QDir::toNativeSeparators(job.imageFiles().at(1).filePath());
    const QStringList lines = log.lines();
    // The reader's reason follows as the line's detail.
    const QString error = QStringLiteral("[ERROR      ] :   Image file: `%1' has unsupported format. ").arg(path);
    // The error is the line before the final one, and it must be longer than the fixed text,
    // meaning a reason follows.
    EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(error)) << lines.at(lines.size() - 2).toStdString();
    EXPECT_GT(lines.at(lines.size() - 2).size(), error.size());
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Storing failed. "));
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(StoreTest, PageThatIsALinkOutOfTheSpoolIsNotRead)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    const QString outside = tmp.path() + QStringLiteral("/outside.png");
    ASSERT_TRUE(pages.at(1).save(outside));
    const QString page = job.imageFiles().at(1).filePath();
    ASSERT_TRUE(QFile::remove(page));
    // The second page is replaced by a symbolic link to a file outside the spool. The store must
    // refuse it like an unreadable page, after storing the first page.
    ASSERT_TRUE(QFile::link(outside, page));
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    EXPECT_FALSE(store.perform(job));
    const QStringList lines = log.lines();
    const QString error = QStringLiteral("[ERROR      ] :   Image file: `%1' has unsupported format. ")
                              .arg(QDir::toNativeSeparators(page));
    EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(error)) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Storing failed. "));
    EXPECT_EQ(received().size(), 1u);
}

// Fails the allocation of the second page's pixel buffer.
int allocations = 0;
// With allocations reset to 0, the first call returns true, the second false and any later one
// true again, so only the second page's buffer fails.
bool failSecondAllocation(qint64)
{
    return ++allocations != 2;
}

// Removes the file named here while the first page's pixels are being filled in: a page deleted while the
// job is being stored.
QString removedDuringTheStore;
// Removes the file on the first call only, while the first page is being filled in, and lets every
// allocation go ahead.
bool removeAPageDuringTheFirstPage(qint64)
{
    if (++allocations == 1)
        QFile::remove(removedDuringTheStore);
    return true;
}

// A page deleted during the store is reported as missing, not as a page of an unknown format.
TEST_F(StoreTest, PageDeletedDuringTheStoreIsReportedMissing)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    // The counter is global, so each test resets it before installing its check. The check is
    // cleared right after the run so that later tests allocate normally.
    allocations = 0;
    removedDuringTheStore = job.imageFiles().at(1).filePath();
    setPixelAllocationCheck(removeAPageDuringTheFirstPage);
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    const bool stored = store.perform(job);
    setPixelAllocationCheck(nullptr);

    EXPECT_FALSE(stored);
    // Only one allocation happened, because the removed second page was found missing before its
    // pixels were allocated.
    EXPECT_EQ(allocations, 1);
    const QString path = QDir::toNativeSeparators(removedDuringTheStore);
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Image file: `%1' is missing. ").arg(path),
                           QStringLiteral("[ERROR      ] : Storing failed. ")}));
    EXPECT_EQ(received().size(), 1u);
}

// A page's name is outside text: a placeholder in it stays as it is in the line that names the page.
TEST_F(StoreTest, PageTooLargeToBeStoredIsNamedAsItIs)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    // The file name holds %2, which a further QString::arg on the message would replace. The
    // expected line keeps it as written.
    const QString page = spool + QStringLiteral("/Report%2.png");
    // 70000 pixels wide and one high. The run must refuse it and name both sizes.
    QImage wide(70000, 1, QImage::Format_Grayscale8);
    wide.fill(0);
    ASSERT_TRUE(wide.save(page));
    // A job file of its own, with the same header form as SetUp's, listing only this page.
    ASSERT_TRUE(writeFile(spool + QStringLiteral("/wide.dxi"),
                          "Report%2.pdf\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\nA4\n300 x 300\nColor\n"
                              + page.toUtf8() + "\n"));
    Job wideJob;
    ASSERT_TRUE(wideJob.parse(QFileInfo(spool + QStringLiteral("/wide.dxi"))));
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    // Marked after configuring, so newLines holds only the run.
    log.mark();
    EXPECT_FALSE(store.perform(wideJob));
    const QStringList lines = log.newLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Image file: `%1' is too large to be stored: 70000 x 1 pixels. ")
                               .arg(QDir::toNativeSeparators(page)),
                           QStringLiteral("[ERROR      ] : Storing failed. ")}));
    // The job's only page is refused, so nothing arrives.
    EXPECT_TRUE(received().empty());
}

TEST_F(StoreTest, PageWhosePixelsCannotBeAllocatedIsNotSent)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    allocations = 0;
    setPixelAllocationCheck(failSecondAllocation);
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    const bool stored = store.perform(job);
    setPixelAllocationCheck(nullptr);

    EXPECT_FALSE(stored);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.at(lines.size() - 2),
              QStringLiteral("[ERROR      ] :   Unable to allocate pixel data for image file: `%1'. ")
                  .arg(QDir::toNativeSeparators(job.imageFiles().at(1).filePath())));
    EXPECT_EQ(lines.last(), QStringLiteral("[ERROR      ] : Storing failed. "));
    // Only the first page went out, with its own pixels; the second was not sent with them.
    const auto files = received();
    ASSERT_EQ(files.size(), 1u) << archive.output().toStdString();
    // The one received instance carries the first page's RGB encoding.
    EXPECT_EQ(pixelBytes(files[0]->getDataset()), encodePixels(pages.at(0), StoreColorMode::RGB));
    for (const QFileInfo& page : job.imageFiles())
        EXPECT_TRUE(QFile::exists(page.filePath()));
}

TEST_F(StoreTest, OneAssociationWithConsecutiveMessageIdsAndTheRunsLogBlocks)
{
    ScriptedScp scp;
    // The peer is scripted to take two messages and answer each with status 0000.
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000\n"))) << scp.output().toStdString();
    Store store;
    ASSERT_TRUE(configure(store, QString(), scp.port()));
    log.mark();
    ASSERT_TRUE(store.perform(job)) << log.lines().join('\n').toStdString();

    const QList<int> ids = scp.messageIds();
    ASSERT_EQ(ids.size(), 2) << scp.record().toStdString();
    // Consecutive message IDs and a single ASSOCIATION record show that both pages went out over
    // one association.
    EXPECT_EQ(ids.at(1), ids.at(0) + 1);
    EXPECT_EQ(scp.record().count(QStringLiteral("ASSOCIATION ")), 1);

    // The run's own lines at its two outer levels, in order.
    QStringList outline;
    int seriesLines = 0;
    for (const QString& line : log.newLines()) {
        // The generated Series Instance UID starts with the Study Instance UID and a dot. It is
        // counted, and kept out of the outline because its value varies.
        if (line.startsWith(QStringLiteral("[INFO       ] :   No Series Instance UID tag found, generate the new one: `1.2.3.4."))) {
            ++seriesLines;
            continue;
        }
        // A level tag such as "[INFO       ] : " takes 16 characters. Messages indented by four or
        // more spaces after it are inner detail and are dropped, which keeps the two outer levels.
        if (!line.mid(16).startsWith(QStringLiteral("    ")))
            outline << line;
    }
    EXPECT_EQ(seriesLines, 1);
    const QString first = QDir::toNativeSeparators(job.imageFiles().at(0).filePath());
    const QString second = QDir::toNativeSeparators(job.imageFiles().at(1).filePath());
    const QStringList expected{
        QStringLiteral("[INFO       ] : Storing. "),
        QStringLiteral("[INFO       ] :   Connecting to Store SCP: `ARCHIVE'. "),
        QStringLiteral("[SUCCESS    ] :   Store SCP succesfully connected. "),
        QStringLiteral("[INFO       ] :   Storing image file: `%1'. ").arg(first),
        QStringLiteral("[INFO       ] :   Storing. "),
        QStringLiteral("[SUCCESS    ] :   Storing finished succesfully. "),
        QStringLiteral("[INFO       ] :   Storing image file: `%1'. ").arg(second),
        QStringLiteral("[INFO       ] :   Storing. "),
        QStringLiteral("[SUCCESS    ] :   Storing finished succesfully. "),
        QStringLiteral("[INFO       ] :   Releasing association. "),
        QStringLiteral("[SUCCESS    ] :   Association released. "),
        QStringLiteral("[SUCCESS    ] : Stored. "),
    };
    EXPECT_EQ(outline, expected) << outline.join('\n').toStdString();
}

TEST_F(StoreTest, PageDatasetsAndJobInstanceNumber)
{
    ASSERT_TRUE(startArchive()) << archive.output().toStdString();
    // Page-level datasets: the first page gets Series Number 7 and the second Instance Number 42.
    job.imageDataset(0)->putAndInsertString(DCM_SeriesNumber, "7");
    job.imageDataset(1)->putAndInsertString(DCM_InstanceNumber, "42");
    Store store;
    ASSERT_TRUE(configure(store, QString()));
    ASSERT_TRUE(store.perform(job));
    const auto files = received();
    ASSERT_EQ(files.size(), 2u);
    // The first page has no number of its own, so it gets 1 by position, while the second keeps
    // 42.
    EXPECT_EQ(dicomText(files[0]->getDataset(), DCM_InstanceNumber), "1");
    EXPECT_EQ(dicomText(files[1]->getDataset(), DCM_InstanceNumber), "42");
    // A page's own attribute stays for the later pages of the run.
    EXPECT_EQ(dicomText(files[1]->getDataset(), DCM_SeriesNumber), "7");
    // Each page becomes a separate instance with its own SOP Instance UID.
    EXPECT_NE(dicomText(files[0]->getDataset(), DCM_SOPInstanceUID), dicomText(files[1]->getDataset(), DCM_SOPInstanceUID));
    // The job itself is left as it was.
    EXPECT_FALSE(job.dataset()->tagExists(DCM_SeriesInstanceUID));
    // The page's own attribute also appears in the log.
    EXPECT_TRUE(log.contains(QStringLiteral("Tag: `SeriesNumber': `7'. ")));
}

} // namespace
