// The one conversion between DICOM text values and the system's text: reading decodes by the character set
// that the dataset declares, writing keeps every text of the dataset in one declared character set.

#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "core/dicomtext.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Raw bytes of an element, every value joined, as stored.
std::string raw(DcmDataset& dataset, const DcmTagKey& tag)
{
    if (!dataset.tagExists(tag))
        return "<absent>";
    OFString value;
    dataset.findAndGetOFStringArray(tag, value, OFFalse);
    return value.c_str();
}

const char* const cyrillicUtf8 = "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d";  // ИВАН
const char* const cyrillic8859 = "\xb8\xb2\xb0\xbd";                  // ИВАН in ISO 8859-5
// 山田^太郎 in ISO 2022 with JIS X 0208 (the escape sequences switch to it and back for each name part).
const char* const japaneseIso2022 = "\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
const char* const japaneseUtf8 = "\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e";
const char* const japaneseSets = "ISO 2022 IR 6\\ISO 2022 IR 87";
// Hong^Gildong=홍^길동 in KS X 1001, each name part designating it again, and the same in UTF-8.
const char* const koreanIso2022 = "Hong^Gildong=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf";
const char* const koreanUtf8 = "Hong^Gildong=\xed\x99\x8d^\xea\xb8\xb8\xeb\x8f\x99";
const char* const dentOeuvre8859 = "D\xa4NT^\xbcUVRE";                    // D€NT^ŒUVRE in ISO 8859-15
const char* const dentOeuvreUtf8 = "D\xe2\x82\xacNT^\xc5\x92UVRE";
const char* const iri = "http://example.org/M\xc3\xbcller?q=\xe5\xb1\xb1\xe7\x94\xb0";  // ...Müller?q=山田
const char* const iriAsUri = "http://example.org/M%C3%BCller?q=%E5%B1%B1%E7%94%B0";

struct ReadCase {
    const char* name;
    const char* characterSet;  // nullptr: the dataset declares none
    DcmTagKey tag;
    const char* bytes;
    const char* text;          // UTF-8
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class DicomTextReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DicomTextReadTest, DecodesByTheDeclaredCharacterSet)
{
    const ReadCase& c = GetParam();
    DcmDataset dataset;
    if (c.characterSet != nullptr)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    dataset.putAndInsertString(c.tag, c.bytes);
    QString value;
    ASSERT_TRUE(readTagText(dataset, c.tag, value));
    EXPECT_EQ(value, QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DicomTextReadTest,
    ::testing::Values(ReadCase{"undeclaredAsLatin1", nullptr, DCM_PatientName, "M\xfcller", "M\xc3\xbcller"},
                      ReadCase{"latin1", "ISO_IR 100", DCM_InstitutionName, "Z\xfcrich", "Z\xc3\xbcrich"},
                      ReadCase{"utf8", "ISO_IR 192", DCM_PatientName, cyrillicUtf8, cyrillicUtf8},
                      ReadCase{"utf8SeveralValues", "ISO_IR 192", DCM_OtherPatientNames, "A\\\xd0\x91", "A\\\xd0\x91"},
                      ReadCase{"cyrillic", "ISO_IR 144", DCM_PatientName, cyrillic8859, cyrillicUtf8},
                      ReadCase{"japaneseCodeExtensions", japaneseSets, DCM_PatientName, japaneseIso2022, japaneseUtf8},
                      // A single code-extension term, which the toolkit refuses alone, and other spellings of a
                      // set are read by what they mean.
                      ReadCase{"koreanSingleTerm", "ISO 2022 IR 149", DCM_PatientName, koreanIso2022, koreanUtf8},
                      ReadCase{"koreanSingleTermWithoutEscapes", "ISO 2022 IR 149", DCM_PatientName,
                               "Hong^Gildong=\xc8\xab^\xb1\xe6\xb5\xbf", koreanUtf8},
                      ReadCase{"chineseSingleTerm", "ISO 2022 IR 58", DCM_PatientName,
                               "Wang^XiaoDong=\x1b$)A\xcd\xf5^\x1b$)A\xd0\xa1\xb6\xab",
                               "Wang^XiaoDong=\xe7\x8e\x8b^\xe5\xb0\x8f\xe4\xb8\x9c"},
                      ReadCase{"japaneseSingleTermInLowerCase", "iso 2022 ir 87", DCM_PatientName, japaneseIso2022,
                               japaneseUtf8},
                      ReadCase{"cyrillicSingleTerm", "ISO 2022 IR 144", DCM_PatientName, cyrillic8859, cyrillicUtf8},
                      ReadCase{"cyrillicOtherSpelling", "iso_ir144", DCM_PatientName, cyrillic8859, cyrillicUtf8},
                      // Latin-9, which the toolkit does not know: the euro sign and the letters it puts in
                      // Latin-1's place.
                      ReadCase{"latin9", "ISO_IR 203", DCM_PatientName, dentOeuvre8859, dentOeuvreUtf8},
                      ReadCase{"latin9SingleTerm", "ISO 2022 IR 203", DCM_PatientName, "D\x1b-b\xa4NT^\x1b-b\xbcUVRE",
                               dentOeuvreUtf8}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    const char* characterSet;  // declared before the write; nullptr: none
    const char* present;       // bytes of an Institution Name already present (in that set); nullptr: none
    DcmTagKey tag;             // the tag written
    const char* text;          // the text written, UTF-8
    // Expected afterwards:
    const char* declared;      // (0008,0005) bytes, "<absent>" when none
    const char* written;       // bytes of the written tag (not checked for (0008,0005) itself)
    const char* presentAfter;  // bytes of the Institution Name
    const char* warning;       // a WARNING message that must be logged; nullptr: none may be
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DicomTextWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DicomTextWriteTest, KeepsTheDatasetInOneCharacterSet)
{
    const WriteCase& c = GetParam();
    LogCapture log;
    DcmDataset dataset;
    if (c.characterSet != nullptr)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    if (c.present != nullptr)
        dataset.putAndInsertString(DCM_InstitutionName, c.present);
    ASSERT_TRUE(writeTagText(dataset, DcmTag(c.tag), QString::fromUtf8(c.text)).good());

    EXPECT_EQ(raw(dataset, DCM_SpecificCharacterSet), c.declared);
    if (c.tag != DCM_SpecificCharacterSet) {
        EXPECT_EQ(raw(dataset, c.tag), c.written);
    }
    EXPECT_EQ(raw(dataset, DCM_InstitutionName), c.presentAfter);
    QStringList warnings;
    for (const QString& line : log.lines())
        if (line.startsWith(QLatin1String("[WARNING")))
            warnings.append(line);
    if (c.warning == nullptr)
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    else
        EXPECT_EQ(warnings, QStringList{QStringLiteral("[WARNING    ] : %1 ").arg(QString::fromUtf8(c.warning))});
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DicomTextWriteTest,
    ::testing::Values(
        WriteCase{"asciiDeclaresNothing", nullptr, nullptr, DCM_PatientName, "DOE^JANE", "<absent>", "DOE^JANE",
                  "<absent>", nullptr},
        WriteCase{"latin1DeclaresIsoIr100", nullptr, nullptr, DCM_PatientName, "M\xc3\xbcller", "ISO_IR 100",
                  "M\xfcller", "<absent>", nullptr},
        WriteCase{"latin1IntoLatin1", "ISO_IR 100", "Z\xfcrich", DCM_PatientName, "M\xc3\xbcller", "ISO_IR 100",
                  "M\xfcller", "Z\xfcrich", nullptr},
        WriteCase{"cyrillicTurnsLatin1DatasetToUtf8", "ISO_IR 100", "Z\xfcrich", DCM_PatientName, cyrillicUtf8,
                  "ISO_IR 192", cyrillicUtf8, "Z\xc3\xbcrich", nullptr},
        WriteCase{"cyrillicTurnsUndeclaredDatasetToUtf8", nullptr, "Z\xfcrich", DCM_PatientName, cyrillicUtf8,
                  "ISO_IR 192", cyrillicUtf8, "Z\xc3\xbcrich", nullptr},
        WriteCase{"latin1IntoUtf8", "ISO_IR 192", cyrillicUtf8, DCM_PatientName, "M\xc3\xbcller", "ISO_IR 192",
                  "M\xc3\xbcller", cyrillicUtf8, nullptr},
        WriteCase{"cyrillicIntoCyrillicSet", "ISO_IR 144", cyrillic8859, DCM_PatientName, cyrillicUtf8, "ISO_IR 144",
                  cyrillic8859, cyrillic8859, nullptr},
        WriteCase{"latin1LeavesCyrillicSet", "ISO_IR 144", cyrillic8859, DCM_PatientName, "M\xc3\xbcller",
                  "ISO_IR 192", "M\xc3\xbcller", cyrillicUtf8,
                  "Specific Character Set: `ISO_IR 144' cannot hold the value of `PatientName'. Writing the dataset "
                  "in: `ISO_IR 192'."},
        WriteCase{"latin1LeavesCodeExtensions", japaneseSets, japaneseIso2022, DCM_PatientName, "M\xc3\xbcller",
                  "ISO_IR 192", "M\xc3\xbcller", japaneseUtf8,
                  "Specific Character Set: `ISO 2022 IR 6\\ISO 2022 IR 87' cannot hold the value of `PatientName'. "
                  "Writing the dataset in: `ISO_IR 192'."},
        // The character set itself, written by the configuration: honoured when it holds every text.
        WriteCase{"setUtf8", "ISO_IR 100", "Z\xfcrich", DCM_SpecificCharacterSet, "ISO_IR 192", "ISO_IR 192", "",
                  "Z\xc3\xbcrich", nullptr},
        WriteCase{"setLatin1OverUtf8", "ISO_IR 192", "Z\xc3\xbcrich", DCM_SpecificCharacterSet, "ISO_IR 100",
                  "ISO_IR 100", "", "Z\xfcrich", nullptr},
        WriteCase{"setCyrillic", "ISO_IR 192", cyrillicUtf8, DCM_SpecificCharacterSet, "ISO_IR 144", "ISO_IR 144", "",
                  cyrillic8859, nullptr},
        WriteCase{"setLatin1RefusedForCyrillic", "ISO_IR 192", cyrillicUtf8, DCM_SpecificCharacterSet, "ISO_IR 100",
                  "ISO_IR 192", "", cyrillicUtf8,
                  "Specific Character Set: `ISO_IR 100' cannot hold every text of the dataset. Writing it in: "
                  "`ISO_IR 192'."},
        // A term that is not a defined one is said to be unknown, whatever the text; it is never declared.
        WriteCase{"setUnknownRefused", nullptr, "Z\xfcrich", DCM_SpecificCharacterSet, "ISO_IR 999", "ISO_IR 100", "",
                  "Z\xfcrich",
                  "Specific Character Set: `ISO_IR 999' is not a defined term. Writing the dataset in: `ISO_IR 100'."},
        // The default repertoire is declared by no element: an empty one is an empty Type 1C element.
        WriteCase{"setUnknownOverAsciiText", nullptr, "ZURICH", DCM_SpecificCharacterSet, "ISO_IR 999", "<absent>", "",
                  "ZURICH",
                  "Specific Character Set: `ISO_IR 999' is not a defined term. Writing the dataset in: the default "
                  "repertoire."},
        WriteCase{"setLowerCaseTerm", "ISO_IR 192", cyrillicUtf8, DCM_SpecificCharacterSet, "iso_ir 192", "ISO_IR 192",
                  "", cyrillicUtf8,
                  "Specific Character Set: `iso_ir 192' is not a defined term. Writing the dataset in: `ISO_IR 192'."},
        // The default repertoire that the configuration asks for is kept as an empty element, which says that the
        // configuration chose it; no instance holds it (see CharsetTest).
        WriteCase{"setAsciiOverAsciiText", "ISO_IR 100", "ZURICH", DCM_SpecificCharacterSet, "", "", "", "ZURICH",
                  nullptr},
        WriteCase{"setIsoIr6OverAsciiText", "ISO_IR 100", "ZURICH", DCM_SpecificCharacterSet, "ISO_IR 6", "", "",
                  "ZURICH", nullptr},
        // A term is read without the white space around it, line ends included.
        WriteCase{"setAcrossLines", "ISO_IR 100", "Z\xfcrich", DCM_SpecificCharacterSet, "\n    ISO_IR 192\n",
                  "ISO_IR 192", "", "Z\xc3\xbcrich", nullptr},
        WriteCase{"setAcrossWindowsLinesAndTabs", "ISO_IR 192", cyrillicUtf8, DCM_SpecificCharacterSet,
                  "\r\n\tISO_IR 144 \r\n", "ISO_IR 144", "", cyrillic8859, nullptr},
        // The C1 controls (U+0080 to U+009F) are in no ISO 8859 set: a value with one moves the dataset to
        // UTF-8, said as every move is.
        WriteCase{"c1ControlWithoutASet", nullptr, nullptr, DCM_PatientName, "M\xc3\xbcller\xc2\x85",
                  "ISO_IR 192", "M\xc3\xbcller\xc2\x85", "<absent>", nullptr},
        WriteCase{"c1ControlLeavesLatin1", "ISO_IR 100", "Z\xfcrich", DCM_PatientName, "A\xc2\x96" "B",
                  "ISO_IR 192", "A\xc2\x96" "B", "Z\xc3\xbcrich", nullptr},
        WriteCase{"c1ControlLeavesLatin9", "ISO_IR 203", "\xa4 5", DCM_PatientName, "A\xc2\x80", "ISO_IR 192",
                  "A\xc2\x80", "\xe2\x82\xac 5",
                  "Specific Character Set: `ISO_IR 203' cannot hold the value of `PatientName'. Writing the dataset "
                  "in: `ISO_IR 192'."},
        WriteCase{"c1ControlLeavesCyrillicSet", "ISO_IR 144", cyrillic8859, DCM_PatientName, "A\xc2\x9f",
                  "ISO_IR 192", "A\xc2\x9f", cyrillicUtf8,
                  "Specific Character Set: `ISO_IR 144' cannot hold the value of `PatientName'. Writing the dataset "
                  "in: `ISO_IR 192'."},
        WriteCase{"setLatin1RefusedForC1Control", "ISO_IR 192", "Z\xc3\xbcrich\xc2\x85", DCM_SpecificCharacterSet,
                  "ISO_IR 100", "ISO_IR 192", "", "Z\xc3\xbcrich\xc2\x85",
                  "Specific Character Set: `ISO_IR 100' cannot hold every text of the dataset. Writing it in: "
                  "`ISO_IR 192'."},
        // Latin-9 is honoured as the declared set when the text fits it.
        WriteCase{"setLatin9", "ISO_IR 192", "\xe2\x82\xac 5", DCM_SpecificCharacterSet, "ISO_IR 203", "ISO_IR 203",
                  "", "\xa4 5", nullptr},
        WriteCase{"latin9IntoLatin9", "ISO_IR 203", "\xa4 5", DCM_PatientName, dentOeuvreUtf8, "ISO_IR 203",
                  dentOeuvre8859, "\xa4 5", nullptr},
        // Value representations that take no character set: UR gets the URI of the IRI, the others are kept as
        // written; each is said aloud.
        WriteCase{"urOutsideAscii", nullptr, nullptr, DCM_RetrieveURL, iri, "<absent>", iriAsUri, "<absent>",
                  "Value `http://example.org/M\xc3\xbcller?q=\xe5\xb1\xb1\xe7\x94\xb0' of `RetrieveURL' has characters "
                  "outside ASCII, which UR does not allow. Writing them percent-encoded as UTF-8: "
                  "`http://example.org/M%C3%BCller?q=%E5%B1%B1%E7%94%B0'."},
        WriteCase{"csOutsideAscii", nullptr, nullptr, DCM_BodyPartExamined, "KN\xc3\x89" "E", "ISO_IR 100", "KN\xc9" "E",
                  "<absent>", "Value `KN\xc3\x89" "E' of `BodyPartExamined' has characters outside ASCII, which CS does "
                  "not allow."},
        WriteCase{"uiOutsideAscii", nullptr, nullptr, DCM_StudyInstanceUID, "1.2.\xd9\xa3", "ISO_IR 192",
                  "1.2.\xd9\xa3", "<absent>",
                  "Value `1.2.\xd9\xa3' of `StudyInstanceUID' has characters outside ASCII, which UI does not allow."},
        // An escape character would start an escape sequence in a set without code extensions: left out, and
        // what was there stays.
        WriteCase{"escapeLeftOut", "ISO_IR 100", "Z\xfcrich", DCM_InstitutionName, "A\x1b$B;3", "ISO_IR 100",
                  "Z\xfcrich", "Z\xfcrich",
                  "Specific Character Set: `ISO_IR 100' cannot decode the value of `InstitutionName'. Leaving it "
                  "out."},
        WriteCase{"escapeLeftOutWithoutASet", nullptr, nullptr, DCM_PatientName, "A\x1b(B", "<absent>", "<absent>",
                  "<absent>",
                  "The default repertoire (no Specific Character Set) cannot decode the value of `PatientName'. "
                  "Leaving it out."}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Every move of the dataset's set that a later value makes has its line, also in a copy of the dataset (a
// suspended job's): a WARNING where the configuration wrote the set left (the default repertoire included), INFO
// where the rule chose it.
struct ConfiguredCase {
    const char* name;
    const char* configured;  // written into (0008,0005) first, as the configuration writes it
    bool copied;             // the value goes into a copy of that dataset
    const char* text;        // then written into Patient Name, UTF-8
    const char* declared;
    const char* level;       // of the line of the move
    const char* move;        // nullptr: no move may be logged
};

void PrintTo(const ConfiguredCase& c, std::ostream* os) { *os << c.name; }

class ConfiguredSetTest : public ::testing::TestWithParam<ConfiguredCase> {};

TEST_P(ConfiguredSetTest, EveryMoveIsSaid)
{
    const ConfiguredCase& c = GetParam();
    LogCapture log;
    DcmDataset configured;
    ASSERT_TRUE(writeTagText(configured, DcmTag(DCM_SpecificCharacterSet), QString::fromUtf8(c.configured)).good());
    DcmDataset copy(configured);
    DcmDataset& target = c.copied ? copy : configured;
    log.mark();
    ASSERT_TRUE(writeTagText(target, DcmTag(DCM_PatientName), QString::fromUtf8(c.text)).good());

    EXPECT_EQ(raw(target, DCM_SpecificCharacterSet), c.declared);
    const QStringList moves = log.newLines().filter(QStringLiteral("Writing the dataset in"));
    if (c.move == nullptr)
        EXPECT_TRUE(moves.isEmpty()) << moves.join('\n').toStdString();
    else
        EXPECT_EQ(moves, QStringList{QStringLiteral("[%1] : %2 ")
                                         .arg(QString::fromLatin1(c.level).leftJustified(11), QString::fromUtf8(c.move))});
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ConfiguredSetTest,
    ::testing::Values(
        ConfiguredCase{"latin1ThenCyrillic", "ISO_IR 100", false, cyrillicUtf8, "ISO_IR 192", "WARNING",
                       "Specific Character Set: `ISO_IR 100' cannot hold the value of `PatientName'. Writing the "
                       "dataset in: `ISO_IR 192'."},
        ConfiguredCase{"latin1ThenCyrillicInACopy", "ISO_IR 100", true, cyrillicUtf8, "ISO_IR 192", "WARNING",
                       "Specific Character Set: `ISO_IR 100' cannot hold the value of `PatientName'. Writing the "
                       "dataset in: `ISO_IR 192'."},
        ConfiguredCase{"defaultRepertoireThenLatin1", "ISO_IR 6", false, "M\xc3\xbcller", "ISO_IR 100", "WARNING",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 100'."},
        ConfiguredCase{"defaultRepertoireThenLatin1InACopy", "ISO_IR 6", true, "M\xc3\xbcller", "ISO_IR 100",
                       "WARNING",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 100'."},
        ConfiguredCase{"emptyThenCyrillic", "", false, cyrillicUtf8, "ISO_IR 192", "WARNING",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 192'."},
        ConfiguredCase{"defaultRepertoireAcrossLinesThenLatin1", "\n  ISO_IR 6\n", false, "M\xc3\xbcller",
                       "ISO_IR 100", "WARNING",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 100'."},
        // A term that is no defined one leaves ASCII text in the default repertoire, which a later value leaves.
        ConfiguredCase{"unknownThenCyrillic", "ISO_IR 999", false, cyrillicUtf8, "ISO_IR 192", "INFO",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 192'."},
        ConfiguredCase{"lowerCaseTermThenLatin1", "iso_ir 192", false, "M\xc3\xbcller", "ISO_IR 100", "INFO",
                       "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                       "Writing the dataset in: `ISO_IR 100'."},
        ConfiguredCase{"latin1HoldsLatin1", "ISO_IR 100", false, "M\xc3\xbcller", "ISO_IR 100", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ConfiguredCase>& info) { return std::string(info.param.name); });

// A peer's dataset that declares no set is read in the set its bytes are in: UTF-8 where every byte beyond ASCII
// of its text values belongs to well-formed UTF-8 (no overlong form, surrogate, code point beyond U+10FFFF or
// sequence cut short), otherwise Latin-1, whose reading leaves out a value with bytes 0x80 to 0x9F.
struct UndeclaredCase {
    const char* name;
    const char* characterSet;      // nullptr: the dataset declares none
    const char* institutionBytes;  // Institution Name (before Patient's Name); nullptr: none
    const char* nameBytes;         // Patient's Name
    const char* reading;           // the set the dataset's bytes are read in; "" for none
    DcmTagKey firstValue;          // the first value with bytes beyond ASCII, when there is a reading
    const char* text;              // Patient's Name as read, UTF-8; nullptr: left out
};

void PrintTo(const UndeclaredCase& c, std::ostream* os) { *os << c.name; }

class UndeclaredReadingTest : public ::testing::TestWithParam<UndeclaredCase> {};

TEST_P(UndeclaredReadingTest, ReadsTheSetTheBytesAreIn)
{
    const UndeclaredCase& c = GetParam();
    LogCapture log;
    DcmDataset dataset;
    if (c.characterSet != nullptr)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    if (c.institutionBytes != nullptr)
        dataset.putAndInsertString(DCM_InstitutionName, c.institutionBytes);
    dataset.putAndInsertString(DCM_PatientName, c.nameBytes);

    const UndeclaredReading reading = undeclaredReading(dataset);
    EXPECT_EQ(reading.set, QString::fromLatin1(c.reading));
    if (*c.reading != '\0') {
        EXPECT_EQ(reading.firstValue, c.firstValue);
    }
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PatientName, element).good());
    QString text;
    EXPECT_EQ(readPeerText(dataset, *element, reading, text), c.text != nullptr);
    EXPECT_EQ(text, QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, UndeclaredReadingTest,
    ::testing::Values(
        UndeclaredCase{"ascii", nullptr, nullptr, "DOE^JANE", "", DCM_PatientName, "DOE^JANE"},
        UndeclaredCase{"escapeAlone", nullptr, nullptr, "A\x1b(B", "", DCM_PatientName, nullptr},
        UndeclaredCase{"utf8WithinLatin1", nullptr, nullptr, "M\xc3\xbcller", "ISO_IR 192", DCM_PatientName,
                       "M\xc3\xbcller"},
        UndeclaredCase{"utf8Cyrillic", nullptr, nullptr, cyrillicUtf8, "ISO_IR 192", DCM_PatientName, cyrillicUtf8},
        UndeclaredCase{"utf8FourBytes", nullptr, nullptr, "A\xf0\x9f\x98\x80", "ISO_IR 192", DCM_PatientName,
                       "A\xf0\x9f\x98\x80"},
        UndeclaredCase{"utf8LastCodePoint", nullptr, nullptr, "A\xf4\x8f\xbf\xbf", "ISO_IR 192", DCM_PatientName,
                       "A\xf4\x8f\xbf\xbf"},
        UndeclaredCase{"utf8UnderIsoIr6", "ISO_IR 6", nullptr, cyrillicUtf8, "ISO_IR 192", DCM_PatientName,
                       cyrillicUtf8},
        UndeclaredCase{"escapeInUtf8", nullptr, nullptr, "\xc3\xbc\x1b(B", "ISO_IR 192", DCM_PatientName, nullptr},
        UndeclaredCase{"latin1", nullptr, nullptr, "M\xfcller", "ISO_IR 100", DCM_PatientName, "M\xc3\xbcller"},
        UndeclaredCase{"overlongTwoBytes", nullptr, nullptr, "A\xc0\xaf", "ISO_IR 100", DCM_PatientName,
                       "A\xc3\x80\xc2\xaf"},
        UndeclaredCase{"overlongThreeBytes", nullptr, nullptr, "A\xe0\x80\xaf", "ISO_IR 100", DCM_PatientName, nullptr},
        UndeclaredCase{"surrogate", nullptr, nullptr, "A\xed\xa0\xbd", "ISO_IR 100", DCM_PatientName,
                       "A\xc3\xad\xc2\xa0\xc2\xbd"},
        UndeclaredCase{"beyondLastCodePoint", nullptr, nullptr, "A\xf4\xa0\xa0\xa0", "ISO_IR 100", DCM_PatientName,
                       "A\xc3\xb4\xc2\xa0\xc2\xa0\xc2\xa0"},
        UndeclaredCase{"cutShort", nullptr, nullptr, "A\xe2\xa2", "ISO_IR 100", DCM_PatientName, "A\xc3\xa2\xc2\xa2"},
        UndeclaredCase{"cutShortByTheNextCharacter", nullptr, nullptr, "\xe2\xa2" "A", "ISO_IR 100", DCM_PatientName,
                       "\xc3\xa2\xc2\xa2" "A"},
        // The whole dataset is read in one set: one value that is no UTF-8 makes every value Latin-1.
        UndeclaredCase{"utf8BesideLatin1", nullptr, "Z\xfcrich", "M\xc3\xbcller", "ISO_IR 100", DCM_InstitutionName,
                       "M\xc3\x83\xc2\xbcller"},
        UndeclaredCase{"utf8BesideUtf8", nullptr, "Z\xc3\xbcrich", cyrillicUtf8, "ISO_IR 192", DCM_InstitutionName,
                       cyrillicUtf8},
        // A dataset that declares its set is read in it.
        UndeclaredCase{"declared", "ISO_IR 100", nullptr, "M\xc3\xbcller", "", DCM_PatientName,
                       "M\xc3\x83\xc2\xbcller"}),
    [](const ::testing::TestParamInfo<UndeclaredCase>& info) { return std::string(info.param.name); });

// A value for the log: the line that the whole value gives, though only the beginning of a long value is read.
struct LogTextCase {
    const char* name;
    const char* characterSet;
    DcmTagKey tag;
    QByteArray stored;  // the value's bytes (text VRs) or a count of 16-bit values (binary)
};

class ElementLogTextTest : public ::testing::TestWithParam<LogTextCase> {};

TEST_P(ElementLogTextTest, ShowsWhatTheWholeValueShows)
{
    const LogTextCase& c = GetParam();
    DcmDataset dataset;
    if (c.characterSet != nullptr)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    if (DcmTag(c.tag).getEVR() == EVR_US) {
        std::vector<Uint16> values(std::size_t(c.stored.toInt()));
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = Uint16(i % 1000);
        ASSERT_TRUE(dataset.putAndInsertUint16Array(c.tag, values.data(), static_cast<unsigned long>(values.size())).good());
    } else {
        ASSERT_TRUE(dataset.putAndInsertString(c.tag, c.stored.constData()).good());
    }
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(c.tag, element).good());

    const QString whole = outsideText(elementText(dataset, *element));
    const QString shown = elementLogText(dataset, *element);
    const qsizetype mark = whole.indexOf(QChar(0x2026));
    if (mark < 0) {
        EXPECT_EQ(shown, whole);
    } else {
        EXPECT_EQ(shown.left(mark + 2), whole.left(mark + 2));
        EXPECT_TRUE(shown.mid(mark).contains(QStringLiteral(" more bytes)"))) << shown.mid(mark).toStdString();
        // Text left out is counted as the whole value's line counts it; binary values only by their size.
        if (isTextVr(DcmTag(c.tag).getEVR())) {
            EXPECT_EQ(shown.mid(mark), whole.mid(mark));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ElementLogTextTest,
    ::testing::Values(LogTextCase{"shortText", nullptr, DCM_PrinterName, "LASER^1"},
                      LogTextCase{"textAtTheCap", nullptr, DCM_TextValue, QByteArray(4096, 'a')},
                      LogTextCase{"longAsciiText", nullptr, DCM_TextValue, QByteArray(100000, 'a')},
                      LogTextCase{"longLatin1Text", "ISO_IR 100", DCM_TextValue, QByteArray(100000, '\xfc')},
                      LogTextCase{"longUtf8Text", "ISO_IR 192", DCM_TextValue,
                                  QString(50000, QChar(0x0416)).toUtf8()},
                      LogTextCase{"manyNumbers", nullptr, DCM_FrameNumbersOfInterest, QByteArray("100000")}),
    [](const ::testing::TestParamInfo<LogTextCase>& info) { return std::string(info.param.name); });

// A value of many megabytes, as a peer may send, costs no more memory for its log line than the line itself.
TEST(ElementLogTextMemoryTest, HugeValueIsNotConvertedWhole)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    {
        const std::string value(64 * 1024 * 1024, '\xe9');
        ASSERT_TRUE(dataset.putAndInsertString(DCM_TextValue, value.c_str(), Uint32(value.size())).good());
    }
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_TextValue, element).good());
    QString shown;
    const long long growth = peakMemoryGrowth([&] { shown = elementLogText(dataset, *element); });
    ASSERT_GE(growth, 0) << "the kernel tells no peak memory";
    EXPECT_LT(growth, 16 * 1024 * 1024);
    EXPECT_TRUE(shown.startsWith(QString(2048, QChar(0xe9)) + QChar(0x2026))) << shown.left(10).toStdString();
}

} // namespace
