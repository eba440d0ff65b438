/*
 * Tests for the DICOM tag helpers. They cover parsing a "(group,element)" notation out of free
 * text into numbers or an error kind, building tags (odd groups get a private creator), and
 * reading and writing text values. The writes check that the text is stored as UTF-8 bytes
 * together with the Specific Character Set.
 */
#include "core/dicomtags.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <gtest/gtest.h>

namespace {

// One notation case: group and element are expected only when the result is Ok, so the other rows
// carry zeros.
struct NotationCase {
    const char* text;
    TagNotation::Result result;
    quint16 group;
    quint16 element;
};

// Failure messages name the case by its text rather than by raw bytes.
void PrintTo(const NotationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TagNotationTest : public ::testing::TestWithParam<NotationCase> {};

TEST_P(TagNotationTest, ReadsGroupAndElement)
{
    const NotationCase& c = GetParam();
    const TagNotation notation = readTagNotation(QString::fromUtf8(c.text));
    EXPECT_EQ(notation.result, c.result);
    if (c.result == TagNotation::Ok) {
        EXPECT_EQ(notation.group, c.group);
        EXPECT_EQ(notation.element, c.element);
    }
}

// The cases cover surrounding text and prefixes that are ignored, and hex numbers shorter than
// four digits that are padded ("(8,50)" gives 0x0008, 0x0050). From five digits the last four are
// kept ("(12345,0010)" gives 0x2345). A semicolon separator gives no match, and a field that
// matches but is not hexadecimal gives BadGroup or BadElement.
INSTANTIATE_TEST_SUITE_P(
    Texts, TagNotationTest,
    ::testing::Values(
        NotationCase{"(0010,0020)", TagNotation::Ok, 0x0010, 0x0020},
        NotationCase{"TAG_VALUE(0010,0020)", TagNotation::Ok, 0x0010, 0x0020},
        NotationCase{"0010,0020", TagNotation::Ok, 0x0010, 0x0020},
        NotationCase{"(10, 20)", TagNotation::Ok, 0x0010, 0x0020},
        NotationCase{"(8,50)", TagNotation::Ok, 0x0008, 0x0050},
        NotationCase{"( 0009 ,  10AB )", TagNotation::Ok, 0x0009, 0x10ab},
        NotationCase{"Patient ID (0010,0020)", TagNotation::Ok, 0x0010, 0x0020},
        NotationCase{"(12345,0010)", TagNotation::Ok, 0x2345, 0x0010},
        NotationCase{"(0010;0020)", TagNotation::NoMatch, 0, 0},
        NotationCase{"PatientID", TagNotation::NoMatch, 0, 0},
        NotationCase{"", TagNotation::NoMatch, 0, 0},
        // Arabic-Indic digits match \d but are no hexadecimal number.
        NotationCase{"(\xd9\xa1\xd9\xa2,0010)", TagNotation::BadGroup, 0, 0},
        NotationCase{"(0010,\xd9\xa1\xd9\xa2)", TagNotation::BadElement, 0, 0}));

TEST(TagTest, OddGroupCarriesPrivateCreator)
{
    // Group 0x0009 is odd, so the tag must come with a private creator.
    const DcmTag privateTag = makeTag(0x0009, 0x1010);
    ASSERT_NE(privateTag.getPrivateCreator(), nullptr);
    EXPECT_STREQ(privateTag.getPrivateCreator(), "ORVELLO_2_CREATOR");
    const DcmTag standard = makeTag(0x0010, 0x0020);
    EXPECT_EQ(standard.getPrivateCreator(), nullptr);
    // A standard tag takes its value representation from the dictionary: LO for Patient ID.
    EXPECT_EQ(standard.getEVR(), EVR_LO);
}

TEST(TagTextTest, ReadsOnlyTextValues)
{
    DcmDataset dataset;
    // With no Specific Character Set in the dataset, the byte above ASCII is expected back as the
    // single character U+00E9.
    dataset.putAndInsertString(DCM_PatientID, "ID\xe9");
    dataset.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
    dataset.putAndInsertString(DCM_PatientName, "");
    dataset.putAndInsertUint16(DCM_Rows, 512);

    QString value;
    ASSERT_TRUE(readTagText(dataset, DCM_PatientID, value));
    EXPECT_EQ(value, QStringLiteral("ID\u00e9"));
    ASSERT_TRUE(readTagText(dataset, DCM_ImageType, value));
    EXPECT_EQ(value, QStringLiteral("ORIGINAL\\PRIMARY"));
    // An empty string value, a numeric (US) element and an absent element all return false.
    EXPECT_FALSE(readTagText(dataset, DCM_PatientName, value));
    EXPECT_FALSE(readTagText(dataset, DCM_Rows, value));
    EXPECT_FALSE(readTagText(dataset, DCM_StudyID, value));

    // All values as stored; a single value without the blanks its value representation does not keep.
    dataset.putAndInsertString(DCM_AccessionNumber, "  12 \\ 34");
    ASSERT_TRUE(readTagText(dataset, DCM_AccessionNumber, value));
    EXPECT_EQ(value, QStringLiteral("  12 \\ 34"));
    // The first value "  12 " comes back trimmed as "12"; the rest after the backslash is dropped.
    ASSERT_TRUE(readFirstTagText(dataset, DCM_AccessionNumber, value));
    EXPECT_EQ(value, QStringLiteral("12"));
}

TEST(TagTextTest, WritesEveryCharacterAndReplaces)
{
    DcmDataset dataset;
    // The name includes characters outside Latin-1 to check that none of them is lost on the way
    // to the stored bytes.
    ASSERT_TRUE(writeTagText(dataset, makeTag(0x0010, 0x0010), QStringLiteral("M\u00fcller\u0416")).good());
    ASSERT_TRUE(writeTagText(dataset, makeTag(0x0010, 0x0020), QStringLiteral("first")).good());
    // The second write to the same tag replaces the first value rather than adding to it.
    ASSERT_TRUE(writeTagText(dataset, makeTag(0x0010, 0x0020), QStringLiteral("second")).good());
    OFString raw;
    dataset.findAndGetOFString(DCM_PatientName, raw);
    EXPECT_EQ(raw, "M\xc3\xbcller\xd0\x96");
    // Writing the text also sets the dataset's Specific Character Set to ISO_IR 192, the DICOM
    // term for UTF-8.
    dataset.findAndGetOFString(DCM_SpecificCharacterSet, raw);
    EXPECT_EQ(raw, "ISO_IR 192");
    dataset.findAndGetOFString(DCM_PatientID, raw);
    EXPECT_EQ(raw, "second");
}

} // namespace
