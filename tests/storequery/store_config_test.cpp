/*
 * Checks how Store::parse reads a <Store> element, one case at a time. Each case's children are
 * wrapped in <Store name="s"> and its %P is replaced by a fixed ConnectionParameters element. The
 * result of parse must equal the case's ok, and colorMode and transferSyntax are compared only
 * after a successful parse. The LogCapture taken before parsing must then hold every '|'-separated
 * line of the case, in any order and among any other lines.
 */
#include "common/testsupport.h"
#include "storequery/store.h"

#include <QDomDocument>

#include <gtest/gtest.h>

namespace {

// A complete peer with AE title, loopback host and port. Nothing connects to it here, because only
// parsing runs.
const char* const peer =
    "<ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>11112</Port>"
    "</ConnectionParameters>";

struct ConfigCase {
    const char* name;
    const char* children;     // "%P" stands for a valid ConnectionParameters element
    bool ok;
    int colorMode;
    // EXS_Unknown in a successful case means that no Compression element took effect.
    E_TransferSyntax transferSyntax;
    const char* lines;        // lines that must stand in the log, separated by '|'
};

// Lets gtest name a failing case by its name field instead of printing its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class StoreConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(StoreConfigTest, ReadsItsElement)
{
    const ConfigCase& c = GetParam();
    LogCapture log;
    // The children go in through %1 first and %P is replaced afterwards, so a case may place the
    // peer before or after its other children, as jpegLossless does.
    QString xml = QStringLiteral("<Store name=\"s\">%1</Store>").arg(QString::fromUtf8(c.children));
    xml.replace(QStringLiteral("%P"), QString::fromUtf8(peer));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(xml));
    Store store;
    EXPECT_EQ(store.parse(document.documentElement()), c.ok);
    if (c.ok) {
        EXPECT_EQ(store.colorMode, c.colorMode);
        EXPECT_EQ(store.transferSyntax, c.transferSyntax);
    }
    const QStringList lines = log.lines();
    // SkipEmptyParts makes an empty lines field require nothing. Each expected line must match a
    // whole log line, including level padding and the trailing space, and a miss prints the full
    // captured log.
    for (const QString& expected : QString::fromUtf8(c.lines).split(QLatin1Char('|'), Qt::SkipEmptyParts))
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n" << lines.join('\n').toStdString();
}

// An unrecognised Colormode logs an error but keeps the earlier mode and the parse succeeds. An
// unrecognised Compression type only warns and drops an earlier compression back to EXS_Unknown,
// and of two Compression elements the later decides. An empty type fails like an absent one, and
// an empty ConnectionParameters fails the whole parse.
INSTANTIATE_TEST_SUITE_P(
    Elements, StoreConfigTest,
    ::testing::Values(
        ConfigCase{"defaults", "%P", true, StoreColorMode::RGB, EXS_Unknown,
                   "[INFO       ] : Parsing `Store' action. |[SUCCESS    ] : Parsing `Store' action finished. "},
        ConfigCase{"noChildren", "", false, 0, EXS_Unknown,
                   "[ERROR      ] :   No peer AE title specified. |[ERROR      ] : Parsing `Store' action failed. "},
        ConfigCase{"grey8WithBlanks", "%P<Colormode mode=\"  MONOCHROME8 \"/>", true, StoreColorMode::MONOCHROME8,
                   EXS_Unknown, ""},
        ConfigCase{"grey12", "%P<Colormode mode=\"MONOCHROME12\"/>", true, StoreColorMode::MONOCHROME12, EXS_Unknown, ""},
        ConfigCase{"lowerCaseModeKeepsEarlier",
                   "%P<Colormode mode=\"MONOCHROME12\"/><Colormode mode=\"monochrome8\"/>", true,
                   StoreColorMode::MONOCHROME12, EXS_Unknown,
                   "[ERROR      ] :   Unrecognized  Colormode type: `monochrome8'. "},
        ConfigCase{"noMode", "%P<Colormode/>", false, 0, EXS_Unknown,
                   "[ERROR      ] :   No `mode' attribute found in `Colormode' element. |"
                   "[ERROR      ] : Parsing `Store' failed. "},
        ConfigCase{"rle", "%P<Compression type=\"RLE\"/>", true, StoreColorMode::RGB, EXS_RLELossless,
                   "[INFO       ] :   Adding preferred transfer syntax: `RLE'. "},
        ConfigCase{"jpegLossless", "<Compression type=\"JPEG_Lossless\"/>%P", true, StoreColorMode::RGB,
                   EXS_JPEGProcess14SV1, ""},
        ConfigCase{"jpegLossy", "%P<Compression type=\"JPEG_Lossy\"/>", true, StoreColorMode::RGB, EXS_JPEGProcess1, ""},
        ConfigCase{"lowerCaseTypeTurnsCompressionOff", "%P<Compression type=\"RLE\"/><Compression type=\"rle\"/>",
                   true, StoreColorMode::RGB, EXS_Unknown,
                   "[INFO       ] :   Adding preferred transfer syntax: `rle'. |"
                   "[WARNING    ] :   Unrecognized compression type: `rle'. "},
        ConfigCase{"laterTypeWins", "%P<Compression type=\"rle\"/><Compression type=\"RLE\"/>", true,
                   StoreColorMode::RGB, EXS_RLELossless, ""},
        ConfigCase{"emptyType", "%P<Compression type=\"\"/>", false, 0, EXS_Unknown,
                   "[ERROR      ] :   No `type' attribute found in `Compression' element. "},
        ConfigCase{"otherTag", "%P<Colour/>", true, StoreColorMode::RGB, EXS_Unknown,
                   "[WARNING    ] :   Unrecognized tag: `Colour'. "},
        ConfigCase{"badConnection", "<ConnectionParameters/>", false, 0, EXS_Unknown,
                   "[ERROR      ] : Parsing `Store' failed. "}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

} // namespace
