/*
 * Tests that drive the print client `scu` against a scripted print server `scp` and check two
 * things: the log lines the client writes and the requests the server records. Each test writes a
 * server script of receive, respond and event steps, and sometimes data set files in the server's
 * directory. It then connects, runs client steps in the order the client needs (film session, film
 * box, image box, print) and compares results. The parameterised suites give their cases names
 * through PrintTo and CaseName so that a failure shows which case broke.
 */
#include "printtest.h"

#include "core/log.h"
#include "print/printscu.h"

#include <QImage>

#include <algorithm>

namespace {

// Fixture shared by every test here; it adds requestOf on top of the scripted setup that supplies
// `scp`, `scu` and `log`.
class PrintClientTest : public ScriptedPrintTest {
protected:
    // The record of the first request of the command (its command set and data set) once the client released.
    QString requestOf(const char* command)
    {
        const QString record = recordAfterRelease();
        // The search starts at the first "command=" followed by the given hexadecimal command
        // field, so only the first request of that command is returned.
        const int start = record.indexOf(QStringLiteral("command=") + QLatin1String(command));
        if (start < 0)
            return QString();
        // The request runs up to the next "REQUEST " marker; when none follows, mid with -1 takes
        // the rest of the record.
        const int end = record.indexOf(QStringLiteral("REQUEST "), start);
        return record.mid(start, end < 0 ? -1 : end - start);
    }
};

TEST_F(PrintClientTest, ConnectLogsWhatThePrinterSaysOfItself)
{
    // The printer's answer to the N-GET is a data set file in the server's directory, which the
    // script's "dataset=printer.dcm" attaches to the response.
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
    // The three lines must appear in this order somewhere among the new log lines, not at a fixed
    // index.
    EXPECT_GE(indexOfRun(log.newLines(), run), 0);
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"[INFO       ] :   Evaluating received printer attributes. ",
                                        "[INFO       ] :     Printer status: `NORMAL'. ",
                                        "[INFO       ] :   Evaluating finished. ",
                                        "[SUCCESS    ] : Printer connected. "}));
    // Command field 0110 is N-GET; its Requested SOP Class UID (0000,0003) must name the Printer
    // SOP Class.
    const QString request = requestOf("0110");
    EXPECT_TRUE(request.contains(QStringLiteral("(0000,0003) UI =PrinterSOPClass"))) << request.toStdString();
}

TEST_F(PrintClientTest, FailedPrinterStatusFailsTheConnection)
{
    // Here 0110 is the response status (processing failure) to the N-GET, not the command field.
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond 0110\n"))) << scp.output().toStdString();
    scu.setMetaSopClass(PrintMode::Color);
    log.mark();
    EXPECT_FALSE(scu.connect(printerAt(scp.port(), 1, 5)));
    EXPECT_EQ(lines().back(), "[ERROR      ] : Unable to establish connection to printer. ");
    const QString record = recordAfterRelease();
    EXPECT_TRUE(record.contains(QStringLiteral("CONTEXT id=1 abstract=1.2.840.10008.5.1.1.18 result=accepted")))
        << record.toStdString();
    // The record holds only context id 1 for the colour meta SOP class, so no second presentation
    // context was proposed.
    EXPECT_FALSE(record.contains(QStringLiteral("CONTEXT id=3"))) << record.toStdString();
}

// A printer that reports a failure for its own status is not ready: the connection fails.
TEST_F(PrintClientTest, PrinterFailureStatusFailsTheConnection)
{
    // c000 appears in no status table, so the failure line shows it as an unrecognized error
    // status.
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond c000\n"))) << scp.output().toStdString();
    scu.setMetaSopClass(PrintMode::Grayscale8);
    log.mark();
    EXPECT_FALSE(scu.connect(printerAt(scp.port(), 1, 5)));
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"[ERROR      ] :   Unrecognized error status = `c000'. ",
                                        "[ERROR      ] : Unable to establish connection to printer. "}));
}

// What a printer says of itself reaches the log with its line breaks shown and its length capped: a name cannot
// forge a line of its own, nor make one of megabytes.
TEST_F(PrintClientTest, PrinterTextsCannotForgeOrFloodTheLog)
{
    DcmDataset printer;
    // The name holds two line breaks and a would-be log line, followed by 60000 filler bytes.
    const std::string name = "LASER\n[SUCCESS    ] : Printed.\n" + std::string(60000, 'x');
    printer.putAndInsertString(DCM_PrinterName, name.c_str());
    ASSERT_TRUE(writeDataset(printer, QDir(scp.directory()).filePath(QStringLiteral("printer.dcm"))));
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QStringLiteral("receive\nrespond 0000 "
                                                                                       "dataset=printer.dcm\n")));
    const std::vector<std::string> all = lines();
    for (const std::string& line : all)
        EXPECT_EQ(line.rfind("[SUCCESS    ] : Printed.", 0), std::string::npos) << line;
    const auto named = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.find("Printer name: `LASER\\n[SUCCESS    ] : Printed.\\nxxx") != std::string::npos;
    });
    ASSERT_NE(named, all.end());
    // Even with 60000 bytes of name, the line stays under 4200 characters and ends with a note of
    // the bytes left out.
    EXPECT_LT(named->size(), 4200u);
    EXPECT_NE(named->find("more bytes)"), std::string::npos) << *named;
}

// The same holds for the image box references of a film box answer.
TEST_F(PrintClientTest, FilmBoxAnswerTextsAreCapped)
{
    // A class UID of 10000 characters for the first box; its line must be capped like the
    // printer's name.
    const std::string longClass = std::string(10000, '1');
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{longClass.c_str(), "1.9.1"}, {greyBox, "1.9.2"}}));
    EXPECT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    for (const std::string& line : lines())
        EXPECT_LT(line.size(), 4200u) << line.substr(0, 100);
    // The box with the unknown class is left out of the list while the grey box is kept, and the
    // film box still counts as created.
    EXPECT_EQ(scu.imageBoxUids(), std::list<std::string>{"1.9.2"});
}

// The image box UIDs of a film box answer go back to the printer in each page's N-SET: one that is no UID, or
// one the printer gave before in the session, refuses the film box whole, with an ERROR naming it.
struct ImageBoxUidCase {
    // Case name that PrintTo prints and that becomes part of the test name.
    const char* name;
    std::vector<std::string> first;   // instance UIDs of the first film box answer, all of the grey class
    std::vector<std::string> second;  // of a second film box answer; empty: only one film box is created
    std::string error;                // the ERROR line of the refused UID without level and indentation, or empty
    std::size_t kept;                 // image box UIDs in the list afterwards
};

// gtest calls PrintTo to show a parameter, so a failing case is shown by its name rather than by
// raw bytes.
void PrintTo(const ImageBoxUidCase& c, std::ostream* os) { *os << c.name; }

class ImageBoxUidTest : public PrintClientTest, public ::testing::WithParamInterface<ImageBoxUidCase> {
protected:
    // Each pair holds a pointer from c_str into the given strings, so the result must not outlive
    // uids; here both come from the test parameter.
    static std::vector<std::pair<const char*, const char*>> boxesOf(const std::vector<std::string>& uids)
    {
        std::vector<std::pair<const char*, const char*>> boxes;
        for (const std::string& uid : uids)
            boxes.emplace_back(greyBox, uid.c_str());
        return boxes;
    }
};

TEST_P(ImageBoxUidTest, OnlyValidUidsNotGivenBeforeAreUsed)
{
    const ImageBoxUidCase& c = GetParam();
    // The second film box answer has to be on disk before the server starts, because the server's
    // script refers to it by file name.
    if (!c.second.empty()) {
        ASSERT_TRUE(writeFilmBoxAnswer(QDir(scp.directory()).filePath(QStringLiteral("filmbox2.dcm")),
                                       boxesOf(c.second)));
    }
    // The extra step answers the second film box N-CREATE with its own instance UID and the second
    // answer file.
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, boxesOf(c.first),
                                            c.second.empty() ? QString()
                                                             : QStringLiteral("receive\nrespond 0000 uid=1.2.826.0.1.7.3 "
                                                                              "dataset=filmbox2.dcm\n")));
    const bool refused = !c.error.empty();
    // The first film box fails only when the refusal is in the first answer. For
    // RepeatedInTheNextFilmBox the first box succeeds and the second is refused.
    EXPECT_EQ(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()), !refused || !c.second.empty());
    if (!c.second.empty()) {
        EXPECT_EQ(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()), !refused);
    }
    // The list adds up across film boxes and a refused answer adds none. So DistinctUids keeps 2 +
    // 1 = 3 UIDs, and RepeatedInTheNextFilmBox keeps only the 1 from its first answer.
    EXPECT_EQ(scu.imageBoxUidCount(), c.kept);
    const std::vector<std::string> all = lines();
    for (const std::string& line : all)
        EXPECT_LT(line.size(), 4300u) << line.substr(0, 100);
    if (!refused) {
        EXPECT_EQ(all.back(), "[SUCCESS    ] : Basic Film Box created. ");
        return;
    }
    // A refusal must be the third-to-last line, followed by the end of evaluation and the failure
    // of the step.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"[ERROR      ] :     " + c.error + " ",
                                        "[INFO       ] :   Evaluating finished. ",
                                        "[ERROR      ] : Basic Film Box creation failed. "}));
}

// A dotted UID that stays within the 64-character limit, so it must be accepted.
const std::string uid64 = "1.2.826.0.1.3680043.2.1125.1.12345678901234567890123456789012.7";
// 12 characters of prefix plus 168 sevens makes 180, well past the limit of 64.
const std::string uid180 = "1.2.826.0.1." + std::string(168, '7');
// A UID of any length costs no more than its capped line. (The toolkit drops blanks and line breaks from a UID
// as it reads it, so a UID cannot even try to write a line of its own.)
const std::string hugeUid = "1.2." + std::string(10000, '9');

// The ERROR line that refuses the UID, which shows as every peer's text does: escaped and capped.
std::string refusal(const std::string& uid, const char* reason)
{
    // The expected line is built with the same escaping and capping helpers the client's output is
    // checked against, so its cap follows theirs.
    return "Basic Image Box Instance UID: `"
           + escapedLogText(outsideText(QString::fromLatin1(uid.c_str()))).toStdString() + "' " + reason + ".";
}
const char* const tooLong = "is longer than 64 characters";
const char* const notDigitsAndDots = "holds characters other than digits and dots";
const char* const givenBefore = "was given for another image box before";

// Traces: "1.9.A" holds a letter; "1.9.1\\1.9.2" is two values joined by a backslash, which is no
// digit or dot; in RepeatedInTheFilmBox the third UID repeats the first. Every refusal in a first
// answer leaves 0 UIDs.
INSTANTIATE_TEST_SUITE_P(
    Answers, ImageBoxUidTest,
    ::testing::Values(
        ImageBoxUidCase{"DistinctUidsOfUpTo64Characters", {"1.9.1", uid64}, {"1.9.2"}, "", 3},
        ImageBoxUidCase{"LongerThan64Characters", {"1.9.1", uid180}, {}, refusal(uid180, tooLong), 0},
        ImageBoxUidCase{"NotDigitsAndDots", {"1.9.A"}, {}, refusal("1.9.A", notDigitsAndDots), 0},
        ImageBoxUidCase{"TwoValues", {"1.9.1\\1.9.2"}, {}, refusal("1.9.1\\1.9.2", notDigitsAndDots), 0},
        ImageBoxUidCase{"RepeatedInTheFilmBox", {"1.9.1", "1.9.2", "1.9.1"}, {}, refusal("1.9.1", givenBefore), 0},
        ImageBoxUidCase{"RepeatedInTheNextFilmBox", {"1.9.1"}, {"1.9.2", "1.9.1"}, refusal("1.9.1", givenBefore), 1},
        ImageBoxUidCase{"Huge", {hugeUid}, {}, refusal(hugeUid, tooLong), 0}),
    CaseName());

TEST_F(PrintClientTest, DefaultFilmSessionSendsThreeAttributes)
{
    // Only the connection is made, so the client has no film session yet.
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
    // Each film session attribute sent lies in group 2000, so counting lines that start with "(2"
    // counts the three attributes.
    EXPECT_EQ(request.count(QStringLiteral("\n(2")), 3) << request.toStdString();
}

TEST_F(PrintClientTest, FilmSessionWithoutAttributesGoesWithoutDataset)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QString()));
    PrintScu::BasicFilmSessionAttributes attributes;
    // Clearing all three defaults leaves nothing to send, and no "Setting" line may appear.
    attributes.NumberOfCopies.clear();
    attributes.MediumType.clear();
    attributes.FilmSessionLabel.clear();
    log.mark();
    EXPECT_TRUE(scu.createFilmSession(attributes));
    for (const std::string& line : lines())
        EXPECT_EQ(line.find("Setting"), std::string::npos) << line;
    // Command field 0140 is N-CREATE; with no attributes, its record carries no data set part.
    EXPECT_FALSE(requestOf("0140").contains(QStringLiteral("DATASET")));
}

TEST_F(PrintClientTest, FailureStatusEmptiesTheFilmSessionUid)
{
    // The script answers, in order: the connect N-GET, the first film session N-CREATE with its
    // UID, then c600 for the second N-CREATE.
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
    // The second log line warns that the UID from the first session is still set when the next one
    // is created.
    EXPECT_EQ(all[1], "[WARNING    ] :   Basic Film Session Instance UID is not empty. ");
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{
                  "[ERROR      ] :   Film Session SOP Instance hierarchy does not contain Film Box SOP Instances. ",
                  "[ERROR      ] : Basic Film Session creation failed. Sent: NumberOfCopies: `1', MediumType: "
                  "`PAPER', FilmSessionLabel: `ORVELLO PRINT SESSION'."}));
}

// The printer's status does not say which value it refused: the failure line names the attributes that were sent.
TEST_F(PrintClientTest, RefusedFilmBoxNamesWhatWasSent)
{
    // The third response, 0106, refuses the film box N-CREATE after the film session was created
    // with success.
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8,
                                                QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000 "
                                                               "uid=1.2.826.0.1.7.1\nreceive\nrespond 0106\n")));
    ASSERT_TRUE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
    log.mark();
    PrintScu::BasicFilmBoxAttributes attributes;
    attributes.FilmSizeId = "A4";
    attributes.FilmOrientation = "PORTRAIT";
    EXPECT_FALSE(scu.createFilmBox(attributes));
    EXPECT_TRUE(log.contains(QStringLiteral("Response status: `Invalid attribute value'.")));
    // The list holds the defaults (display format, magnification, trim) beside the two set here,
    // in the order the client sets them.
    EXPECT_EQ(lines().back(), "[ERROR      ] : Basic Film Box creation failed. Sent: ImageDisplayFormat: "
                              "`STANDARD\\1,1', FilmOrientation: `PORTRAIT', FilmSizeID: `A4', MagnificationType: "
                              "`BILINEAR', Trim: `NO'.");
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
    // Message 3 is the film box N-CREATE: message 1 is the connect N-GET and message 2 is the film
    // session N-CREATE made by startAndConnect.
    const QString filmBox = record.mid(record.indexOf(QStringLiteral("message-id=3")));
    EXPECT_TRUE(filmBox.contains(QStringLiteral("(2010,0500) SQ"))) << filmBox.toStdString();
    // The film box refers to its film session through the sequence (2010,0500), using the session
    // UID 1.2.826.0.1.7.1 that startAndConnect set up.
    EXPECT_TRUE(filmBox.contains(QStringLiteral("(0008,1155) UI [1.2.826.0.1.7.1]"))) << filmBox.toStdString();
    // The two attributes warned about, Illumination (2010,015e) and Annotation Display Format ID
    // (2010,0030), must be missing from the request.
    EXPECT_FALSE(filmBox.contains(QStringLiteral("(2010,015e)"))) << filmBox.toStdString();
    EXPECT_FALSE(filmBox.contains(QStringLiteral("(2010,0030)"))) << filmBox.toStdString();
}

TEST_F(PrintClientTest, FilmBoxNeedsAFilmSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(PrintMode::Grayscale8, QString()));
    log.mark();
    // No film session exists, so the step fails before any request goes out, and the log holds
    // just these three lines.
    EXPECT_FALSE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INFO       ] : Creating Basic Film Box. ",
                                                 "[ERROR      ] :   Basic Film Session Instance UID is not set. ",
                                                 "[ERROR      ] : Basic Film Box creation failed. "}));
}

TEST_F(PrintClientTest, AbortKeepsOnlyTheFilmSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}, {greyBox, "1.9.2"}}));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    // Abort drops the image box UIDs and the film box UID but keeps the film session UID.
    scu.abort();
    EXPECT_EQ(scu.imageBoxUidCount(), 0u);
    EXPECT_EQ(scu.filmBoxUid(), "");
    EXPECT_EQ(scu.filmSessionUid(), "1.2.826.0.1.7.1");
}

// After an abort no request reaches the freed association: it fails as one without an association.
TEST_F(PrintClientTest, RequestAfterAbortFailsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}}));
    scu.abort();
    // After the abort, the print request fails for lack of an accepted presentation context rather
    // than reaching the server.
    EXPECT_FALSE(scu.printFilmSession());
    const std::vector<std::string> all = lines();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"[ERROR      ] :     There is no accepted presentation context for given "
                                        "SOP Class or Meta SOP Class. ",
                                        "[ERROR      ] :   N-ACTION failed. ",
                                        "[ERROR      ] : Printing Film Session failed. "}));
}

// Pixel Aspect Ratio (vertical to horizontal pixel size, as dots per metre X\\Y) goes out whenever the pixels are
// not square, however near the two resolutions are.
struct AspectCase {
    const char* name;
    // Dots per metre set on the image; 11811 is roughly 300 dots per inch.
    int dotsX;
    int dotsY;
    const char* value;   // empty: not sent
};

void PrintTo(const AspectCase& c, std::ostream* os) { *os << c.name; }

class PixelAspectTest : public PrintClientTest, public ::testing::WithParamInterface<AspectCase> {};

TEST_P(PixelAspectTest, SentForNonSquarePixels)
{
    const AspectCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}}));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    // A 2×1 white image is enough to make an image box; only its resolution matters to this check.
    QImage image(2, 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDotsPerMeterX(c.dotsX);
    image.setDotsPerMeterY(c.dotsY);
    EXPECT_TRUE(scu.createImageBox(PrintScu::BasicImageBoxAttributes(), image));
    const QString request = requestOf("0120");
    // An empty value marks a case in which Pixel Aspect Ratio (0028,0034) must be left out of the
    // N-SET.
    if (*c.value == '\0')
        EXPECT_FALSE(request.contains(QStringLiteral("(0028,0034)"))) << request.toStdString();
    else
        EXPECT_TRUE(request.contains(QStringLiteral("(0028,0034) IS [%1]").arg(QLatin1String(c.value))))
            << request.toStdString();
}

// The value is dotsX\dotsY with no rounding: 11811/5906 ≈ 1.9998 and 11811/5905 ≈ 2.0002 are both
// sent as they stand, and only equal resolutions leave it out.
INSTANTIATE_TEST_SUITE_P(
    Resolutions, PixelAspectTest,
    ::testing::Values(AspectCase{"Square300Dpi", 11811, 11811, ""},
                      AspectCase{"TwiceAsWide", 11811, 5906, "11811\\5906"},
                      AspectCase{"JustOverTwice", 11811, 5905, "11811\\5905"},
                      AspectCase{"TwoToThree", 200, 300, "200\\300"},
                      AspectCase{"ThreeToTwo", 300, 200, "300\\200"}),
    CaseName());

// The policy for the status of every print request: success passes; the general warnings (0x0001, 0x0107,
// 0x0116) and the print warnings (0xBxxx) pass with their WARNING line; every other status fails the step with
// its ERROR line, also one no table knows. Shown on the print request, the step whose success deletes the job.
struct PolicyCase {
    const char* name;
    // Status the script sends back to the print N-ACTION.
    unsigned status;
    bool passes;
    const char* line;   // the status line, level included, without indentation
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class StatusPolicyTest : public PrintClientTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(StatusPolicyTest, StatusDecidesThePrintRequest)
{
    const PolicyCase& c = GetParam();
    // The status is written as four hexadecimal digits padded with zeros, so 0x0110 becomes "0110"
    // and 0xb600 becomes "b600".
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}},
                                            QStringLiteral("receive\nrespond %1\n").arg(c.status, 4, 16, QLatin1Char('0'))));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    log.mark();
    EXPECT_EQ(scu.printFilmSession(), c.passes);
    std::vector<std::string> statusLines;
    for (std::string line : lines()) {
        // Column 16 is where the text starts after "[LEVEL      ] : ". The indentation blanks
        // after it are cut so lines compare without their depth.
        const std::size_t text = line.find_first_not_of(' ', 16);
        line.erase(16, text - 16);
        // Lines containing "failed." (such as the N-ACTION and print failure lines) are the step's
        // end lines, not its status line, and are left out.
        const bool endLine = line.find("failed.") != std::string::npos;
        if (line.find("Response status") != std::string::npos
            || (!endLine && (line.rfind("[WARNING", 0) == 0 || line.rfind("[ERROR", 0) == 0)))
            statusLines.push_back(line);
    }
    // Exactly one status line must remain. At success it is the "Response status: OK." line, whose
    // level is SUCCESS.
    EXPECT_EQ(statusLines, std::vector<std::string>{std::string(c.line) + " "});
    EXPECT_EQ(lines().back(), c.passes ? "[SUCCESS    ] : Film Session printed. "
                                       : "[ERROR      ] : Printing Film Session failed. ");
}

// A7FF shares A700's text as out of resources, FF00 (pending) fails as unrecognized, and 0x0125 is
// logged as "125" without leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusPolicyTest,
    ::testing::Values(
        PolicyCase{"Success", 0x0000, true, "[SUCCESS    ] : Response status: OK."},
        PolicyCase{"OptionalAttributes0001", 0x0001, true,
                   "[WARNING    ] : Response status: `Requested optional attributes are not supported'."},
        PolicyCase{"AttributeList0107", 0x0107, true, "[WARNING    ] : Response status: `Attributes list Error'."},
        PolicyCase{"OutOfRange0116", 0x0116, true,
                   "[WARNING    ] : Response status: `Attribute value out of range'."},
        PolicyCase{"MemoryAllocationB600", 0xb600, true, "[WARNING    ] : Memory allocation not supported."},
        PolicyCase{"UnknownWarningB000", 0xb000, true, "[WARNING    ] : Unrecognized warning status = `b000'."},
        PolicyCase{"NoSuchAttribute0105", 0x0105, false, "[ERROR      ] : Response status: `No such attribute'."},
        PolicyCase{"InvalidValue0106", 0x0106, false, "[ERROR      ] : Response status: `Invalid attribute value'."},
        PolicyCase{"ProcessingFailure0110", 0x0110, false, "[ERROR      ] : Response status: `Processing failure'."},
        PolicyCase{"InvalidArgument0115", 0x0115, false,
                   "[ERROR      ] : Response status: `Invalid argument value'."},
        PolicyCase{"InvalidInstance0117", 0x0117, false,
                   "[ERROR      ] : Response status: `Invalid object instance'."},
        PolicyCase{"NoSuchAction0123", 0x0123, false, "[ERROR      ] : Response status: `No such action'."},
        PolicyCase{"NotAuthorized0124", 0x0124, false, "[ERROR      ] : Response status: `Not authorized'."},
        PolicyCase{"MistypedArgument0212", 0x0212, false, "[ERROR      ] : Response status: `Mistyped argument'."},
        PolicyCase{"OutOfResourcesA700", 0xa700, false, "[ERROR      ] : Response status: `Out of resources'."},
        PolicyCase{"OutOfResourcesA7FF", 0xa7ff, false, "[ERROR      ] : Response status: `Out of resources'."},
        PolicyCase{"DatasetMismatchA900", 0xa900, false,
                   "[ERROR      ] : Response status: `Data set does not match SOP class'."},
        PolicyCase{"CannotUnderstandC000", 0xc000, false, "[ERROR      ] : Unrecognized error status = `c000'."},
        PolicyCase{"QueueFullC601", 0xc601, false,
                   "[ERROR      ] : Unable to create Print Job SOP Instance; print queue is full."},
        PolicyCase{"CancelFE00", 0xfe00, false, "[ERROR      ] : Response status: `Cancel'."},
        PolicyCase{"Unknown0125", 0x0125, false, "[ERROR      ] : Unrecognized status = `125'."},
        PolicyCase{"PendingFF00", 0xff00, false, "[ERROR      ] : Unrecognized status = `ff00'."},
        PolicyCase{"Unknown8000", 0x8000, false, "[ERROR      ] : Unrecognized status = `8000'."}),
    CaseName());

TEST_F(PrintClientTest, GreyImageBoxCarriesItsDensities)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}}));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    PrintScu::BasicImageBoxAttributes attributes;
    attributes.Polarity.clear();
    attributes.MinDensity = "10";
    attributes.MaxDensity = "250";
    // Both resolutions are 300 dots per metre, so the pixels are square and no aspect ratio is
    // set.
    QImage image(2, 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDotsPerMeterX(300);
    image.setDotsPerMeterY(300);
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
    // Polarity was cleared, so (2020,0020) must not appear, while the grey image sequence
    // (2020,0110) still carries the image.
    EXPECT_FALSE(request.contains(QStringLiteral("(2020,0020)"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("(2020,0110) SQ"))) << request.toStdString();
    // The two white 8-bit pixels share one 16-bit word of Pixel Data, which reads ffff.
    EXPECT_TRUE(request.contains(QStringLiteral("(7fe0,0010) OW ffff"))) << request.toStdString();
}

// An event report that arrives while the printer prints is answered, and printing goes on.
TEST_F(PrintClientTest, EventReportWhilePrintingIsAnswered)
{
    // The server receives the N-ACTION, sends event 1 before answering, then answers b602, a print
    // warning that still passes.
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}},
                                            QStringLiteral("receive\nevent 1\nrespond b602\n")));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    log.mark();
    EXPECT_TRUE(scu.printFilmSession());
    EXPECT_EQ(lines().back(), "[SUCCESS    ] : Film Session printed. ");
    const QString request = requestOf("0130");
    // The print N-ACTION (0130) addresses the film session through Requested SOP Instance UID
    // (0000,1001).
    EXPECT_TRUE(request.contains(QStringLiteral("(0000,1001) UI [1.2.826.0.1.7.1]"))) << request.toStdString();
    EXPECT_TRUE(scp.record().contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000")));
}

// A printer's event reports are answered with success and printing goes on as the printer decides; a WARNING
// or FAILURE of the printer shows in the log with the printer's own words, escaped and capped as every peer's
// text.
struct PrinterEventCase {
    const char* name;
    const char* event;       // the scripted SCP's event step
    std::string statusInfo;  // Printer Status Info of the event's information; empty: the event has none
    std::string warning;     // the WARNING line without level and indentation, or empty for none; a line ends
                             // with a blank unless it has a detail
};

void PrintTo(const PrinterEventCase& c, std::ostream* os) { *os << c.name; }

class PrinterEventTest : public PrintClientTest, public ::testing::WithParamInterface<PrinterEventCase> {};

TEST_P(PrinterEventTest, WarningAndFailureAreLogged)
{
    const PrinterEventCase& c = GetParam();
    // The script step of the case; a data set reference is appended when the case has status
    // information.
    QString event = QString::fromLatin1(c.event);
    if (!c.statusInfo.empty()) {
        DcmDataset information;
        // Printer Status is FAILURE in every data set, yet the Normal case logs no warning, so the
        // event type decides the warning.
        information.putAndInsertString(DCM_PrinterStatus, "FAILURE");
        information.putAndInsertString(DCM_PrinterStatusInfo, c.statusInfo.c_str());
        information.putAndInsertString(DCM_PrinterName, "LASER");
        ASSERT_TRUE(writeDataset(information, QDir(scp.directory()).filePath(QStringLiteral("event.dcm"))));
        // The event's information travels as a file in the server's directory, like the N-GET
        // answer.
        event += QStringLiteral(" dataset=event.dcm");
    }
    ASSERT_NO_FATAL_FAILURE(startAndConnect(PrintMode::Grayscale8, {{greyBox, "1.9.1"}},
                                            QStringLiteral("receive\n%1\nrespond 0000\n").arg(event)));
    ASSERT_TRUE(scu.createFilmBox(PrintScu::BasicFilmBoxAttributes()));
    log.mark();
    EXPECT_TRUE(scu.printFilmSession());
    std::vector<std::string> warnings;
    for (const std::string& line : lines()) {
        // Every line is capped, including the one carrying the forged or oversized status info.
        EXPECT_LT(line.size(), 4300u) << line.substr(0, 100);
        if (line.rfind("[WARNING", 0) == 0)
            warnings.push_back(line);
    }
    if (c.warning.empty())
        EXPECT_EQ(warnings, std::vector<std::string>());
    else
        EXPECT_EQ(warnings, std::vector<std::string>{"[WARNING    ] :       " + c.warning});
    EXPECT_EQ(lines().back(), "[SUCCESS    ] : Film Session printed. ");
    EXPECT_TRUE(recordAfterRelease().contains(QStringLiteral("EVENT-RESPONSE command=8100 status=0000")));
}

// Status info holding line breaks, a forged SUCCESS line and 10000 filler bytes.
const std::string forgedInfo = "FILM JAM\n[SUCCESS    ] : Printed.\n" + std::string(10000, 'x');

// Traces: event 2 is WARNING, event 3 is FAILURE and event 1 is NORMAL for the printer. With the
// Print Job class, event 3 means DONE, so it logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Events, PrinterEventTest,
    ::testing::Values(
        PrinterEventCase{"Failure", "event 3", "FILM JAM",
                         "The printer reports a `FAILURE' event. Printer status info: `FILM JAM'."},
        PrinterEventCase{"Warning", "event 2", "SUPPLY LOW",
                         "The printer reports a `WARNING' event. Printer status info: `SUPPLY LOW'."},
        PrinterEventCase{"FailureWithoutInformation", "event 3", "", "The printer reports a `FAILURE' event. "},
        PrinterEventCase{"FailureWithForgedInformation", "event 3", forgedInfo,
                         "The printer reports a `FAILURE' event. Printer status info: `"
                             + escapedLogText(outsideText(QString::fromLatin1(forgedInfo.c_str()))).toStdString()
                             + "'."},
        // Information too large to keep is read and dropped; the event is still told.
        PrinterEventCase{"FailureWithTooLargeInformation", "event 3", std::string(100000, 'J'),
                         "The printer reports a `FAILURE' event. "},
        PrinterEventCase{"Normal", "event 1", "NORMAL", ""},
        // Event 3 of a print job is its end (DONE), no failure.
        PrinterEventCase{"PrintJobDone", "event 3 class=1.2.840.10008.5.1.1.14 instance=1.9.9", "", ""}),
    CaseName());

} // namespace
