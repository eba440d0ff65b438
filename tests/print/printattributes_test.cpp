/*
 * Tests the three print attribute sets (film session, film box, image box), the status judgement
 * and the meta SOP class choice of PrintScu. Each parameterized case parses one XML document,
 * picks the set from the root tag and calls parse through a ConfigFileReader reference. It then
 * compares the parse result, the log lines written after LogCapture::mark() and one field read
 * back from the sets. The number cases add the value-representation limits a set enforces on
 * numeric text, and the last tests check defaults, copying, status codes and the mode-to-class
 * mapping.
 */
#include "printtest.h"

#include "print/printscu.h"

#include <QDomDocument>

#include <functional>

namespace {

// One element handed to an attribute set's parse, and what it gives: the result, the log and the field read.
struct SetCase {
    // Serves as the test name through the name generator and through PrintTo.
    const char* name;
    // A whole document: its root element is the one handed to parse.
    const char* xml;
    bool ok;
    // Every log line written after mark(), in order; compared for exact equality, so an extra or
    // missing line fails the case.
    std::vector<std::string> lines;
    // Reads one field from the three sets after parse, returned as a string so one value column
    // serves any field of any set.
    std::function<std::string(const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                              const PrintScu::BasicImageBoxAttributes&)>
        field;
    // Checked even when parse fails, so a failing case shows which value the field keeps, e.g. the
    // default "1" copies or "BILINEAR".
    std::string value;
};

// Makes gtest show the case name, not the raw bytes of the struct, in failure messages.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class AttributeSetParseTest : public ::testing::TestWithParam<SetCase> {};

// The element goes to the set its name starts with (a wrong name to the film box set, unless it names another).
TEST_P(AttributeSetParseTest, ReadsTheElement)
{
    const SetCase& c = GetParam();
    LogCapture log;
    // Marking before the parse keeps earlier log lines out of newLines() below.
    log.mark();
    QDomDocument document;
    // A document that does not load stops the case here, so parse is never judged on an empty
    // element.
    ASSERT_TRUE(document.setContent(QString::fromUtf8(c.xml)));
    const QDomElement element = document.documentElement();
    PrintScu::BasicFilmSessionAttributes session;
    PrintScu::BasicFilmBoxAttributes filmBox;
    PrintScu::BasicImageBoxAttributes imageBox;
    // Chosen by prefix: a tag starting with "BasicFilmSession" goes to the session set,
    // "BasicImageBox" to the image box set, and any other tag, such as "FilmBox", to the film box
    // set, which then logs that it expected `BasicFilmBoxAttributes'.
    ConfigFileReader& set = element.tagName().startsWith(QLatin1String("BasicFilmSession"))
                                ? static_cast<ConfigFileReader&>(session)
                            : element.tagName().startsWith(QLatin1String("BasicImageBox"))
                                ? static_cast<ConfigFileReader&>(imageBox)
                                : static_cast<ConfigFileReader&>(filmBox);
    EXPECT_EQ(set.parse(element), c.ok);
    EXPECT_EQ(linesOf(log.newLines()), c.lines);
    // All three sets are passed; the lambda reads the one it needs, and the other two were never
    // parsed.
    EXPECT_EQ(c.field(session, filmBox, imageBox), c.value);
}

// Field readers for the case table: each takes all three sets and ignores the two it does not
// read.
const auto copies = [](const PrintScu::BasicFilmSessionAttributes& s, const PrintScu::BasicFilmBoxAttributes&,
                       const PrintScu::BasicImageBoxAttributes&) { return s.NumberOfCopies; };
const auto medium = [](const PrintScu::BasicFilmSessionAttributes& s, const PrintScu::BasicFilmBoxAttributes&,
                       const PrintScu::BasicImageBoxAttributes&) { return s.MediumType; };
const auto label = [](const PrintScu::BasicFilmSessionAttributes& s, const PrintScu::BasicFilmBoxAttributes&,
                      const PrintScu::BasicImageBoxAttributes&) { return s.FilmSessionLabel; };
const auto filmMagnification = [](const PrintScu::BasicFilmSessionAttributes&,
                                  const PrintScu::BasicFilmBoxAttributes& f,
                                  const PrintScu::BasicImageBoxAttributes&) { return f.MagnificationType; };
const auto imageMagnification = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                                   const PrintScu::BasicImageBoxAttributes& i) { return i.MagnificationType; };
// imagePosition is a field of the image box set but no key its parse accepts, so this reader shows
// it keeps "1".
const auto imagePosition = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                              const PrintScu::BasicImageBoxAttributes& i) { return i.imagePosition; };
const auto maxDensity = [](const PrintScu::BasicFilmSessionAttributes&, const PrintScu::BasicFilmBoxAttributes&,
                           const PrintScu::BasicImageBoxAttributes& i) { return i.MaxDensity; };

// The first and last lines of a session parse, shared by the session cases.
const std::string sessionBegin = "[INFO       ] : Parsing Basic Film Session attributes. ";
const std::string sessionFinished = "[SUCCESS    ] : Parsing Basic Film Session attributes finished. ";

// These cases pin the parse rules: text without child elements counts as an empty set and fails;
// "-2" copies is kept while "two" or "" fall back to "1" with a WARNING; keys match
// case-sensitively; blanks and empty text are kept for text fields; and a repeated key overwrites,
// so MaxDensity 250 then 300 ends as "300".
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
        // The requests carry no character set: a character outside Latin-1 goes out as "?", never unannounced.
        SetCase{"LabelOutsideLatin1IsAnnounced",
                "<BasicFilmSessionAttributes><FilmSessionLabel>\xce\xa9mega</FilmSessionLabel>"
                "</BasicFilmSessionAttributes>",
                true,
                {sessionBegin, "[INFO       ] :   Setting FilmSessionLabel to: `\xce\xa9mega'. ",
                 "[WARNING    ] :   Value `\xce\xa9mega' of `FilmSessionLabel' has characters outside Latin-1. "
                 "Sending: `?mega'.",
                 sessionFinished},
                label,
                "?mega"},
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

// A number attribute whose text does not fit its value representation fails the set with a line naming both:
// the toolkit would otherwise send another number (70000 as 4464) or an empty element.
struct NumberCase {
    const char* name;
    const char* xml;
    // Given without the log prefix and the trailing blank, both of which the test adds.
    const char* refusal;   // the ERROR line, empty when the text fits
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberAttributeTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAttributeTest, TextMustFitItsVr)
{
    const NumberCase& c = GetParam();
    LogCapture log;
    log.mark();
    // Unlike ReadsTheElement, the set is chosen by the whole tag name, not a prefix.
    const QDomDocument document = xmlDocument(QString::fromUtf8(c.xml));
    const QDomElement element = document.documentElement();
    PrintScu::BasicFilmSessionAttributes session;
    PrintScu::BasicFilmBoxAttributes filmBox;
    PrintScu::BasicImageBoxAttributes imageBox;
    const QString tag = element.tagName();
    // Any tag other than the session or image box one, the film box one included, goes to the film
    // box set.
    ConfigFileReader& set = tag == QLatin1String("BasicFilmSessionAttributes") ? static_cast<ConfigFileReader&>(session)
                            : tag == QLatin1String("BasicImageBoxAttributes")  ? static_cast<ConfigFileReader&>(imageBox)
                                                                               : static_cast<ConfigFileReader&>(filmBox);
    // An empty refusal means the text fits, e.g. "LargestReflectedAmbientLight" with refusal ""
    // expects parse to return true.
    const bool fits = *c.refusal == '\0';
    EXPECT_EQ(set.parse(element), fits);
    const std::vector<std::string> lines = linesOf(log.newLines());
    // The failure branch takes the last two lines; this assertion stops the case before
    // lines.end() - 2 could run before the start.
    ASSERT_GE(lines.size(), 2u);
    // The set's name as the log spells it, e.g. BasicImageBoxAttributes gives "Parsing Basic Image
    // Box attributes failed. ".
    const std::string setName = tag == QLatin1String("BasicFilmSessionAttributes") ? "Film Session"
                                : tag == QLatin1String("BasicImageBoxAttributes")  ? "Image Box"
                                                                                   : "Film Box";
    // Only the closing line is checked here, since the "Setting" lines before it differ per
    // attribute.
    if (fits) {
        EXPECT_EQ(lines.back(), "[SUCCESS    ] : Parsing Basic " + setName + " attributes finished. ");
    } else {
        // The refusal comes second to last, indented by two blanks after the prefix, and is
        // followed by the set's failure line.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{std::string("[ERROR      ] :   ") + c.refusal + " ",
                                            "[ERROR      ] : Parsing Basic " + setName + " attributes failed. "}));
    }
}

// US takes whole numbers 0 to 65535, so 70000, -1, "abc" and 2.5 are refused while 65535 and " 20
// " pass. DS takes at most 16 characters, so "1.5e2" passes, the 17-character text is refused and
// so is "big". IS must be a single signed 32-bit value, so 2147483648 (one above 2147483647) and
// "1\2" are refused, while "+2048" passes.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberAttributeTest,
    ::testing::Values(
        NumberCase{"MinDensityAbove16Bits",
                   "<BasicFilmBoxAttributes><MinDensity>70000</MinDensity></BasicFilmBoxAttributes>",
                   "Value `70000' of `MinDensity' doesn't fit its value representation US."},
        NumberCase{"MaxDensityWord", "<BasicFilmBoxAttributes><MaxDensity>abc</MaxDensity></BasicFilmBoxAttributes>",
                   "Value `abc' of `MaxDensity' doesn't fit its value representation US."},
        NumberCase{"NegativeIllumination",
                   "<BasicFilmBoxAttributes><Illumination>-1</Illumination></BasicFilmBoxAttributes>",
                   "Value `-1' of `Illumination' doesn't fit its value representation US."},
        NumberCase{"LargestReflectedAmbientLight",
                   "<BasicFilmBoxAttributes><ReflectedAmbientLight>65535</ReflectedAmbientLight>"
                   "</BasicFilmBoxAttributes>",
                   ""},
        NumberCase{"PaddedMinDensity", "<BasicFilmBoxAttributes><MinDensity> 20 </MinDensity></BasicFilmBoxAttributes>",
                   ""},
        NumberCase{"ImageBoxMaxDensityDecimal",
                   "<BasicImageBoxAttributes><MaxDensity>2.5</MaxDensity></BasicImageBoxAttributes>",
                   "Value `2.5' of `MaxDensity' doesn't fit its value representation US."},
        NumberCase{"ImageSizeWithExponent",
                   "<BasicImageBoxAttributes><RequestedImageSize>1.5e2</RequestedImageSize></BasicImageBoxAttributes>",
                   ""},
        NumberCase{"ImageSizeOf17Characters",
                   "<BasicImageBoxAttributes><RequestedImageSize>1234567890.123456</RequestedImageSize>"
                   "</BasicImageBoxAttributes>",
                   "Value `1234567890.123456' of `RequestedImageSize' doesn't fit its value representation DS."},
        NumberCase{"ImageSizeWord",
                   "<BasicImageBoxAttributes><RequestedImageSize>big</RequestedImageSize></BasicImageBoxAttributes>",
                   "Value `big' of `RequestedImageSize' doesn't fit its value representation DS."},
        NumberCase{"MemoryAllocationBeyond32Bits",
                   "<BasicFilmSessionAttributes><MemoryAllocation>2147483648</MemoryAllocation>"
                   "</BasicFilmSessionAttributes>",
                   "Value `2147483648' of `MemoryAllocation' doesn't fit its value representation IS."},
        NumberCase{"SignedMemoryAllocation",
                   "<BasicFilmSessionAttributes><MemoryAllocation>+2048</MemoryAllocation></BasicFilmSessionAttributes>",
                   ""},
        NumberCase{"TwoMemoryAllocations",
                   "<BasicFilmSessionAttributes><MemoryAllocation>1\\2</MemoryAllocation></BasicFilmSessionAttributes>",
                   "Value `1\\2' of `MemoryAllocation' doesn't fit its value representation IS."}),
    CaseName());

// Checks the values a freshly built set holds and that copying a film box set keeps a changed
// field.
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
    // Changed before the copy, so the check below shows the copy carries the set value and not a
    // default.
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
    // Held as unsigned in the table and narrowed to DIC_US in the test; every listed status fits
    // in 16 bits.
    unsigned status;
    // Whether checkStatus lets the status through.
    bool passes;
    // The exact log lines checkStatus writes; empty when it writes none.
    std::vector<std::string> lines;
};

void PrintTo(const PrintStatusCase& c, std::ostream* os) { *os << c.name; }

class PrintStatusTest : public ::testing::TestWithParam<PrintStatusCase> {};

TEST_P(PrintStatusTest, StatusIsJudged)
{
    const PrintStatusCase& c = GetParam();
    LogCapture log;
    log.mark();
    // A default-built PrintScu is enough: checkStatus is judged on the status value alone.
    PrintScu scu;
    const DIC_US status = DIC_US(c.status);
    EXPECT_EQ(scu.checkStatus(status), c.passes);
    EXPECT_EQ(linesOf(log.newLines()), c.lines);
}

// Success passes silently; the B6xx warnings pass with a WARNING, and an unknown B607 passes with
// a generic one; C6xx codes fail with an ERROR; 0116, 0001 and 0107 pass silently; any other code
// fails. The status is printed in lowercase hex without leading zeros, e.g. 0x0123 appears as
// `123'.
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
        // The general warnings pass here without a line: the N-service status check has written theirs.
        PrintStatusCase{"OutOfRange0116", 0x0116, true, {}},
        PrintStatusCase{"Warning0001", 0x0001, true, {}},
        PrintStatusCase{"AttributeListError0107", 0x0107, true, {}},
        // Anything else fails, though the N-service status check lets no other status through.
        PrintStatusCase{"Unknown0123", 0x0123, false, {"[ERROR      ] : Unrecognized status = `123'. "}},
        PrintStatusCase{"OutOfResourcesA700", 0xa700, false, {"[ERROR      ] : Unrecognized status = `a700'. "}}),
    [](const ::testing::TestParamInfo<PrintStatusCase>& info) { return std::string(info.param.name); });

// Each mode change switches both the meta SOP class UID and isColor() and logs one INFO line
// naming the class.
TEST(PrintModeTest, MetaSopClassFollowsTheMode)
{
    LogCapture log;
    log.mark();
    PrintScu scu;
    scu.setMetaSopClass(PrintMode::Grayscale12);
    // The grayscale meta class is used for Grayscale12, so twelve-bit grey printing does not get a
    // class of its own.
    EXPECT_STREQ(scu.metaSopClassUid(), "1.2.840.10008.5.1.1.9");
    EXPECT_FALSE(scu.isColor());
    scu.setMetaSopClass(PrintMode::Color);
    EXPECT_STREQ(scu.metaSopClassUid(), "1.2.840.10008.5.1.1.18");
    EXPECT_TRUE(scu.isColor());
    // The lines come in call order, one for each setMetaSopClass call.
    EXPECT_EQ(linesOf(log.newLines()),
              (std::vector<std::string>{
                  "[INFO       ] : Setting meta SOP class to: `Basic Grayscale Print Management Meta SOP Class'. ",
                  "[INFO       ] : Setting meta SOP class to: `Basic Color Print Management Meta SOP Class'. "}));
}

} // namespace
