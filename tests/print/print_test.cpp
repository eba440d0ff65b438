#include "printtest.h"

#include "spool/job.h"
#include "print/print.h"

#include <QDomDocument>
#include <QImage>

#include <algorithm>

namespace {

// --- Configuration ----------------------------------------------------------------------------------------------

const char* const connection = "<ConnectionParameters><PeerAeTitle>TESTPRINTER</PeerAeTitle><Host>127.0.0.1</Host>"
                               "<Port>104</Port></ConnectionParameters>";

struct ParseCase {
    const char* name;
    const char* children;   // "%1" stands for the connection parameters
    bool ok;
    int printMode;
    quint32 resolutionX;
    quint32 resolutionY;
    std::vector<std::string> run;   // lines that follow each other in the log
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PrintParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PrintParseTest, ReadsTheElement)
{
    const ParseCase& c = GetParam();
    LogCapture log;
    log.mark();
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QStringLiteral("<Print name=\"p\">%1</Print>")
                                        .arg(QString::fromLatin1(c.children).replace(QStringLiteral("%1"),
                                                                                     QLatin1String(connection)))));
    Print print;
    EXPECT_EQ(print.parse(document.documentElement()), c.ok);
    EXPECT_EQ(print.printMode, c.printMode);
    EXPECT_EQ(print.resolutionX, c.resolutionX);
    EXPECT_EQ(print.resolutionY, c.resolutionY);
    QStringList run;
    for (const std::string& line : c.run)
        run.append(QString::fromStdString(line));
    EXPECT_GE(indexOfRun(log.newLines(), run), 0) << log.newLines().join(QLatin1Char('\n')).toStdString();
}

const std::string finished = "[SUCCESS    ] : Parsing `Print' action finished. ";
const std::string failed = "[ERROR      ] : Parsing `Print' action failed. ";
const std::string informationFailed = "[ERROR      ] : Parsing print information failed. ";

INSTANTIATE_TEST_SUITE_P(
    Elements, PrintParseTest,
    ::testing::Values(
        ParseCase{"NoChildren", "", false, 3, 0, 0,
                  {"[INFO       ] : Parsing `Print' action. ", "[ERROR      ] :   No peer AE title specified. ", failed}},
        ParseCase{"Color", "%1<PrintMode>Color</PrintMode>", true, 1, 0, 0,
                  {"[INFO       ] :   Setting print mode to: `Color'. ", finished}},
        ParseCase{"Grayscale12", "<PrintMode>Grayscale12</PrintMode>%1", true, 2, 0, 0, {finished}},
        ParseCase{"LowerCaseColor", "%1<PrintMode>color</PrintMode>", true, 3, 0, 0,
                  {"[INFO       ] :   Setting print mode to: `color'. ",
                   "[WARNING    ] :   `color' isn't a valid printer mode. Switching to default: `Grayscale8'.",
                   finished}},
        ParseCase{"ResolutionWithoutBlanks", "%1<Resolution>300x600</Resolution>", true, 3, 300, 600,
                  {"[INFO       ] :   Setting resolution to: 300 x 600. ", finished}},
        ParseCase{"ResolutionInText", "%1<Resolution>res 300 x 300 dpi</Resolution>", true, 3, 300, 300, {finished}},
        ParseCase{"ResolutionZero", "%1<Resolution>0 x 0</Resolution>", true, 3, 0, 0, {finished}},
        ParseCase{"ResolutionUpperCaseX", "%1<Resolution>300 X 300</Resolution>", false, 3, 0, 0,
                  {"[ERROR      ] :   Failed to parse resolution from the string: `300 X 300'. ", informationFailed}},
        ParseCase{"ResolutionTooLarge", "%1<Resolution>300 x 4294967296</Resolution>", false, 3, 0, 0,
                  {"[ERROR      ] :   Failed to parse resolution from the string: `300 x 4294967296'. ",
                   informationFailed}},
        ParseCase{"UnknownChild", "%1<Colour/>", true, 3, 0, 0,
                  {"[WARNING    ] :   Unrecognized tag: `Colour'. ", finished}},
        ParseCase{"EmptyAttributeSet", "%1<BasicFilmBoxAttributes/>", false, 3, 0, 0,
                  {"[ERROR      ] :     Empty `BasicFilmBoxAttributes' element. ",
                   "[ERROR      ] :   Parsing Basic Film Box attributes failed. ", failed}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// --- Printing ---------------------------------------------------------------------------------------------------

// A job of page images with known pixels (3 x 2 each) on A4 paper, at 300 x 300 dpi unless said otherwise.
class PrintJobTest : public ::testing::Test {
protected:
    // Writes the pages (a file name without an image gives a page that does not load), each with the job's
    // resolution, and parses the job.
    void makeJob(const QStringList& pageNames, int dpiX = 300, int dpiY = 300, const QByteArray& paper = "A4")
    {
        QByteArray dxi = "Report.pdf\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\n" + paper + "\n"
                         + QByteArray::number(dpiX) + " x " + QByteArray::number(dpiY) + "\nColor\n";
        int shade = 0;
        for (const QString& name : pageNames) {
            const QString path = QDir(tmp.path()).filePath(name);
            if (name.endsWith(QLatin1String(".png"))) {
                QImage page(3, 2, QImage::Format_RGB32);
                page.fill(qRgb(shade, shade, shade));
                page.setPixel(0, 0, qRgb(255, 0, 0));
                page.setDotsPerMeterX(qRound(dpiX / 0.0254));
                page.setDotsPerMeterY(qRound(dpiY / 0.0254));
                ASSERT_TRUE(page.save(path));
                shade += 100;
            } else {
                ASSERT_TRUE(writeFile(path, "no image"));
            }
            dxi += path.toUtf8() + '\n';
        }
        // A job file names at least one file: a job without pages names only a contents file that is not there.
        if (pageNames.isEmpty())
            dxi += QDir(tmp.path()).filePath(QStringLiteral("contents.txt")).toUtf8() + '\n';
        const QString jobFile = QDir(tmp.path()).filePath(QStringLiteral("job.dxi"));
        ASSERT_TRUE(writeFile(jobFile, dxi));
        ASSERT_TRUE(job.parse(QFileInfo(jobFile)));
    }

    bool configure(const QString& children, quint16 port)
    {
        QDomDocument document;
        return document.setContent(
                   QStringLiteral("<Print name=\"p\"><ConnectionParameters><PeerAeTitle>TESTPRINTER</PeerAeTitle>"
                                  "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                                  "</ConnectionParameters>%2</Print>")
                       .arg(port)
                       .arg(children))
               && print.parse(document.documentElement());
    }

    // Starts the scripted SCP as a printer that accepts the printer N-GET, the film session (1.2.826.0.1.8.1) and
    // one film box (1.2.826.0.1.8.2) with one image box of the class (1.2.826.0.1.8.3), then every request.
    // `more`: script steps that follow.
    static void startScriptedPrinter(ScriptedScp& scp, const char* imageBoxClass, const char* more = "")
    {
        ASSERT_TRUE(writeFilmBoxAnswer(QDir(scp.directory()).filePath(QStringLiteral("filmbox.dcm")),
                                       {{imageBoxClass, "1.2.826.0.1.8.3"}}));
        ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000 uid=1.2.826.0.1.8.1\n"
                                             "receive\nrespond 0000 uid=1.2.826.0.1.8.2 dataset=filmbox.dcm\n")
                              + QLatin1String(more)))
            << scp.output().toStdString();
    }

    bool logContains(const std::string& line) const
    {
        return log.lines().contains(QString::fromStdString(line));
    }

    LogCapture log;
    QTemporaryDir tmp;
    Job job;
    Print print;
};

// Three pages on film boxes of one image box each: every film box takes the job's paper size, none is left to
// the printer's default film (the first size the printer lists, 8INX10IN).
TEST_F(PrintJobTest, EveryPageGetsAFilmBoxOfItsOwn)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({QStringLiteral("page1.png"), QStringLiteral("page2.png"), QStringLiteral("page3.png")});
    ASSERT_TRUE(configure(QString(), printer.port()));
    log.mark();
    EXPECT_TRUE(print.perform(job)) << log.newLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logContains("[INFO       ] :   No Image Boxes Instance UID's left. Creating new Film Box. "));
    EXPECT_TRUE(logContains("[INFO       ] :   Pritner resolution hasn't been set. "));
    EXPECT_EQ(log.lines().last().toStdString(), "[SUCCESS    ] : Printed. ");

    ASSERT_TRUE(printer.waitForStored(QStringLiteral("SP_"), 3)) << printer.output().toStdString();
    std::vector<std::string> sizes;
    for (const auto& filmBox : printer.stored(QStringLiteral("SP_")))
        sizes.push_back(textOf(filmBox->getDataset(), DCM_FilmSizeID).c_str());
    EXPECT_EQ(sizes, (std::vector<std::string>{"A4", "A4", "A4"}));
    std::vector<std::vector<unsigned>> pixels;
    for (const auto& imageBox : printer.stored(QStringLiteral("HG_")))
        pixels.push_back(pixelsOf(imageBox->getDataset()));
    std::sort(pixels.begin(), pixels.end());
    EXPECT_EQ(pixels, (std::vector<std::vector<unsigned>>{
                          {76, 0, 0, 0, 0, 0}, {76, 100, 100, 100, 100, 100}, {76, 200, 200, 200, 200, 200}}));
}

// Without a configured film size, the film box takes the job's paper name; the requests carry no character
// set, so a name outside Latin-1 goes out with "?" and a WARNING, as a configured attribute does.
struct PaperCase {
    const char* name;
    const char* paper;       // line 8 of the job file, UTF-8
    const char* filmSizeId;  // what the printer receives
    const char* warning;     // the WARNING line, or nullptr for none
};

void PrintTo(const PaperCase& c, std::ostream* os) { *os << c.name; }

class PrintPaperTest : public PrintJobTest, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(PrintPaperTest, FilmSizeIsThePaperName)
{
    const PaperCase& c = GetParam();
    // The scripted printer takes any film size, as DCMTK's takes only those it lists.
    ScriptedScp scp;
    ASSERT_NO_FATAL_FAILURE(startScriptedPrinter(scp, greyBox));
    makeJob({QStringLiteral("page1.png")}, 300, 300, c.paper);
    ASSERT_TRUE(configure(QString(), scp.port()));
    log.mark();
    EXPECT_TRUE(print.perform(job)) << log.newLines().join(QLatin1Char('\n')).toStdString();
    eventuallyContains([&scp] { return scp.record(); }, QStringLiteral("RELEASE"));
    EXPECT_TRUE(scp.record().contains(QStringLiteral("(2010,0050) CS [%1]").arg(QString::fromUtf8(c.filmSizeId))))
        << scp.record().toStdString();
    const QStringList warnings = log.newLines().filter(QStringLiteral("[WARNING"));
    EXPECT_EQ(warnings, c.warning == nullptr ? QStringList() : QStringList{QString::fromUtf8(c.warning)});
}

INSTANTIATE_TEST_SUITE_P(
    Papers, PrintPaperTest,
    ::testing::Values(PaperCase{"latin1", "A4", "A4", nullptr},
                      PaperCase{"outsideLatin1", "A4 \xce\xa9", "A4 ?",
                                "[WARNING    ] :   Value `A4 \xce\xa9' of `FilmSizeId' has characters outside "
                                "Latin-1. Sending: `A4 ?'."}),
    [](const ::testing::TestParamInfo<PaperCase>& info) { return std::string(info.param.name); });

// The printer resolution is twice the job's: the page goes out at twice its size, in 12 bits.
TEST_F(PrintJobTest, PageIsRescaledToThePrinterResolution)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QStringLiteral("<PrintMode>Grayscale12</PrintMode><Resolution>600 x 600</Resolution>"
                                         "<BasicFilmBoxAttributes><FilmSizeId>14INX17IN</FilmSizeId>"
                                         "</BasicFilmBoxAttributes>"),
                          printer.port()));
    log.mark();
    EXPECT_TRUE(print.perform(job)) << log.newLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logContains("[INFO       ] :   Resizing image (3 x 2 => 6 x 4) to match requested resolution. "));
    ASSERT_TRUE(printer.waitForStored(QStringLiteral("SP_"), 1)) << printer.output().toStdString();
    const auto imageBoxes = printer.stored(QStringLiteral("HG_"));
    ASSERT_EQ(imageBoxes.size(), 1u);
    EXPECT_EQ(numberOf(imageBoxes[0]->getDataset(), DCM_Rows), 4);
    EXPECT_EQ(numberOf(imageBoxes[0]->getDataset(), DCM_Columns), 6);
    EXPECT_EQ(numberOf(imageBoxes[0]->getDataset(), DCM_BitsStored), 12);
    EXPECT_EQ(textOf(printer.stored(QStringLiteral("SP_"))[0]->getDataset(), DCM_FilmSizeID), "14INX17IN");
}

// A page rescaled to the printer's resolution carries that resolution: its pixel aspect is the one the printer
// has to apply, not the page's own a second time.
struct RescaleCase {
    const char* name;
    int jobDpiX;
    int jobDpiY;
    const char* printerResolution;
    Uint16 rows;
    Uint16 columns;
    const char* aspectRatio;   // Pixel Aspect Ratio as stored, empty when absent
};

void PrintTo(const RescaleCase& c, std::ostream* os) { *os << c.name; }

class RescaleTest : public PrintJobTest, public ::testing::WithParamInterface<RescaleCase> {};

TEST_P(RescaleTest, PrinterGetsTheAspectOfTheRescaledPage)
{
    const RescaleCase& c = GetParam();
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({QStringLiteral("page1.png")}, c.jobDpiX, c.jobDpiY);
    ASSERT_TRUE(configure(QStringLiteral("<Resolution>%1</Resolution>").arg(QLatin1String(c.printerResolution)),
                          printer.port()));
    EXPECT_TRUE(print.perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(printer.waitForStored(QStringLiteral("SP_"), 1)) << printer.output().toStdString();
    const auto imageBoxes = printer.stored(QStringLiteral("HG_"));
    ASSERT_EQ(imageBoxes.size(), 1u);
    DcmDataset* image = imageBoxes[0]->getDataset();
    EXPECT_EQ(numberOf(image, DCM_Rows), c.rows);
    EXPECT_EQ(numberOf(image, DCM_Columns), c.columns);
    EXPECT_EQ(textOf(image, DCM_PixelAspectRatio), c.aspectRatio);
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, RescaleTest,
    ::testing::Values(RescaleCase{"NonSquareJobOnSquarePrinter", 300, 150, "300 x 300", 4, 3, ""},
                      RescaleCase{"SquareJobOnNonSquarePrinter", 300, 300, "300 x 150", 1, 3, "11811\\5906"},
                      RescaleCase{"NonSquareJobAsLoaded", 300, 150, "300 x 150", 2, 3, "11811\\5906"}),
    CaseName());

// A rescale that leaves no pixels fails the page: an accepting printer would print an empty image box.
TEST_F(PrintJobTest, PageRescaledToNothingFailsTheJob)
{
    ScriptedScp scp;
    ASSERT_NO_FATAL_FAILURE(startScriptedPrinter(scp, greyBox));
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QStringLiteral("<Resolution>1 x 1</Resolution>"), scp.port()));
    EXPECT_FALSE(print.perform(job));
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2].toStdString(), "[ERROR      ] :   Image of 0 x 0 pixels is empty: nothing to print. ");
    EXPECT_EQ(lines.last().toStdString(), "[ERROR      ] : Printing failed. ");
    EXPECT_FALSE(scp.record().contains(QStringLiteral("command=0120"))) << scp.record().toStdString();
}

// A page swapped for a link after the job was read is not followed out of the spool directory.
TEST_F(PrintJobTest, PageReplacedByALinkIsNotRead)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({QStringLiteral("page1.png")});
    const QString page = QDir(tmp.path()).filePath(QStringLiteral("page1.png"));
    QTemporaryDir outside;
    const QString secret = QDir(outside.path()).filePath(QStringLiteral("secret.png"));
    ASSERT_TRUE(QFile::rename(page, secret));
    ASSERT_TRUE(QFile::link(secret, page));
    ASSERT_TRUE(configure(QString(), printer.port()));
    EXPECT_FALSE(print.perform(job));
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("[ERROR      ] :   Image file: `")
                                                     + QDir::toNativeSeparators(page)
                                                     + QStringLiteral("' has unsupported format. ")))
        << lines[lines.size() - 2].toStdString();
    EXPECT_EQ(lines.last().toStdString(), "[ERROR      ] : Printing failed. ");
    EXPECT_TRUE(printer.stored(QStringLiteral("HG_")).empty());
}

// A refusal of the printer fails the job, whatever its class: it is not printed (and so not deleted as printed).
TEST_F(PrintJobTest, RefusedFilmSessionFailsTheJob)
{
    ScriptedScp scp;
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\nreceive\nrespond a900\n")))
        << scp.output().toStdString();
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QString(), scp.port()));
    EXPECT_FALSE(print.perform(job));
    EXPECT_TRUE(log.contains(QStringLiteral("Response status: `Data set does not match SOP class'.")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(logContains("[SUCCESS    ] : Printed. "));
    EXPECT_EQ(log.lines().last().toStdString(), "[ERROR      ] : Printing failed. ");
}

// A film box whose image box UIDs cannot be used is refused as a refused film box is: no page goes into a box
// the printer did not issue, and the job is not printed.
struct UnusableUidCase {
    const char* name;
    std::vector<std::string> uids;  // of the film box answer, all of the grey class
    const char* reason;             // the end of the ERROR line that names the UID
};

void PrintTo(const UnusableUidCase& c, std::ostream* os) { *os << c.name; }

class UnusableImageBoxUidTest : public PrintJobTest, public ::testing::WithParamInterface<UnusableUidCase> {};

TEST_P(UnusableImageBoxUidTest, FailsTheJobBeforeAnyPage)
{
    const UnusableUidCase& c = GetParam();
    ScriptedScp scp;
    std::vector<std::pair<const char*, const char*>> boxes;
    for (const std::string& uid : c.uids)
        boxes.emplace_back(greyBox, uid.c_str());
    ASSERT_TRUE(writeFilmBoxAnswer(QDir(scp.directory()).filePath(QStringLiteral("filmbox.dcm")), boxes));
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000 uid=1.2.826.0.1.8.1\n"
                                         "receive\nrespond 0000 uid=1.2.826.0.1.8.2 dataset=filmbox.dcm\n")))
        << scp.output().toStdString();
    makeJob({QStringLiteral("page1.png"), QStringLiteral("page2.png")});
    ASSERT_TRUE(configure(QStringLiteral("<BasicFilmBoxAttributes><ImageDisplayFormat>STANDARD\\1,2"
                                         "</ImageDisplayFormat></BasicFilmBoxAttributes>"),
                          scp.port()));
    EXPECT_FALSE(print.perform(job));
    const QString all = log.lines().join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QLatin1String(c.reason))) << all.toStdString();
    EXPECT_TRUE(logContains("[ERROR      ] :   Basic Film Box creation failed. ")) << all.toStdString();
    EXPECT_FALSE(logContains("[SUCCESS    ] : Printed. "));
    EXPECT_EQ(log.lines().last().toStdString(), "[ERROR      ] : Printing failed. ");
    const QString record = scp.record();
    EXPECT_FALSE(record.contains(QStringLiteral("command=0120"))) << record.toStdString();
    EXPECT_FALSE(record.contains(QStringLiteral("command=0130"))) << record.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableImageBoxUidTest,
    ::testing::Values(UnusableUidCase{"LongerThan64Characters", {"1.2.826.0.1." + std::string(168, '7'), "1.9.2"},
                                      "' is longer than 64 characters. "},
                      UnusableUidCase{"Repeated", {"1.9.1", "1.9.1"}, "UID: `1.9.1' was given for another image "
                                                                      "box before. "}),
    [](const ::testing::TestParamInfo<UnusableUidCase>& info) { return std::string(info.param.name); });

// A printer that reports a failure while it prints gets its success answer and decides itself how the print
// ends; the log tells what it reported.
TEST_F(PrintJobTest, PrinterFailureEventIsLoggedAndThePrintEndsAsThePrinterSays)
{
    ScriptedScp scp;
    DcmDataset information;
    information.putAndInsertString(DCM_PrinterStatus, "FAILURE");
    information.putAndInsertString(DCM_PrinterStatusInfo, "FILM JAM");
    ASSERT_TRUE(writeDataset(information, QDir(scp.directory()).filePath(QStringLiteral("jam.dcm"))));
    ASSERT_NO_FATAL_FAILURE(startScriptedPrinter(scp, greyBox, "receive\nrespond 0000\nreceive\nevent 3 "
                                                               "dataset=jam.dcm\nrespond 0000\n"));
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QString(), scp.port()));
    EXPECT_TRUE(print.perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logContains("[WARNING    ] :         The printer reports a `FAILURE' event. Printer status info: "
                            "`FILM JAM'."))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.lines().last().toStdString(), "[SUCCESS    ] : Printed. ");
    eventuallyContains([&scp] { return scp.record(); }, QStringLiteral("RELEASE"));
    EXPECT_TRUE(scp.record().contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000")))
        << scp.record().toStdString();
}

// A job without pages still prints its (empty) film session; the printer's warning does not fail it.
TEST_F(PrintJobTest, JobWithoutPagesIsPrintedWithAWarning)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({});
    ASSERT_TRUE(configure(QString(), printer.port()));
    EXPECT_TRUE(print.perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logContains("[WARNING    ] :     Film Session SOP Instance hierarchy does not contain Image Box SOP "
                            "Instances (empty page). "))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.lines().last().toStdString(), "[SUCCESS    ] : Printed. ");
}

TEST_F(PrintJobTest, PageThatDoesNotLoadFailsTheJob)
{
    PrintServer printer;
    ASSERT_TRUE(printer.start()) << printer.output().toStdString();
    makeJob({QStringLiteral("page1.png"), QStringLiteral("broken.bmp")});
    ASSERT_TRUE(configure(QString(), printer.port()));
    EXPECT_FALSE(print.perform(job));
    const QStringList lines = log.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2].toStdString(),
              "[ERROR      ] :   Image file: `" + QDir::toNativeSeparators(QDir(tmp.path()).filePath(
                                                      QStringLiteral("broken.bmp"))).toStdString()
                  + "' has unsupported format. Unsupported image format");
    EXPECT_EQ(lines.last().toStdString(), "[ERROR      ] : Printing failed. ");
    EXPECT_FALSE(logContains("[INFO       ] :   Printing. "));
}

// Nothing listens: the connection fails and so does the job.
TEST_F(PrintJobTest, UnreachablePrinterFailsTheJob)
{
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QString(), freeLoopbackPort()));
    EXPECT_FALSE(print.perform(job));
    EXPECT_TRUE(logContains("[ERROR      ] :   Unable to establish connection. "));
    EXPECT_EQ(log.lines().last().toStdString(), "[ERROR      ] : Printing failed. ");
}

// Colour printing, which the real print SCP does not offer, against the scripted SCP.
TEST_F(PrintJobTest, ColorJobUsesTheColorClasses)
{
    ScriptedScp scp;
    ASSERT_NO_FATAL_FAILURE(startScriptedPrinter(scp, colorBox));
    makeJob({QStringLiteral("page1.png")});
    ASSERT_TRUE(configure(QStringLiteral("<PrintMode>Color</PrintMode>"), scp.port()));
    EXPECT_TRUE(print.perform(job)) << log.lines().join(QLatin1Char('\n')).toStdString();

    eventuallyContains([&scp] { return scp.record(); }, QStringLiteral("RELEASE"));
    const QString record = scp.record();
    EXPECT_TRUE(record.contains(QStringLiteral("CONTEXT id=1 abstract=1.2.840.10008.5.1.1.18 result=accepted")))
        << record.toStdString();
    EXPECT_EQ(record.count(QStringLiteral("REQUEST ")), 5) << record.toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("(0000,1001) UI [1.2.826.0.1.8.3]"))) << record.toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("(2020,0111) SQ"))) << record.toStdString();
    // The print request addresses the film session.
    const int action = record.indexOf(QStringLiteral("command=0130"));
    ASSERT_GE(action, 0) << record.toStdString();
    EXPECT_TRUE(record.mid(action).contains(QStringLiteral("(0000,1001) UI [1.2.826.0.1.8.1]"))) << record.toStdString();
}

} // namespace
