#include "actions/printimage.h"
#include "actions/printtext.h"
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/run.h"
#include "actions/settag.h"
#include "actions/trim.h"
#include "app/actiontable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// The configuration reader creates the actions of this folder through its table.
TEST(ActionTableTest, CreatesTheImageAndTagActions)
{
    const std::map<std::string, std::function<bool(Action*)>> isOwnClass{
        {"SetTag", [](Action* a) { return dynamic_cast<SetTag*>(a) != nullptr; }},
        {"Rotate", [](Action* a) { return dynamic_cast<Rotate*>(a) != nullptr; }},
        {"Resize", [](Action* a) { return dynamic_cast<Resize*>(a) != nullptr; }},
        {"Trim", [](Action* a) { return dynamic_cast<Trim*>(a) != nullptr; }},
        {"PrintText", [](Action* a) { return dynamic_cast<PrintText*>(a) != nullptr; }},
        {"PrintImage", [](Action* a) { return dynamic_cast<PrintImage*>(a) != nullptr; }},
        {"Run", [](Action* a) { return dynamic_cast<::Run*>(a) != nullptr; }},
    };
    size_t found = 0;
    for (const ActionTableEntry& entry : actionTable()) {
        const auto own = isOwnClass.find(entry.tag);
        if (own == isOwnClass.end())
            continue;
        ++found;
        ASSERT_NE(entry.create, nullptr) << entry.tag;
        EXPECT_FALSE(entry.needsType) << entry.tag;
        const std::unique_ptr<Action> action(entry.create(QString()));
        EXPECT_TRUE(own->second(action.get())) << entry.tag;
    }
    EXPECT_EQ(found, isOwnClass.size());
}

} // namespace
