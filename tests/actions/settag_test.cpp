/*
 * Tests the SetTag action: how its XML is parsed and logged, how private tags get dictionary
 * entries, and how performing it writes values and Private Creator elements into a job's dataset.
 * Parse cases run through the shared ActionParseTest fixture and compare the result and the full
 * log. Fixture tests configure actions and then inspect the dictionary through makeTag, or inspect
 * the job's dataset after perform. Private cases pick a distinct odd group each, so entries added
 * by one case cannot change what another sees.
 */
#include "actions/settag.h"
#include "actiontest.h"
#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "spool/job.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The dictionary and the name counter are process-wide: every test uses private groups of its own.

class SetTagTest : public ActionTest<SetTag> {
protected:
    QString text(quint16 group, quint16 element)
    {
        QString value;
        return readTagText(*job.dataset(), DcmTagKey(group, element), value) ? value : QStringLiteral("<none>");
    }
};

using SetTagParseTest = ActionParseTest<SetTag>;

// Each ParseCase row gives an XML snippet, whether parsing should succeed, and the exact log lines
// expected.
TEST_P(SetTagParseTest, LogsAndDecides)
{
    parseAndCompare();
}

// Shared first and last log lines at depth 0. A parse logs either finished or failed after its
// detail lines.
const QString begin = logLine("INFO", 0, QStringLiteral("Parsing `SetTag' action."));
const QString finished = logLine("SUCCESS", 0, QStringLiteral("Parsing `SetTag' action finished."));
const QString failed = logLine("ERROR", 0, QStringLiteral("Parsing `SetTag' action failed."));

// Whitespace inside the value is kept as written, and an empty tag attribute is reported like a
// missing one. An unknown element in the even group 0010 fails because it is neither a standard
// tag nor a possible private one. The odd groups 0011 and 0013 are added to the dictionary. A
// lower-case VR is refused with a warning, and LO is used instead.
INSTANTIATE_TEST_SUITE_P(
    Elements, SetTagParseTest,
    ::testing::Values(
        ParseCase{"standardTag", "<SetTag name='a' tag='(0010,0020)'>12345</SetTag>", true,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag: `PatientID'; value: `12345'.")), finished}},
        ParseCase{"withoutParentheses", "<SetTag tag='0010,0020'> x </SetTag>", true,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag: `PatientID'; value: ` x '.")), finished}},
        ParseCase{"emptyValue", "<SetTag tag='(0008,0050)'/>", true,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag: `AccessionNumber'; value: `'.")), finished}},
        ParseCase{"noTagAttribute", "<SetTag name='a'>1</SetTag>", false,
                  {begin, logLine("ERROR", 1, QStringLiteral("No `tag' attribute found in `SetTag' element.")), failed}},
        ParseCase{"emptyTagAttribute", "<SetTag tag=''>1</SetTag>", false,
                  {begin, logLine("ERROR", 1, QStringLiteral("No `tag' attribute found in `SetTag' element.")), failed}},
        ParseCase{"semicolon", "<SetTag tag='(0010;0020)'>1</SetTag>", false,
                  {begin,
                   logLine("ERROR", 1,
                           QStringLiteral("Tag: `(0010;0020)' doesn't match standard DICOM tag notation: "
                                          "`(group, element)'.")),
                   failed}},
        ParseCase{"groupNotHexadecimal", "<SetTag tag='(\xd9\xa1\xd9\xa2,0010)'>1</SetTag>", false,
                  {begin,
                   logLine("ERROR", 1,
                           QStringLiteral("Unable to Capture DICOM tag group. Regexp group 1 value: `\u0661\u0662'.")),
                   failed}},
        ParseCase{"elementNotHexadecimal", "<SetTag tag='(0010,\xd9\xa1)'>1</SetTag>", false,
                  {begin,
                   logLine("ERROR", 1,
                           QStringLiteral("Unable to Capture DICOM tag element. Regexp group 2 value: `\u0661'.")),
                   failed}},
        ParseCase{"unknownStandardTag", "<SetTag tag='(0010,9999)'>1</SetTag>", false,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag: `Unknown Tag & Data'; value: `1'.")),
                   logLine("INFO", 1,
                           QStringLiteral("Tag is invalid. Either it isn't an element of DICOM standard ones or "
                                          "cannot be used as a private one.")),
                   failed}},
        ParseCase{"namedPrivateTag", "<SetTag tag='(0011,10AB)' tagName='OrvelloStation' vr='SH'>WS 1</SetTag>", true,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag (0011, 10ab) is a private one.")),
                   logLine("INFO", 1, QStringLiteral("Adding tag (0011, 10ab) to the dictionary.")),
                   logLine("INFO", 2, QStringLiteral("Setting tag name to: `OrvelloStation'.")),
                   logLine("INFO", 2, QStringLiteral("Setting private tag VR: `SH'.")),
                   logLine("SUCCESS", 1, QStringLiteral("Added.")),
                   logLine("INFO", 1, QStringLiteral("Tag: `OrvelloStation'; value: `WS 1'.")), finished}},
        ParseCase{"lowerCaseVr", "<SetTag tag='(0013,1001)' tagName='OrvelloLower' vr='lo'>v</SetTag>", true,
                  {begin, logLine("INFO", 1, QStringLiteral("Tag (0013, 1001) is a private one.")),
                   logLine("INFO", 1, QStringLiteral("Adding tag (0013, 1001) to the dictionary.")),
                   logLine("INFO", 2, QStringLiteral("Setting tag name to: `OrvelloLower'.")),
                   logLine("WARNING", 2, QStringLiteral("Failed to set private tag VR to: `lo'. Using default: `LO'.")),
                   logLine("SUCCESS", 1, QStringLiteral("Added.")),
                   logLine("INFO", 1, QStringLiteral("Tag: `OrvelloLower'; value: `v'.")), finished}}),
    CaseName());

// makeTag reaches the entry that configure added: its status is good, and its VR and name are the
// ones from the XML.
TEST_F(SetTagTest, PrivateTagGetsItsDictionaryEntry)
{
    ASSERT_TRUE(configure(QStringLiteral("<SetTag tag='(0015,1001)' tagName='OrvelloDate' vr='DA'>20240101</SetTag>")));
    DcmTag tag = makeTag(0x0015, 0x1001);
    EXPECT_TRUE(tag.error().good());
    EXPECT_EQ(tag.getEVR(), EVR_DA);
    EXPECT_STREQ(tag.getTagName(), "OrvelloDate");
    // Without the private creator the tag stays unknown.
    EXPECT_TRUE(DcmTag(0x0015, 0x1001).error().bad());
}

// The generated name carries the counter: the first nameless tag takes n, a second definition of the same
// tag takes nothing, and the next nameless tag takes n + 1.
TEST_F(SetTagTest, GeneratedNamesCountOnlyNewEntries)
{
    // A private tag with neither tagName nor vr gets a generated name and the VR LO, with a
    // warning logged for each.
    ASSERT_TRUE(configure(QStringLiteral("<SetTag tag='(0017,1001)'>a</SetTag>")));
    const QString first = QString::fromLatin1(makeTag(0x0017, 0x1001).getTagName());
    ASSERT_TRUE(first.startsWith(QLatin1String("OV2_PRIVATE_TAG_"))) << first.toStdString();
    // The prefix "OV2_PRIVATE_TAG_" is 16 characters, so mid(16) leaves only the counter digits.
    const quint32 n = first.mid(16).toUInt();
    EXPECT_TRUE(log.lines().contains(
        logLine("WARNING", 2, QStringLiteral("Unspecified private tag name. Setting: `%1'.").arg(first))));
    EXPECT_TRUE(log.lines().contains(logLine("WARNING", 2, QStringLiteral("Unspecified private tag VR. Setting: `LO'."))));
    EXPECT_EQ(makeTag(0x0017, 0x1001).getEVR(), EVR_LO);

    // mark sets a point in the log, so newLines below returns only what the second configuration
    // logs.
    log.mark();
    // Defining the same tag again logs no dictionary lines, and its name and VR stay the first
    // ones: the log shows the generated name, and the VR stays LO rather than DA.
    ASSERT_TRUE(configure(QStringLiteral("<SetTag tag='(0017,1001)' tagName='Other' vr='DA'>b</SetTag>")));
    EXPECT_EQ(log.newLines(),
              (QStringList{begin, logLine("INFO", 1, QStringLiteral("Tag (0017, 1001) is a private one.")),
                           logLine("INFO", 1, QStringLiteral("Tag: `%1'; value: `b'.").arg(first)), finished}));
    EXPECT_EQ(makeTag(0x0017, 0x1001).getEVR(), EVR_LO);

    // Because the repeated definition consumed no number, the next nameless tag gets exactly n +
    // 1.
    ASSERT_TRUE(configure(QStringLiteral("<SetTag tag='(0017,1002)'>c</SetTag>")));
    EXPECT_EQ(QString::fromLatin1(makeTag(0x0017, 0x1002).getTagName()),
              QStringLiteral("OV2_PRIVATE_TAG_%1").arg(n + 1));
}

// One perform scenario. Every element is configured before any is performed.
struct PerformCase {
    const char* name;
    QStringList xml;          // SetTag elements, configured and performed in this order
    const char* presetCreator; // a creator element already in the dataset, or nullptr
    bool ok;                  // result of the last perform
    // The value's group and element. The creator checked afterwards sits at (group, element >> 8);
    // for 0x1002 that is element 0x10.
    quint16 group;
    quint16 element;
    const char* value;        // the value's text afterwards, "<none>" when there is none
    const char* creator;      // the creator element's text afterwards
    QStringList lastLines;    // the log of the last perform
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const PerformCase& c, std::ostream* os) { *os << c.name; }

class SetTagPerformTest : public SetTagTest, public ::testing::WithParamInterface<PerformCase> {};

TEST_P(SetTagPerformTest, WritesCreatorAndValue)
{
    const PerformCase& c = GetParam();
    // The preset creator goes into the creator slot that the value's element uses.
    if (c.presetCreator)
        job.dataset()->putAndInsertString(DcmTag(c.group, c.element >> 8), c.presetCreator);
    // The actions are kept alive in the vector and all configured before the loop that performs
    // them.
    std::vector<std::unique_ptr<SetTag>> actions;
    for (const QString& xml : c.xml) {
        actions.push_back(configure(xml));
        ASSERT_TRUE(actions.back());
    }
    bool ok = true;
    // The log is marked before each perform, and ok is overwritten each time, so only the last
    // perform's result and log are checked.
    for (auto& action : actions) {
        log.mark();
        ok = action->perform(job);
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(text(c.group, c.element), QString::fromUtf8(c.value));
    EXPECT_EQ(text(c.group, c.element >> 8), QString::fromUtf8(c.creator));
    EXPECT_EQ(log.newLines(), c.lastLines);
}

const QString performing = logLine("INFO", 0, QStringLiteral("Performing `SetTag' action."));
const QString performed = logLine("INFO", 0, QStringLiteral("Performing `SetTag' action finished."));
const QString inserting = logLine("INFO", 1, QStringLiteral("Inserting Private Creator if needed."));

// A second standard value replaces the first, and no creator appears. Two tags in the same element
// block of group 0029 share one creator. A creator already present is left as it is, while the
// value is still written. Element 0x0050 >> 8 is 0, so its creator would land on (0033,0000), the
// group length; insertion fails and nothing is written. An SQ tag gets its creator inserted, but
// the text value cannot be set.
INSTANTIATE_TEST_SUITE_P(
    Datasets, SetTagPerformTest,
    ::testing::Values(
        PerformCase{"standardReplacesValue",
                    {"<SetTag tag='(0010,0020)'>old</SetTag>", "<SetTag tag='(0010,0020)'>12345</SetTag>"},
                    nullptr, true, 0x0010, 0x0020, "12345", "<none>",
                    {performing, logLine("INFO", 1, QStringLiteral("Setting global tag: `PatientID'. Value: `12345'.")),
                     performed}},
        PerformCase{"beyondLatin1", {QString::fromUtf8("<SetTag tag='(0010,0010)'>M\xc3\xbcller\xe2\x86\x92X</SetTag>")},
                    nullptr, true, 0x0010, 0x0010, "M\xc3\xbcller\xe2\x86\x92X", "<none>",
                    {performing,
                     logLine("INFO", 1, QString::fromUtf8("Setting global tag: `PatientName'. Value: `M\xc3\xbcller\xe2\x86\x92X'.")),
                     moveLine(1, "PatientName", "", "ISO_IR 192"), performed}},
        PerformCase{"privateWritesCreatorOnce",
                    {"<SetTag tag='(0029,1001)' tagName='OrvelloA'>a</SetTag>",
                     "<SetTag tag='(0029,1002)' tagName='OrvelloB'>b</SetTag>"},
                    nullptr, true, 0x0029, 0x1002, "b", "ORVELLO_2_CREATOR",
                    {performing, logLine("INFO", 1, QStringLiteral("Setting global tag: `OrvelloB'. Value: `b'.")),
                     inserting, performed}},
        PerformCase{"foreignCreatorStays", {"<SetTag tag='(0031,1001)' tagName='OrvelloC' vr='CS'>c</SetTag>"},
                    "OTHER CREATOR", true, 0x0031, 0x1001, "c", "OTHER CREATOR",
                    {performing, logLine("INFO", 1, QStringLiteral("Setting global tag: `OrvelloC'. Value: `c'.")),
                     inserting, performed}},
        PerformCase{"creatorWouldBeGroupLength", {"<SetTag tag='(0033,0050)' tagName='OrvelloLow'>v</SetTag>"},
                    nullptr, false, 0x0033, 0x0050, "<none>", "<none>",
                    {performing, logLine("INFO", 1, QStringLiteral("Setting global tag: `OrvelloLow'. Value: `v'.")),
                     inserting,
                     logLine("ERROR", 1, QStringLiteral("Failed to insert Private Creator (0033, 0000) into the dataset.")),
                     logLine("ERROR", 0, QStringLiteral("Unable to set global tag: `OrvelloLow' value."))}},
        PerformCase{"sequenceVrHasNoText", {"<SetTag tag='(0035,1001)' tagName='OrvelloSeq' vr='SQ'>v</SetTag>"},
                    nullptr, false, 0x0035, 0x1001, "<none>", "ORVELLO_2_CREATOR",
                    {performing, logLine("INFO", 1, QStringLiteral("Setting global tag: `OrvelloSeq'. Value: `v'.")),
                     inserting, logLine("ERROR", 0, QStringLiteral("Unable to set global tag: `OrvelloSeq' value."))}}),
    CaseName());

// An empty SetTag element does not remove the existing tag: A1 is replaced by an element that is
// still present with length 0.
TEST_F(SetTagTest, EmptyValueGivesEmptyElement)
{
    auto action = configure(QStringLiteral("<SetTag tag='(0008,0050)'></SetTag>"));
    ASSERT_TRUE(action);
    job.dataset()->putAndInsertString(DCM_AccessionNumber, "A1");
    ASSERT_TRUE(action->perform(job));
    DcmElement* element = nullptr;
    ASSERT_TRUE(job.dataset()->findAndGetElement(DCM_AccessionNumber, element).good());
    EXPECT_EQ(element->getLength(), 0u);
}

// A job built from one page file has a separate dataset for that page. The action writes only to
// the job's main dataset, so the page dataset keeps zero elements.
TEST_F(SetTagTest, PageDatasetsStayUntouched)
{
    ASSERT_TRUE(writeFile(path(QStringLiteral("page.png")), "x"));
    jobOf({QStringLiteral("page.png")});
    auto action = configure(QStringLiteral("<SetTag tag='(0010,0020)'>1</SetTag>"));
    ASSERT_TRUE(action);
    ASSERT_TRUE(action->perform(job));
    EXPECT_EQ(text(0x0010, 0x0020), QStringLiteral("1"));
    EXPECT_EQ(job.imageDataset(0)->card(), 0u);
}

} // namespace
