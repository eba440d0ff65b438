/*
 * Tests readActionsList against a three-tag table: one tag creates a counted action, one has no
 * creator, and one needs a type and creates only for "Study". Each case reads one section, then
 * checks the result, the map's size, the live count and the last log lines. Clearing the map must
 * bring the live count back to 0, which shows that the map owns the actions and leaves the counter
 * at 0 for the next case.
 */
#include "app/actionslist.h"
#include "common/testsupport.h"
#include "common/testworkflow.h"

#include <gtest/gtest.h>

namespace {

// Counts the test actions alive, so that tests see which were destroyed.
int liveActions = 0;

// An action that reads its `result` attribute: "fail" makes its parse fail.
class CountedAction : public TestAction {
public:
    CountedAction() : TestAction([](Job&) { return true; }) { ++liveActions; }
    ~CountedAction() override { --liveActions; }
    bool parse(const QDomElement& element) override
    {
        label = readAttribute(element, QStringLiteral("label"));
        // Any other result, including none, lets parse succeed.
        return readAttribute(element, QStringLiteral("result")) != QLatin1String("fail");
    }
    QString label;
};

std::unique_ptr<Action> createCounted(const QString&) { return std::make_unique<CountedAction>(); }
// Exact, case-sensitive: "study" gets no action.
std::unique_ptr<Action> createByType(const QString& type)
{
    return type == QLatin1String("Study") ? createCounted(type) : nullptr;
}

// Store has no creator, which readActionsList reports like an unknown tag.
const QList<ActionTableEntry> table{
    {"Print", false, createCounted},
    {"Store", false, nullptr},
    {"Query", true, createByType},
};

struct ListCase {
    const char* name;
    const char* section;
    bool result;
    const char* lastLines;   // the last lines written, '\n' after each
    int actionsKept;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ActionsListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ActionsListTest, ReadsEachElementThroughTheTable)
{
    const ListCase& c = GetParam();
    LogCapture log;
    log.mark();
    ActionMap actions;
    EXPECT_EQ(readActionsList(xmlDocument(QString::fromUtf8(c.section)).documentElement(), actions, table), c.result);
    EXPECT_EQ(actions.size(), std::size_t(c.actionsKept));
    EXPECT_EQ(liveActions, c.actionsKept);

    const QStringList expected = splitLines(c.lastLines);
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Parsing `ActionsList' section. "));
    EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected);
    actions.clear();
    EXPECT_EQ(liveActions, 0);
}

// tagInOtherCase keeps the Print read before `print', so actions read before a failure stay in the
// map. actionParseFails keeps none and destroys the one created. queryTypeInOtherCase ends without
// the fatal line the other failures add. nameWithPlaceholders shows %2%1 logged as written, not
// filled in.
INSTANTIATE_TEST_SUITE_P(
    Sections, ActionsListTest,
    ::testing::Values(
        ListCase{"empty", "<ActionsList> text </ActionsList>", true,
                 "[SUCCESS    ] : Parsing `ActionsList' section finished. \n", 0},
        ListCase{"read", "<ActionsList><Print name=\"P\"/><Query name=\"Q\" type=\"Study\"/></ActionsList>", true,
                 "[INFO       ] :   Parsing `Print' element with name: `P'. \n"
                 "[INFO       ] :   Parsing `Query' element with name: `Q' and type: `Study'. \n"
                 "[SUCCESS    ] : Parsing `ActionsList' section finished. \n",
                 2},
        ListCase{"tagInOtherCase", "<ActionsList><Print name=\"P\"/><print name=\"p\"/></ActionsList>", false,
                 "[ERROR      ] :   Unkown action: `print'. Line: 1, column: 47\n[FATAL ERROR] : Parsing configuration file failed. \n", 1},
        ListCase{"actionNotAvailable", "<ActionsList><Store name=\"S\"/></ActionsList>", false,
                 "[ERROR      ] :   Unkown action: `Store'. Line: 1, column: 30\n[FATAL ERROR] : Parsing configuration file failed. \n", 0},
        ListCase{"noName", "<ActionsList><Print name=\"\"/></ActionsList>", false,
                 "[ERROR      ] :   No `name' attribute found. Line: 1, column: 29\n[FATAL ERROR] : Parsing configuration file failed. \n", 0},
        ListCase{"queryWithoutType", "<ActionsList><Query name=\"Q\"/></ActionsList>", false,
                 "[ERROR      ] :   No `type' attribute found. Line: 1, column: 30\n[FATAL ERROR] : Parsing configuration file failed. \n", 0},
        ListCase{"queryTypeInOtherCase", "<ActionsList><Query name=\"Q\" type=\"study\"/></ActionsList>", false,
                 "[INFO       ] :   Parsing `Query' element with name: `Q' and type: `study'. \n"
                 "[ERROR      ] :   Unkown query type: `study'. Line: 1, column: 43\n",
                 0},
        ListCase{"actionParseFails", "<ActionsList><Print name=\"P\" result=\"fail\"/></ActionsList>", false,
                 "[INFO       ] :   Parsing `Print' element with name: `P'. \n"
                 "[FATAL ERROR] : Parsing configuration file failed. \n",
                 0},
        ListCase{"nameWithPlaceholders", "<ActionsList><Query name=\"%2%1\" type=\"Study\"/></ActionsList>", true,
                 "[INFO       ] :   Parsing `Query' element with name: `%2%1' and type: `Study'. \n"
                 "[SUCCESS    ] : Parsing `ActionsList' section finished. \n",
                 1}));

// Only one action stays alive, so the first P was destroyed when the second replaced it. The
// static_cast holds because Print's creator only makes CountedAction.
TEST(ActionsListSameNameTest, LaterActionOfTheSameNameReplacesTheEarlier)
{
    LogCapture log;
    ActionMap actions;
    ASSERT_TRUE(readActionsList(xmlDocument(QStringLiteral("<ActionsList><Print name=\"P\" label=\"first\"/>"
                                                           "<Print name=\"P\" label=\"second\"/></ActionsList>"))
                                    .documentElement(),
                                actions, table));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(liveActions, 1);
    EXPECT_EQ(static_cast<CountedAction*>(findAction(actions, QStringLiteral("P")))->label, QStringLiteral("second"));
    actions.clear();
    EXPECT_EQ(liveActions, 0);
}

} // namespace
