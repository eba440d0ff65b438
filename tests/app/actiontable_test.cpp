/*
 * Checks the application's action table. Each untyped tag listed here must create an object of its
 * own class. The Query tag must need a type and create only the query class whose name matches the
 * type exactly. A query's private return key must take the VR and private creator of a private tag
 * that a SetTag parsed before it defined.
 */
#include "actions/parsejobfilename.h"
#include "actions/parsejobtextfile.h"
#include "actions/printimage.h"
#include "actions/printtext.h"
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/run.h"
#include "actions/settag.h"
#include "actions/trim.h"
#include "app/actiontable.h"
#include "common/testsupport.h"
#include "print/print.h"
#include "storequery/query.h"
#include "storequery/store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// The configuration reader creates each untyped action through its table.
TEST(ActionTableTest, CreatesEachActionOfItsTag)
{
    // Tags missing from this map, such as Query, are skipped by the loop.
    const std::map<std::string, std::function<bool(Action*)>> isOwnClass{
        {"SetTag", [](Action* a) { return dynamic_cast<SetTag*>(a) != nullptr; }},
        {"Rotate", [](Action* a) { return dynamic_cast<Rotate*>(a) != nullptr; }},
        {"Resize", [](Action* a) { return dynamic_cast<Resize*>(a) != nullptr; }},
        {"Trim", [](Action* a) { return dynamic_cast<Trim*>(a) != nullptr; }},
        {"PrintText", [](Action* a) { return dynamic_cast<PrintText*>(a) != nullptr; }},
        {"PrintImage", [](Action* a) { return dynamic_cast<PrintImage*>(a) != nullptr; }},
        {"Run", [](Action* a) { return dynamic_cast<::Run*>(a) != nullptr; }},
        {"ParseJobFileName", [](Action* a) { return dynamic_cast<ParseJobFileName*>(a) != nullptr; }},
        {"ParseJobTextFile", [](Action* a) { return dynamic_cast<ParseJobTextFile*>(a) != nullptr; }},
        {"Print", [](Action* a) { return dynamic_cast<Print*>(a) != nullptr; }},
        {"Store", [](Action* a) { return dynamic_cast<Store*>(a) != nullptr; }},
    };
    // Counts table entries whose tag is listed here. Comparing the count with the map's size
    // catches a listed tag that the table lacks, unless some tag appears twice.
    size_t found = 0;
    for (const ActionTableEntry& entry : actionTable()) {
        const auto own = isOwnClass.find(entry.tag);
        if (own == isOwnClass.end())
            continue;
        ++found;
        ASSERT_NE(entry.create, nullptr) << entry.tag;
        EXPECT_FALSE(entry.needsType) << entry.tag;
        // Untyped creators are called with an empty type.
        const std::unique_ptr<Action> action = entry.create(QString());
        EXPECT_TRUE(own->second(action.get())) << entry.tag;
    }
    EXPECT_EQ(found, isOwnClass.size());
}

// Connection parameters for the WorklistQuery parse below.
const char* const peer =
    "<ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle><Host>127.0.0.1</Host><Port>11112</Port>"
    "</ConnectionParameters>";

struct TypeCase {
    const char* type;
    const char* className;  // empty: no action
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.type; }

class QueryTypeTest : public ::testing::TestWithParam<TypeCase> {};

// The configuration reader creates the query class that the element's type names, exactly.
TEST_P(QueryTypeTest, TypeSelectsTheClass)
{
    const TypeCase& c = GetParam();
    const ActionTableEntry* entry = nullptr;
    // If Query appeared more than once, the last entry would be kept.
    for (const ActionTableEntry& candidate : actionTable()) {
        if (QLatin1String(candidate.tag) == QLatin1String("Query"))
            entry = &candidate;
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->create, nullptr);
    EXPECT_TRUE(entry->needsType);
    const std::unique_ptr<Action> action = entry->create(QString::fromLatin1(c.type));
    const std::string expected = c.className;
    // An empty className means create must return null for this type.
    if (expected.empty())
        EXPECT_EQ(action, nullptr);
    else if (expected == "PatientQuery")
        EXPECT_NE(dynamic_cast<PatientQuery*>(action.get()), nullptr);
    else if (expected == "StudyQuery")
        EXPECT_NE(dynamic_cast<StudyQuery*>(action.get()), nullptr);
    else
        EXPECT_NE(dynamic_cast<WorklistQuery*>(action.get()), nullptr);
}

// Lowercase, plural and a leading space are each refused. gtest names take only letters, digits
// and underscores, so the generator turns other characters into '_' (" Study" becomes "_Study").
// The unsigned char cast keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Types, QueryTypeTest,
                         ::testing::Values(TypeCase{"Patient", "PatientQuery"}, TypeCase{"Study", "StudyQuery"},
                                           TypeCase{"Worklist", "WorklistQuery"}, TypeCase{"patient", ""},
                                           TypeCase{"Studies", ""}, TypeCase{" Study", ""}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                             std::string name;
                             for (const char* p = info.param.type; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A query's private key takes the value representation of the private entry that a SetTag read before it
// defined: both read the same dictionary, in the order of the configuration.
TEST(ActionTableTest, PrivateQueryKeyTakesTheEntryOfAnEarlierSetTag)
{
    LogCapture log;
    // Parsed first, so (0015,1021) is defined as SH with its name before the query reads it.
    SetTag setTag;
    ASSERT_TRUE(setTag.parse(xmlDocument(QStringLiteral("<SetTag tag='(0015,1021)' tagName='OrvelloQueryKey' vr='SH'>"
                                                        "x</SetTag>"))
                                 .documentElement()));
    WorklistQuery query;
    ASSERT_TRUE(query.parse(xmlDocument(QStringLiteral("<Query>%1<DcmTag tag='(0015,1021)'/></Query>")
                                            .arg(QLatin1String(peer)))
                                .documentElement()));
    // The single DcmTag child gives one return key, carrying group 0x0015, element 0x1021, VR SH
    // and the private creator.
    ASSERT_EQ(query.returnKeys.size(), 1);
    const DcmTag& key = query.returnKeys.first();
    EXPECT_EQ(key.getGTag(), 0x0015);
    EXPECT_EQ(key.getETag(), 0x1021);
    EXPECT_STREQ(key.getVR().getVRName(), "SH");
    ASSERT_NE(key.getPrivateCreator(), nullptr);
    EXPECT_STREQ(key.getPrivateCreator(), "ORVELLO_2_CREATOR");
    EXPECT_TRUE(log.contains(QStringLiteral("Adding tag: `OrvelloQueryKey'.")));
}

} // namespace
