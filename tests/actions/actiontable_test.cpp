/*
 * Checks that the table entries for SetTag, Rotate, Resize and Run each have a factory, need no
 * type, and create an action of the matching class.
 */
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/run.h"
#include "actions/settag.h"
#include "core/actiontable.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The configuration reader creates the actions of this folder through its table.
TEST(ActionTableTest, CreatesTheImageAndTagActions)
{
    int found = 0;
    // Other tags are skipped, so adding entries to the table does not touch this test.
    for (const ActionTableEntry& entry : actionTable()) {
        const QString tag = QString::fromLatin1(entry.tag);
        if (tag != QLatin1String("SetTag") && tag != QLatin1String("Rotate") && tag != QLatin1String("Resize")
            && tag != QLatin1String("Run"))
            continue;
        ++found;
        ASSERT_NE(entry.create, nullptr) << entry.tag;
        EXPECT_FALSE(entry.needsType) << entry.tag;
        const std::unique_ptr<Action> action(entry.create(QString()));
        if (tag == QLatin1String("SetTag"))
            EXPECT_NE(dynamic_cast<SetTag*>(action.get()), nullptr);
        else if (tag == QLatin1String("Run"))
            EXPECT_NE(dynamic_cast<::Run*>(action.get()), nullptr);
        else if (tag == QLatin1String("Rotate"))
            EXPECT_NE(dynamic_cast<Rotate*>(action.get()), nullptr);
        else
            EXPECT_NE(dynamic_cast<Resize*>(action.get()), nullptr);
    }
    // Exactly four matching entries must be met. A missing tag fails here unless another tag
    // appears twice.
    EXPECT_EQ(found, 4);
}

} // namespace
