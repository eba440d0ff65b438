/*
 * Maps each action element's name to an entry with a flag and an optional creator, which returns a
 * new action allocated with new for that name. The list is built once and the same list is
 * returned on every call, so entries keep their order and addresses.
 */
#include "core/actiontable.h"

#include "actions/printimage.h"
#include "actions/printtext.h"
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/settag.h"
#include "actions/trim.h"
#include "storequery/store.h"
#include "workflow/action.h"

// One line per action element; an entry without a creator is not available yet.
const QList<ActionTableEntry>& actionTable()
{
    // A function-local static, so it is built on the first call and its construction is
    // thread-safe under C++11; the creators capture nothing and ignore their text argument.
    static const QList<ActionTableEntry> table{
        {"Print", false, nullptr},
        {"Store", false, [](const QString&) -> Action* { return new Store; }},
        {"Query", true, nullptr},
        {"ParseJobFileName", false, nullptr},
        {"ParseJobTextFile", false, nullptr},
        {"Trim", false, [](const QString&) -> Action* { return new Trim; }},
        {"PrintImage", false, [](const QString&) -> Action* { return new PrintImage; }},
        {"PrintText", false, [](const QString&) -> Action* { return new PrintText; }},
        {"Resize", false, [](const QString&) -> Action* { return new Resize; }},
        {"Rotate", false, [](const QString&) -> Action* { return new Rotate; }},
        {"Run", false, nullptr},
        {"SetTag", false, [](const QString&) -> Action* { return new SetTag; }},
    };
    return table;
}
