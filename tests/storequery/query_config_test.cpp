/*
 * Tests how StudyQuery and PatientQuery read a `<Query>` configuration element. A table of cases
 * builds the element from child XML, with "%P" replaced by a valid peer. Each case checks what
 * parse returns, the resulting return keys as rendered by describe(), and a run of consecutive log
 * lines. Two separate tests check how a second ConnectionParameters element merges into the first,
 * and that assign() copies only the connection settings.
 */
#include "common/testsupport.h"
#include "storequery/query.h"

#include <dcmtk/dcmdata/dcdict.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Gives AE title, host and port, so it satisfies the peer requirement that the noChildren case
// fails without.
const char* const peer =
    "<ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>11112</Port>"
    "</ConnectionParameters>";

// The keys as "gggg,eeee VR" (with "@creator" for a private one), separated by '|'.
QString describe(const QList<DcmTag>& keys)
{
    QStringList parts;
    for (const DcmTag& key : keys) {
        // Group and element are written as 4-digit zero-padded hex, so tag (10, 20) renders as
        // "0010,0020" followed by its dictionary VR, e.g. "0010,0020 LO".
        QString part = QStringLiteral("%1,%2 %3")
                           .arg(key.getGTag(), 4, 16, QLatin1Char('0'))
                           .arg(key.getETag(), 4, 16, QLatin1Char('0'))
                           .arg(QLatin1String(key.getVR().getVRName()));
        // A null creator marks a public tag, which gets no suffix.
        if (key.getPrivateCreator() != nullptr)
            part += QLatin1Char('@') + QLatin1String(key.getPrivateCreator());
        parts.append(part);
    }
    return parts.join(QLatin1Char('|'));
}

struct QueryConfigCase {
    const char* name;
    const char* children;  // "%P" stands for a valid ConnectionParameters element
    bool ok;
    const char* keys;      // as describe() gives them, when ok
    const char* lines;     // lines that follow each other in the log, each ended by '\n'
};

// Lets gtest print a failing parameter by its case name rather than as raw struct bytes.
void PrintTo(const QueryConfigCase& c, std::ostream* os) { *os << c.name; }

class QueryConfigTest : public ::testing::TestWithParam<QueryConfigCase> {};

TEST_P(QueryConfigTest, ReadsItsElement)
{
    const QueryConfigCase& c = GetParam();
    LogCapture log;
    // Marks the log so that newLines() returns only what the parse writes; the first-line check at
    // the end depends on this.
    log.mark();
    // The children are placed first and the peer is substituted afterwards, so a case can put the
    // peer anywhere among its children, or leave it out.
    QString xml = QStringLiteral("<Query name=\"q\" type=\"Study\">%1</Query>").arg(QString::fromUtf8(c.children));
    xml.replace(QStringLiteral("%P"), QString::fromUtf8(peer));
    StudyQuery query;
    // parse is checked against the expected result for every case; the return keys are only
    // compared when the parse should succeed.
    EXPECT_EQ(query.parse(xmlDocument(xml).documentElement()), c.ok);
    if (c.ok) {
        EXPECT_EQ(describe(query.returnKeys), QString::fromUtf8(c.keys));
    }
    const QStringList lines = log.newLines();
    // indexOfRun yields -1 unless the expected lines appear consecutively and in order; on failure
    // the whole captured log is printed.
    EXPECT_NE(indexOfRun(lines, splitLines(c.lines)), -1) << lines.join('\n').toStdString();
    // Every case, including failures, must open with the INFO line announcing the parse.
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Parsing `Query' action. "));
}

// Each instance is named after its case, so test names read like
// QueryConfigTest/Elements.notations.
INSTANTIATE_TEST_SUITE_P(
    Elements, QueryConfigTest,
    ::testing::Values(
        QueryConfigCase{"noChildren", "", false, "",
                        "[ERROR      ] :   No peer AE title specified. \n"
                        "[ERROR      ] : Parsing `Query' action failed. \n"},
        QueryConfigCase{"peerOnly", "%P", true, "", "[SUCCESS    ] : Parsing `Query' action finished. \n"},
        QueryConfigCase{"notations",
                        "<DcmTag tag=\"(0010,0020)\"/>%P<DcmTag tag=\"0010,0020\"/><DcmTag tag=\"(10, 20)\"/>"
                        "<DcmTag tag=\"Patient ID (0010,0020)\"/><DcmTag tag=\"(0008,0050)\"/>",
                        true, "0010,0020 LO|0010,0020 LO|0010,0020 LO|0010,0020 LO|0008,0050 SH",
                        "[INFO       ] :   Adding tag: `PatientID'. \n"
                        "[INFO       ] :   Adding tag: `AccessionNumber'. \n"
                        "[SUCCESS    ] : Parsing `Query' action finished. \n"},
        QueryConfigCase{"sequenceKeyIsKept", "%P<DcmTag tag=\"(0040,0100)\"/>", true, "0040,0100 SQ",
                        "[INFO       ] :   Adding tag: `ScheduledProcedureStepSequence'. \n"},
        QueryConfigCase{"unknownPrivateKeyHasNoVr", "%P<DcmTag tag=\"(0013,1001)\"/>", true,
                        "0013,1001 ??@ORVELLO_2_CREATOR", "[INFO       ] :   Adding tag: `Unknown Tag & Data'. \n"},
        QueryConfigCase{"textIsIgnored", "%P<DcmTag tag=\"(0010,0010)\">^(.*)_</DcmTag>", true, "0010,0010 PN",
                        "[WARNING    ] :   The `DcmTag' element's value: `^(.*)_' will be ignored because it has "
                        "no meaning for the Query. \n"
                        "[INFO       ] :   Adding tag: `PatientName'. \n"},
        QueryConfigCase{"otherChild", "%P<Tag tag=\"(0010,0010)\"/>", true, "",
                        "[WARNING    ] :   Unrecognized tag: `Tag'. \n"
                        "[SUCCESS    ] : Parsing `Query' action finished. \n"},
        QueryConfigCase{"noTagAttribute", "%P<DcmTag>(0010,0010)</DcmTag>", false, "",
                        "[ERROR      ] :   No `tag' attribute found in `DcmTag' element. \n"
                        "[ERROR      ] : Parsing `Query' action failed. \n"},
        QueryConfigCase{"semicolonEndsTheParse", "%P<DcmTag tag=\"(0010;0020)\"/><DcmTag tag=\"(0010,0010)\"/>", false,
                        "",
                        "[ERROR      ] :   Tag: `(0010;0020)' doesn't match standard DICOM tag notation: "
                        "`(group, element)'. \n"
                        "[ERROR      ] : Parsing `Query' action failed. \n"},
        QueryConfigCase{"groupNotHexadecimal", "%P<DcmTag tag=\"(\xd9\xa1\xd9\xa2,0010)\"/>", false, "",
                        "[ERROR      ] :   Unable to Capture DICOM tag group. Regexp group 1 value: "
                        "`\xd9\xa1\xd9\xa2'. \n"
                        "[ERROR      ] : Parsing `Query' action failed. \n"},
        QueryConfigCase{"elementNotHexadecimal", "%P<DcmTag tag=\"(0010,\xd9\xa1)\"/>", false, "",
                        "[ERROR      ] :   Unable to Capture DICOM tag element. Regexp group 2 value: `\xd9\xa1'. \n"
                        "[ERROR      ] : Parsing `Query' action failed. \n"},
        QueryConfigCase{"badConnection", "<ConnectionParameters/>", false, "",
                        "[ERROR      ] : Parsing `Query' failed. \n"}),
    [](const ::testing::TestParamInfo<QueryConfigCase>& info) { return std::string(info.param.name); });

// The second element names only Port, so the port changes from 11112 to 104 while the AE title and
// host from the first element stay.
TEST(QueryConfigTest, LaterConnectionParametersReplaceOnlyWhatTheyName)
{
    LogCapture log;
    PatientQuery query;
    ASSERT_TRUE(query.parse(xmlDocument(QStringLiteral("<Query>%1<ConnectionParameters><Port>104</Port>"
                                                       "</ConnectionParameters></Query>")
                                            .arg(QLatin1String(peer)))
                                .documentElement()));
    EXPECT_EQ(query.connectionParameters.port, 104);
    EXPECT_EQ(query.connectionParameters.peerAeTitle, QStringLiteral("ARCHIVE"));
    EXPECT_EQ(query.connectionParameters.host, QStringLiteral("127.0.0.1"));
}

TEST(QueryConfigTest, AssignCopiesOnlyTheConnectionParameters)
{
    LogCapture log;
    StudyQuery source;
    ASSERT_TRUE(source.parse(xmlDocument(QStringLiteral("<Query>%1<DcmTag tag='(0010,0010)'/></Query>")
                                             .arg(QLatin1String(peer)))
                                 .documentElement()));
    PatientQuery target;
    // The target starts with its own key, (0008,0050), which should survive the assign.
    target.returnKeys.append(DcmTag(0x0008, 0x0050));
    // assign returns a reference to the object it was called on, which allows chaining.
    EXPECT_EQ(&target.assign(source), &target);
    EXPECT_EQ(target.connectionParameters.peerAeTitle, QStringLiteral("ARCHIVE"));
    EXPECT_EQ(target.connectionParameters.port, 11112);
    // Only the target's own SH key remains; the source's (0010,0010) key is not copied.
    EXPECT_EQ(describe(target.returnKeys), QStringLiteral("0008,0050 SH"));
}

} // namespace
