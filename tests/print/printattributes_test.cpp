#include "printtest.h"

#include "print/printscu.h"

#include <QDomDocument>

#include <functional>

namespace {

// One element handed to an attribute set's parse, and what it gives: the result, the log and the field read.
struct SetCase {
    const char* name;
    const char* xml;
    bool ok;
    std::vector<std::string> lines;
    std::function<std::string(const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                              const PrintScu::BasicImageBoxAttributes&)>
        field;
    std::string value;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class AttributeSetParseTest : public ::testing::TestWithParam<SetCase> {};

// The element goes to the set its name starts with (a wrong name to the film box set, unless it names another).
TEST_P(AttributeSetParseTest, ReadsTheElement)
{
    const SetCase& c = GetParam();
    LogCapture log;
    log.mark();
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QString::fromUtf8(c.xml)));
    const QDomElement element = document.documentElement();
    PrintScu::BasicFilmSessionAttributes session;
    PrintScu::BasicFilmBoxAttributes filmBox;
    PrintScu::BasicImageBoxAttributes imageBox;
    ConfigFileReader& set = element.tagName().startsWith(QLatin1String("BasicFilmSession"))
                                ? static_cast<ConfigFileReader&>(session)
                            : element.tagName().startsWith(QLatin1String("BasicImageBox"))
                                ? static_cast<ConfigFileReader&>(imageBox)
                                : static_cast<ConfigFileReader&>(filmBox);
    EXPECT_EQ(set.parse(element), c.ok);
    EXPECT_EQ(linesOf(log.newLines()), c.lines);
    EXPECT_EQ(c.field(session, filmBox, imageBox), c.value);
}

const auto copies = [](const PrintScu::BasicFilmSessionAttributes& s, const PrintScu::BasicFilmBoxAttributes&,
                       const PrintScu::BasicImageBoxAttributes&) { return s.NumberOfCopies; };
const auto medium = [](const PrintScu::BasicFilmSessionAttributes& s, const PrintScu::BasicFilmBoxAttributes&,
                       const PrintScu::BasicImageBoxAttributes&) { return s.MediumType; };
const auto filmMagnification = [](const PrintScu::BasicFilmSessionAttributes&,
                                  const PrintScu::BasicFilmBoxAttributes& f,
                                  const PrintScu::BasicImageBoxAttributes&) { return f.MagnificationType; };
const auto imageMagnification = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                                   const PrintScu::BasicImageBoxAttributes& i) { return i.MagnificationType; };
const auto imagePosition = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                              const PrintScu::BasicImageBoxAttributes& i) { return i.imagePosition; };
const auto maxDensity = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                           const PrintScu::BasicImageBoxAttributes& i) { return i.MaxDensity; };

const std::string sessionBegin = "[INFO       ] : Parsing Basic Film Session attributes. ";
const std::string sessionFinished = "[SUCCESS    ] : Parsing Basic Film Session attributes finished. ";

INSTANTIATE_TEST_SUITE_P(
    Elements, AttributeSetParseTest,
    ::testing::Values(
        SetCase{"SessionWithTextOnly",
                "<BasicFilmSessionAttributes>5</BasicFilmSessionAttributes>",
                false,
                {sessionBegin, "[ERROR      ] :   Empty `BasicFilmSessionAttributes' element. ",
                 "[ERROR      ] : Parsing Basic Film Session Attributes failed. "},
                copies,
                "1"},
        SetCase{"FilmBoxOfAnotherName",
                "<FilmBox><Trim>YES</Trim></FilmBox>",
                false,
                {"[INFO       ] : Parsing Basic Film Box attributes. ",
                 "[ERROR      ] :   Expected `BasicFilmBoxAttributes' element. ",
                 "[ERROR      ] : Parsing Basic Film Box attributes failed. "},
                filmMagnification,
                "BILINEAR"},
        SetCase{"NegativeCopiesKept",
                "<BasicFilmSessionAttributes><NumberOfCopies>-2</NumberOfCopies></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting NumberOfCopies to: `-2'. ", sessionFinished},
                copies,
                "-2"},
        SetCase{"WordForCopiesFallsBack",
                "<BasicFilmSessionAttributes><NumberOfCopies>two</NumberOfCopies></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting NumberOfCopies to: `two'. ",
                 "[WARNING    ] :   `two' isn't a valid number of copies value. Switching to default: `1'.",
                 sessionFinished},
                copies,
                "1"},
        SetCase{"EmptyCopiesFallsBack",
                "<BasicFilmSessionAttributes><NumberOfCopies/></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting NumberOfCopies to: `'. ",
                 "[WARNING    ] :   `' isn't a valid number of copies value. Switching to default: `1'.",
                 sessionFinished},
                copies,
                "1"},
        SetCase{"KeysAreCaseSensitive",
                "<BasicFilmSessionAttributes><numberofcopies>3</numberofcopies></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[WARNING    ] :   Unrecognized attribute: `numberofcopies'. ", sessionFinished},
                copies,
                "1"},
        SetCase{"EmptyMediumTypeIsKept",
                "<BasicFilmSessionAttributes><MediumType></MediumType></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting MediumType to: `'. ", sessionFinished},
                medium,
                ""},
        SetCase{"BlanksAreKept",
                "<BasicFilmSessionAttributes><MediumType> FILM </MediumType></BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting MediumType to: ` FILM '. ", sessionFinished},
                medium,
                " FILM "},
        SetCase{"ImageBoxMagnificationIsItsOwn",
                "<BasicImageBoxAttributes><MagnificationType>CUBIC</MagnificationType></BasicImageBoxAttributes>",
                true,
                {"[INFO       ] : Parsing Basic Image Box attributes. ",
                 "[INFO       ] :   Setting MagnificationType to: `CUBIC'. ",
                 "[SUCCESS    ] : Parsing Basic Image Box attributes finished. "},
                imageMagnification,
                "CUBIC"},
        SetCase{"ImagePositionIsNoKey",
                "<BasicImageBoxAttributes><ImagePosition>4</ImagePosition></BasicImageBoxAttributes>",
                true,
                {"[INFO       ] : Parsing Basic Image Box attributes. ",
                 "[WARNING    ] :   Unrecognized attribute: `ImagePosition'. ",
                 "[SUCCESS    ] : Parsing Basic Image Box attributes finished. "},
                imagePosition,
                "1"},
        SetCase{"SecondValueWins",
                "<BasicImageBoxAttributes><MaxDensity>250</MaxDensity><MaxDensity>300</MaxDensity>"
                "</BasicImageBoxAttributes>",
                true,
                {"[INFO       ] : Parsing Basic Image Box attributes. ",
                 "[INFO       ] :   Setting MaxDensity to: `250'. ", "[INFO       ] :   Setting MaxDensity to: `300'. ",
                 "[SUCCESS    ] : Parsing Basic Image Box attributes finished. "},
                maxDensity,
                "300"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST(AttributeSetTest, DefaultsAndCopies)
{
    const PrintScu::BasicFilmSessionAttributes session;
    EXPECT_EQ(session.NumberOfCopies, "1");
    EXPECT_EQ(session.MediumType, "PAPER");
    EXPECT_EQ(session.FilmSessionLabel, "ORVELLO PRINT SESSION");
    EXPECT_EQ(session.PrintPriority, "");
    PrintScu::BasicFilmBoxAttributes filmBox;
    EXPECT_EQ(filmBox.ImageDisplayFormat, "STANDARD\\1,1");
    EXPECT_EQ(filmBox.MagnificationType, "BILINEAR");
    EXPECT_EQ(filmBox.Trim, "NO");
    EXPECT_EQ(filmBox.FilmSizeId, "");
    filmBox.RequestedResolutionId = "HIGH";
    const PrintScu::BasicFilmBoxAttributes copy(filmBox);
    EXPECT_EQ(copy.RequestedResolutionId, "HIGH");
    const PrintScu::BasicImageBoxAttributes imageBox;
    EXPECT_EQ(imageBox.imagePosition, "1");
    EXPECT_EQ(imageBox.Polarity, "NORMAL");
    EXPECT_EQ(imageBox.MagnificationType, "");
}

// --- Print statuses -------------------------------------------------------------------------------------------

struct PrintStatusCase {
    const char* name;
    unsigned status;
    bool passes;
    std::vector<std::string> lines;
};

void PrintTo(const PrintStatusCase& c, std::ostream* os) { *os << c.name; }

class PrintStatusTest : public ::testing::TestWithParam<PrintStatusCase> {};

TEST_P(PrintStatusTest, StatusIsJudged)
{
    const PrintStatusCase& c = GetParam();
    LogCapture log;
    log.mark();
    PrintScu scu;
    const DIC_US status = DIC_US(c.status);
    EXPECT_EQ(scu.checkStatus(status), c.passes);
    EXPECT_EQ(linesOf(log.newLines()), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PrintStatusTest,
    ::testing::Values(
        PrintStatusCase{"Success", 0x0000, true, {}},
        PrintStatusCase{"DensityRangeB605", 0xb605, true,
                        {"[WARNING    ] : Requested Min Density or Max Density outside of printer\u2019s operating "
                         "range. The printer will use its respective minimum or maximum density value instead. "}},
        PrintStatusCase{"EmptyPageB602", 0xb602, true,
                        {"[WARNING    ] : Film Session SOP Instance hierarchy does not contain Image Box SOP "
                         "Instances (empty page). "}},
        PrintStatusCase{"UnknownWarningB607", 0xb607, true,
                        {"[WARNING    ] : Unrecognized warning status = `b607'. "}},
        PrintStatusCase{"QueueFullC602", 0xc602, false,
                        {"[ERROR      ] : Unable to create Print Job SOP Instance; print queue is full. "}},
        PrintStatusCase{"UnknownErrorC604", 0xc604, false, {"[ERROR      ] : Unrecognized error status = `c604'. "}},
        PrintStatusCase{"UnknownErrorCFFF", 0xcfff, false, {"[ERROR      ] : Unrecognized error status = `cfff'. "}},
        PrintStatusCase{"NotListed0116", 0x0116, true, {"[WARNING    ] : Unrecognized status = `116'. "}},
        PrintStatusCase{"Warning0001", 0x0001, true, {"[WARNING    ] : Unrecognized status = `1'. "}}),
    [](const ::testing::TestParamInfo<PrintStatusCase>& info) { return std::string(info.param.name); });

TEST(PrintModeTest, MetaSopClassFollowsTheMode)
{
    LogCapture log;
    log.mark();
    PrintScu scu;
    scu.setMetaSopClass(PrintMode::Grayscale12);
    EXPECT_STREQ(scu.metaSopClassUid(), "1.2.840.10008.5.1.1.9");
    EXPECT_FALSE(scu.isColor());
    scu.setMetaSopClass(PrintMode::Color);
    EXPECT_STREQ(scu.metaSopClassUid(), "1.2.840.10008.5.1.1.18");
    EXPECT_TRUE(scu.isColor());
    EXPECT_EQ(linesOf(log.newLines()),
              (std::vector<std::string>{
                  "[INFO       ] : Setting meta SOP class to: `Basic Grayscale Print Management Meta SOP Class'. ",
                  "[INFO       ] : Setting meta SOP class to: `Basic Color Print Management Meta SOP Class'. "}));
}

} // namespace
