#include "printtest.h"

#include "print/printscu.h"

#include <QImage>

namespace {

class PrintClientTest : public ScriptedPrintTest {
protected:
    // The record of the first request of the command (its command set and data set) once the client released.
    QString requestOf(const char* command)
    {
        const QString record = recordAfterRelease();
        const int start = record.indexOf(QStringLiteral("command=") + QLatin1String(command));
        if (start < 0)
            return QString();
        const int end = record.indexOf(QStringLiteral("REQUEST "), start);
        return record.mid(start, end < 0 ? -1 : end - start);
    }
};

TEST_F(PrintClientTest, ConnectLogsWhatThePrinterSaysOfItself)
{
    DcmDataset printer;
    printer.putAndInsertString(DCM_PrinterStatus, "NORMAL");
    ASSERT_TRUE(writeDataset(printer, QDir(scp.directory()).filePath(QStringLiteral("printer.dcm"))));
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QStringLiteral("receive\nrespond 0000 "
                                                                                       "dataset=printer.dcm\n")));
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0], "[INFO       ] : Connecting to printer: `PRINTER'. ");
    QStringList run;
    run << QStringLiteral("[INFO       ] :   Found accepted presentation context. ")
        << QStringLiteral("[INFO       ] :   Getting printer status. ") << QStringLiteral("[INFO       ] :   N-GET. ");
    EXPECT_GE(indexOfRun(log.newLines(), run), 0);
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"[INFO       ] :   Evaluating received printer attributes. ",
                                        "[INFO       ] :     Printer status: `NORMAL'. ",
                                        "[INFO       ] :   Evaluating finished. ",
                                        "[SUCCESS    ] : Printer connected. "}));
    const QString request = requestOf("0110");
    EXPECT_TRUE(request.contains(QStringLiteral("(0000,0003) UI =PrinterSOPClass"))) << request.toStdString();
}

TEST_F(PrintClientTest, FailedPrinterStatusFailsTheConnection)
{
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0110\n"))) << scp.output().toStdString();
    scu.setMetaSopClass(PrintMode::Color);
    log.mark();
    EXPECT_FALSE(scu.connect("ORVELLO", "PRINTER", "127.0.0.1", scp.port(), 16384, 5, 1, 5));
    EXPECT_EQ(lines().back(), "[ERROR      ] : Unable to establish connection to printer. ");
    const QString record = recordAfterRelease();
    EXPECT_TRUE(record.contains(QStringLiteral("CONTEXT id=1 abstract=1.2.840.10008.5.1.1.18 result=accepted")))
        << record.toStdString();
    EXPECT_FALSE(record.contains(QStringLiteral("CONTEXT id=3"))) << record.toStdString();
}

TEST_F(PrintClientTest, DefaultFilmSessionSendsThreeAttributes)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QString()));
    log.mark();
    EXPECT_TRUE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
    EXPECT_FALSE(scu.filmSessionUid().empty());
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{"[INFO       ] : Creating Basic Film Session. ",
                                        "[INFO       ] :   Preperaing dataset with Film Session attributes. ",
                                        "[INFO       ] :   Setting `DCM_NumberOfCopies' to: `1'. ",
                                        "[INFO       ] :   Setting `DCM_MediumType' to: `PAPER'. ",
                                        "[INFO       ] :   Setting `DCM_FilmSessionLabel' to: `ORVELLO PRINT SESSION'. "}));
    EXPECT_EQ(all.back(), "[SUCCESS    ] : Basic Film Session created. ");
    const QString request = requestOf("0140");
    EXPECT_EQ(request.count(QStringLiteral("\n(2")), 3) << request.toStdString();
}

TEST_F(PrintClientTest, FilmSessionWithoutAttributesGoesWithoutDataset)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QString()));
    PrintScu::BasicFilmSessionAttributes attributes;
    attributes.NumberOfCopies.clear();
    attributes.MediumType.clear();
    attributes.FilmSessionLabel.clear();
    log.mark();
    EXPECT_TRUE(scu.createFilmSession(attributes));
    for (const std::string& line : lines())
        EXPECT_EQ(line.find("Setting"), std::string::npos) << line;
    EXPECT_FALSE(requestOf("0140").contains(QStringLiteral("DATASET")));
}

TEST_F(PrintClientTest, FailureStatusEmptiesTheFilmSessionUid)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8,
                                                QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000 "
                                                               "uid=1.2.826.0.1.7.1\nreceive\nrespond c600\n")));
    EXPECT_TRUE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
    EXPECT_EQ(scu.filmSessionUid(), "1.2.826.0.1.7.1");
    log.mark();
    // A second film session asks for the old UID again, and the printer refuses it.
    EXPECT_FALSE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
    EXPECT_EQ(scu.filmSessionUid(), "");
    const std::vector<std::string> all = lines();
    EXPECT_EQ(all[1], "[WARNING    ] :   Basic Film Session Instance UID is not empty. ");
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{
                  "[ERROR      ] :   Film Session SOP Instance hierarchy does not contain Film Box SOP Instances. ",
                  "[ERROR      ] : Basic Film Session creation failed. "}));
}

TEST_F(PrintClientTest, FilmBoxSendsItsAttributesAndTheFilmSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}}));
    PrintScu::BasicFilmBoxAttributes attributes;
    attributes.FilmSizeId = "A4";
    attributes.AnnotationDisplayFormatId = "ANNOTATION";
    attributes.Illumination = "2000";
    attributes.ReflectedAmbientLight = "10";
    EXPECT_TRUE(scu.createFilmBox(attributes));
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 10),
              (std::vector<std::string>{
                  "[INFO       ] : Creating Basic Film Box. ",
                  "[INFO       ] :   Preperaing dataset with Film Box attributes. ",
                  "[INFO       ] :   Setting `DCM_ImageDisplayFormat' to: `STANDARD\\1,1'. ",
                  "[WARNING    ] :   The Basic Annotation Box SOP class support is disabled. The attribute: "
                  "`Annotation Display Format ID' will be ignored. ",
                  "[INFO       ] :   Setting `DCM_FilmSizeID' to: `A4'. ",
                  "[INFO       ] :   Setting `DCM_MagnificationType' to: `BILINEAR'. ",
                  "[INFO       ] :   Setting `DCM_Trim' to: `NO'. ",
                  "[WARNING    ] :   The Presentation LUT SOP class support is disabled. The attribute: "
                  "`Illumination' will be ignored. ",
                  "[WARNING    ] :   The Presentation LUT SOP class support is disabled. The attribute: "
                  "`Reflected Ambient Light' will be ignored. ",
                  "[INFO       ] :   N-CREATE. "}));
    EXPECT_EQ(all.back(), "[SUCCESS    ] : Basic Film Box created. ");
    const QString record = recordAfterRelease();
    const QString filmBox = record.mid(record.indexOf(QStringLiteral("message-id=3")));
    EXPECT_TRUE(filmBox.contains(QStringLiteral("(2010,0500) SQ"))) << filmBox.toStdString();
    EXPECT_TRUE(filmBox.contains(QStringLiteral("(0008,1155) UI [1.2.826.0.1.7.1]"))) << filmBox.toStdString();
    EXPECT_FALSE(filmBox.contains(QStringLiteral("(2010,015e)"))) << filmBox.toStdString();
    EXPECT_FALSE(filmBox.contains(QStringLiteral("(2010,0030)"))) << filmBox.toStdString();
}

TEST_F(PrintClientTest, FilmBoxNeedsAFilmSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QString()));
    log.mark();
    EXPECT_FALSE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INFO       ] : Creating Basic Film Box. ",
                                                 "[ERROR      ] :   Basic Film Session Instance UID is not set. ",
                                                 "[ERROR      ] : Basic Film Box creation failed. "}));
}

TEST_F(PrintClientTest, AbortKeepsOnlyTheFilmSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}, {greyBox, "1.9.2"}}));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    scu.abort();
    EXPECT_EQ(scu.imageBoxUidCount(), 0u);
    EXPECT_EQ(scu.filmBoxUid(), "");
    EXPECT_EQ(scu.filmSessionUid(), "1.2.826.0.1.7.1");
}

TEST_F(PrintClientTest, GreyImageBoxCarriesItsDensities)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}}));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    PrintScu::BasicImageBoxAttributes attributes;
    attributes.Polarity.clear();
    attributes.MinDensity = "10";
    attributes.MaxDensity = "250";
    QImage image(2, 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDotsPerMeterX(300);
    image.setDotsPerMeterY(200);
    log.mark();
    EXPECT_TRUE(scu.createImageBox(attributes, image));
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.begin() + 5),
              (std::vector<std::string>{"[INFO       ] :   Setting `DCM_ImagePosition' to: `1'. ",
                                        "[INFO       ] :   Setting `DCM_MinDensity' to: `10'. ",
                                        "[INFO       ] :   Setting `DCM_MaxDensity' to: `250'. "}));
    for (const std::string& line : all)
        EXPECT_EQ(line.find("DCM_PixelAspectRatio"), std::string::npos) << line;
    const QString request = requestOf("0120");
    EXPECT_TRUE(request.contains(QStringLiteral("(2010,0120) US 10"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("(2010,0130) US 250"))) << request.toStdString();
    EXPECT_FALSE(request.contains(QStringLiteral("(2020,0020)"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("(2020,0110) SQ"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("(7fe0,0010) OW ffff"))) << request.toStdString();
}

// An event report that arrives while the printer prints is answered, and printing goes on.
TEST_F(PrintClientTest, EventReportWhilePrintingIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}},
                                            QStringLiteral("receive\nevent 1\nrespond b602\n")));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    log.mark();
    EXPECT_TRUE(scu.printFilmSession());
    EXPECT_EQ(lines().back(), "[SUCCESS    ] : Film Session printed. ");
    const QString request = requestOf("0130");
    EXPECT_TRUE(request.contains(QStringLiteral("(0000,1001) UI [1.2.826.0.1.7.1]"))) << request.toStdString();
    EXPECT_TRUE(scp.record().contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000")));
}

} // namespace
