/*
 * Checks ConnectionParameters::parse against XML snippets, and also checks the state of a newly
 * built record. Each ParseCase holds the XML text, the expected return value, every field's
 * expected value afterwards and the exact log the parse writes. The parameterised test parses into
 * a new object and compares all three. Missing or invalid required children (peer AE title, host,
 * port) make the parse fail. Unreadable optional settings only log a warning and fall back to
 * their defaults. The LogCapture is marked before parsing, so only lines written by that parse are
 * compared.
 */
#include "common/testsupport.h"
#include "dicomnet/connectionparameters.h"

#include <QDomDocument>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds the expected field values after parse, in the record's member order. Text fields are
// compared as std::string against these C strings, so "" stands for an empty QString.
struct Fields {
    const char* myAeTitle;
    const char* peerAeTitle;
    const char* host;
    int port;
    int maxPdu;
    int associationTimeout;
    int blockingMode;
    int dimseTimeout;
};

// One row of the parameterised table. name serves both for printing and as the gtest case name, so
// each name must be unique and use only letters, digits and underscores.
struct ParseCase {
    const char* name;
    const char* xml;
    bool result;
    Fields fields;
    std::vector<std::string> lines;   // the whole log of the parse, time stamps cut off
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Log lines are compared verbatim, including the padded level tag and the trailing space after the
// final period. Sub-steps inside a parse carry two extra spaces of indentation.
constexpr const char* begin = "[INFO       ] : Parsing connection parameters. ";
constexpr const char* finished = "[SUCCESS    ] : Parsing connection parameters finished. ";
constexpr const char* failed = "[ERROR      ] : Parsing connection parameters failed. ";
constexpr const char* peerLine = "[INFO       ] :   Setting peer AE title to: `PEER'. ";
constexpr const char* hostLine = "[INFO       ] :   Setting host address to: `127.0.0.1'. ";
constexpr const char* portLine = "[INFO       ] :   Setting port number to: `104'. ";
// These are the three children every successful parse needs. Cases that test an optional setting
// append to this string, so the required part stays valid.
constexpr const char* required = "<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>104</Port>";

// Wraps the children in the root element the parser expects. The tag name is case sensitive, as
// NameIsCaseSensitive shows.
std::string element(const std::string& children)
{
    return "<ConnectionParameters>" + children + "</ConnectionParameters>";
}

class ConnectionParametersParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConnectionParametersParseTest, ReadsFieldsAndLogs)
{
    const ParseCase& c = GetParam();
    // Setting the mark before parsing means newLines() returns only lines written after this
    // point, leaving out output from earlier tests.
    LogCapture log;
    log.mark();
    QDomDocument document;
    // A malformed case string stops the test here, so a parse expectation never fails because the
    // test XML itself is broken.
    ASSERT_TRUE(document.setContent(QByteArray(c.xml)));

    // A fresh record supplies the defaults that every case expects for the fields its XML leaves
    // out.
    ConnectionParameters parameters;
    // The return value and the fields are checked independently. A failed parse keeps whatever it
    // stored before failing, e.g. port 70000 in PortAbove65535Fails.
    EXPECT_EQ(parameters.parse(document.documentElement()), c.result);

    EXPECT_EQ(parameters.myAeTitle.toStdString(), c.fields.myAeTitle);
    EXPECT_EQ(parameters.peerAeTitle.toStdString(), c.fields.peerAeTitle);
    EXPECT_EQ(parameters.host.toStdString(), c.fields.host);
    EXPECT_EQ(parameters.port, c.fields.port);
    EXPECT_EQ(parameters.maxPdu, c.fields.maxPdu);
    EXPECT_EQ(parameters.associationTimeout, c.fields.associationTimeout);
    EXPECT_EQ(parameters.blockingMode, c.fields.blockingMode);
    EXPECT_EQ(parameters.dimseTimeout, c.fields.dimseTimeout);

    // Converting to std::string lets the vector compare with c.lines element by element, and gtest
    // prints both vectors on a mismatch.
    std::vector<std::string> lines;
    for (const QString& line : log.newLines())
        lines.push_back(line.toStdString());
    EXPECT_EQ(lines, c.lines);
}

// The cases keep raw c_str() pointers into these namespace-scope strings. That works because the
// strings are initialised earlier in this file and live for the whole run.
const std::string minimal = element(required);
// All eight settings are given. Association timeout 0 and DIMSE timeout -5 are taken unchanged,
// and NONBLOCKING becomes blockingMode 1. Settings are logged in element order, and Max PDU is
// logged with the word kilobytes.
const std::string everything = element(
    "<MyAeTitle>ME</MyAeTitle><PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>104</Port>"
    "<MaxPdu>32768</MaxPdu><AssociationTimeout>0</AssociationTimeout><DimseTimeout>-5</DimseTimeout>"
    "<BlockingMode>NONBLOCKING</BlockingMode>");
// Port 0 is read and stored, then rejected after all children as if no port had been given.
const std::string portZero = element("<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>0</Port>");
// Port comes before Host here, and the expected host stays empty. This shows that reading stops at
// the first invalid port and later children are never looked at.
const std::string portText = element("<PeerAeTitle>PEER</PeerAeTitle><Port>abc</Port><Host>127.0.0.1</Host>");
// An empty Port is an error, whereas an empty MaxPdu only warns (compare emptyMaxPdu).
const std::string portEmpty = element("<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port/>");
const std::string portHigh = element("<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>70000</Port>");
const std::string portNegative = element("<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>-1</Port>");
// 65535 is the highest accepted port. With 70000 and -1 both rejected as invalid, the accepted
// range is 1 to 65535; 0 fails instead as a missing port.
const std::string portTop = element("<PeerAeTitle>PEER</PeerAeTitle><Host>127.0.0.1</Host><Port>65535</Port>");
// The toolkit takes a maximum PDU of 4096 to 131072 bytes; outside that every association request fails.
const std::string pduNegative = element(std::string(required) + "<MaxPdu>-1</MaxPdu>");
const std::string pduHuge = element(std::string(required) + "<MaxPdu>2000000</MaxPdu>");
const std::string pduBelow = element(std::string(required) + "<MaxPdu>4095</MaxPdu>");
// 4096 and 131072 are both accepted while 4095 is not, so the range check includes both ends.
const std::string pduLowest = element(std::string(required) + "<MaxPdu>4096</MaxPdu>");
const std::string pduHighest = element(std::string(required) + "<MaxPdu>131072</MaxPdu>");
// Neither peer nor host is given, yet only the peer is reported, because validation stops at the
// first missing required field.
const std::string noPeerNoHost = element("<Port>104</Port>");
// Every optional setting is unreadable here: lowercase blocking, a word for MaxPdu, a word for the
// association timeout and a fraction for the DIMSE timeout. Each falls back to its default with a
// warning, and the parse still succeeds.
const std::string badSettings = element(
    std::string(required) + "<BlockingMode>blocking</BlockingMode><MaxPdu>large</MaxPdu>"
    "<AssociationTimeout>soon</AssociationTimeout><DimseTimeout>1.5</DimseTimeout>");
const std::string emptyMaxPdu = element(std::string(required) + "<MaxPdu/>");
// The spaces around the title are kept, not trimmed, both in the field and in the log.
const std::string blanks = element("<PeerAeTitle> PEER </PeerAeTitle><Host>127.0.0.1</Host><Port>104</Port>");
// A repeated Host overwrites the first one, and both assignments are logged.
const std::string twoHosts = element(std::string(required) + "<Host>localhost</Host>");
const std::string unknownChild = element(std::string(required) + "<Colour>red</Colour>");
// This title has 17 characters, one over the AE title limit. fullMine below has exactly 16.
const std::string longPeer = element(
    "<PeerAeTitle>ABCDEFGHIJKLMNOPQ</PeerAeTitle><Host>127.0.0.1</Host><Port>104</Port>");
const std::string longMine = element(std::string(required) + "<MyAeTitle>ABCDEFGHIJKLMNOPQ</MyAeTitle>");
const std::string fullMine = element(std::string(required) + "<MyAeTitle>ABCDEFGHIJKLMNOP</MyAeTitle>");

// These are the values after parsing only the required children: AE title ORVELLO, MaxPdu 16384,
// association timeout 30, blockingMode 0 (Blocking) and DIMSE timeout -1, plus peer, host and port
// from required.
const Fields defaults{"ORVELLO", "PEER", "127.0.0.1", 104, 16384, 30, 0, -1};

// The last argument names each generated test after ParseCase::name, e.g.
// Cases/ConnectionParametersParseTest.ReadsFieldsAndLogs/EverySetting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionParametersParseTest,
    ::testing::Values(
        ParseCase{"OnlyRequiredGiveDefaults", minimal.c_str(), true, defaults,
                  {begin, peerLine, hostLine, portLine, finished}},
        ParseCase{"EverySetting", everything.c_str(), true, {"ME", "PEER", "127.0.0.1", 104, 32768, 0, 1, -5},
                  {begin, "[INFO       ] :   Setting my AE title to: `ME'. ", peerLine, hostLine, portLine,
                   "[INFO       ] :   Setting Max PDU to: `32768' kilobytes. ",
                   "[INFO       ] :   Setting association timeout to: `0' seconds. ",
                   "[INFO       ] :   Setting DIMSE timeout to: `-5' seconds. ",
                   "[INFO       ] :   Setting DIMSE blocking mode to: `NONBLOCKING'. ", finished}},
        ParseCase{"PortZeroFailsValidation", portZero.c_str(), false, {"ORVELLO", "PEER", "127.0.0.1", 0, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, "[INFO       ] :   Setting port number to: `0'. ",
                   "[ERROR      ] :   No port number specified. ", failed}},
        ParseCase{"PortTextStopsReading", portText.c_str(), false, {"ORVELLO", "PEER", "", 0, 16384, 30, 0, -1},
                  {begin, peerLine, "[INFO       ] :   Setting port number to: `abc'. ",
                   "[ERROR      ] :   `abc' isnt't a valid port number. ", failed}},
        ParseCase{"EmptyPortIsNotANumber", portEmpty.c_str(), false, {"ORVELLO", "PEER", "127.0.0.1", 0, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, "[INFO       ] :   Setting port number to: `'. ",
                   "[ERROR      ] :   `' isnt't a valid port number. ", failed}},
        ParseCase{"PortAbove65535Fails", portHigh.c_str(), false, {"ORVELLO", "PEER", "127.0.0.1", 70000, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, "[INFO       ] :   Setting port number to: `70000'. ",
                   "[ERROR      ] :   `70000' isnt't a valid port number. ", failed}},
        ParseCase{"NegativePortFails", portNegative.c_str(), false, {"ORVELLO", "PEER", "127.0.0.1", -1, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, "[INFO       ] :   Setting port number to: `-1'. ",
                   "[ERROR      ] :   `-1' isnt't a valid port number. ", failed}},
        ParseCase{"NegativeMaxPduFails", pduNegative.c_str(), false, {"ORVELLO", "PEER", "127.0.0.1", 104, -1, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `-1' kilobytes. ",
                   "[ERROR      ] :   `-1' isnt't a valid Max PDU: it must lie between `4096' and `131072'. ",
                   failed}},
        ParseCase{"MaxPduAboveTheToolkitsLimitFails", pduHuge.c_str(), false,
                  {"ORVELLO", "PEER", "127.0.0.1", 104, 2000000, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `2000000' kilobytes. ",
                   "[ERROR      ] :   `2000000' isnt't a valid Max PDU: it must lie between `4096' and `131072'. ",
                   failed}},
        ParseCase{"MaxPduBelowTheToolkitsLimitFails", pduBelow.c_str(), false,
                  {"ORVELLO", "PEER", "127.0.0.1", 104, 4095, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `4095' kilobytes. ",
                   "[ERROR      ] :   `4095' isnt't a valid Max PDU: it must lie between `4096' and `131072'. ",
                   failed}},
        ParseCase{"LowestMaxPduIsValid", pduLowest.c_str(), true, {"ORVELLO", "PEER", "127.0.0.1", 104, 4096, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `4096' kilobytes. ",
                   finished}},
        ParseCase{"HighestMaxPduIsValid", pduHighest.c_str(), true,
                  {"ORVELLO", "PEER", "127.0.0.1", 104, 131072, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `131072' kilobytes. ",
                   finished}},
        ParseCase{"Port65535IsValid", portTop.c_str(), true, {"ORVELLO", "PEER", "127.0.0.1", 65535, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, "[INFO       ] :   Setting port number to: `65535'. ", finished}},
        ParseCase{"MissingPeerAndHostNamesOnlyThePeer", noPeerNoHost.c_str(), false, {"ORVELLO", "", "", 104, 16384, 30, 0, -1},
                  {begin, portLine, "[ERROR      ] :   No peer AE title specified. ", failed}},
        ParseCase{"InvalidSettingsFallBackToDefaults", badSettings.c_str(), true, defaults,
                  {begin, peerLine, hostLine, portLine,
                   "[INFO       ] :   Setting DIMSE blocking mode to: `blocking'. ",
                   "[WARNING    ] :   `blocking' isnt't a valid DIMSE blocking mode. Valid values are only: "
                   "`BLOCKING' and `NONBLOCKING'. Setting to default: `BLOCKING'.",
                   "[INFO       ] :   Setting Max PDU to: `large' kilobytes. ",
                   "[WARNING    ] :   `large' isnt't a valid Max PDU. Setting to default value: `16384'.",
                   "[INFO       ] :   Setting association timeout to: `soon' seconds. ",
                   "[WARNING    ] :   `soon' isnt't a valid association timeout. Setting to default value: `30'.",
                   "[INFO       ] :   Setting DIMSE timeout to: `1.5' seconds. ",
                   "[WARNING    ] :   `1.5' isnt't a valid DIMSE timeout. Setting to default value: `-1'.",
                   finished}},
        ParseCase{"EmptyMaxPduTakesTheDefault", emptyMaxPdu.c_str(), true, defaults,
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting Max PDU to: `' kilobytes. ",
                   "[WARNING    ] :   `' isnt't a valid Max PDU. Setting to default value: `16384'.", finished}},
        ParseCase{"BlanksAroundTheAeTitleStay", blanks.c_str(), true, {"ORVELLO", " PEER ", "127.0.0.1", 104, 16384, 30, 0, -1},
                  {begin, "[INFO       ] :   Setting peer AE title to: ` PEER '. ", hostLine, portLine, finished}},
        ParseCase{"SecondHostWins", twoHosts.c_str(), true, {"ORVELLO", "PEER", "localhost", 104, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine, "[INFO       ] :   Setting host address to: `localhost'. ",
                   finished}},
        ParseCase{"UnknownChildIsWarnedAbout", unknownChild.c_str(), true, defaults,
                  {begin, peerLine, hostLine, portLine, "[WARNING    ] :   Unsupported tag found: `Colour'. ",
                   finished}},
        ParseCase{"TextOnlyIsEmpty", "<ConnectionParameters>PEER</ConnectionParameters>", false,
                  {"ORVELLO", "", "", 0, 16384, 30, 0, -1},
                  {begin, "[ERROR      ] :   Empty `ConnectionParameters' element. ", failed}},
        ParseCase{"NameIsCaseSensitive", "<Connectionparameters><Port>1</Port></Connectionparameters>", false,
                  {"ORVELLO", "", "", 0, 16384, 30, 0, -1},
                  {begin, "[ERROR      ] :   Expected `ConnectionParameters' element. ", failed}},
        ParseCase{"PeerAeTitleOver16CharactersFails", longPeer.c_str(), false,
                  {"ORVELLO", "ABCDEFGHIJKLMNOPQ", "127.0.0.1", 104, 16384, 30, 0, -1},
                  {begin, "[INFO       ] :   Setting peer AE title to: `ABCDEFGHIJKLMNOPQ'. ", hostLine, portLine,
                   "[ERROR      ] :   Peer AE title: `ABCDEFGHIJKLMNOPQ' is longer than 16 characters. ", failed}},
        ParseCase{"MyAeTitleOver16CharactersFails", longMine.c_str(), false,
                  {"ABCDEFGHIJKLMNOPQ", "PEER", "127.0.0.1", 104, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine,
                   "[INFO       ] :   Setting my AE title to: `ABCDEFGHIJKLMNOPQ'. ",
                   "[ERROR      ] :   My AE title: `ABCDEFGHIJKLMNOPQ' is longer than 16 characters. ", failed}},
        ParseCase{"AeTitleOf16CharactersIsValid", fullMine.c_str(), true,
                  {"ABCDEFGHIJKLMNOP", "PEER", "127.0.0.1", 104, 16384, 30, 0, -1},
                  {begin, peerLine, hostLine, portLine,
                   "[INFO       ] :   Setting my AE title to: `ABCDEFGHIJKLMNOP'. ", finished}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Pins the state a new record starts in. The parse defaults differ from it only by the peer, host
// and port that required supplies.
TEST(ConnectionParametersTest, ConstructionGivesTheDefaults)
{
    const ConnectionParameters parameters;
    EXPECT_EQ(parameters.myAeTitle, QStringLiteral("ORVELLO"));
    EXPECT_TRUE(parameters.peerAeTitle.isEmpty());
    EXPECT_TRUE(parameters.host.isEmpty());
    EXPECT_EQ(parameters.port, 0);
    EXPECT_EQ(parameters.maxPdu, 16384);
    EXPECT_EQ(parameters.associationTimeout, 30);
    // blockingMode is an int, so the enum value is cast before comparing.
    EXPECT_EQ(parameters.blockingMode, int(ConnectionParameters::Blocking));
    EXPECT_EQ(parameters.dimseTimeout, -1);
}

// The owning action validates once more: without any element the record is not usable.
TEST(ConnectionParametersTest, ValidateWithoutElementFailsOnThePeer)
{
    LogCapture log;
    log.mark();
    ConnectionParameters parameters;
    EXPECT_FALSE(parameters.validate());
    // Called directly, validate logs its error without the two-space indentation it gets inside
    // parse. Joining the lines checks that exactly this one line was written.
    EXPECT_EQ(log.newLines().join(QLatin1Char('\n')).toStdString(), "[ERROR      ] : No peer AE title specified. ");
}

} // namespace
