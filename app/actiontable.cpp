#include "app/actiontable.h"

#include "actions/parsejobfilename.h"
#include "actions/parsejobtextfile.h"
#include "actions/printimage.h"
#include "actions/printtext.h"
#include "actions/resize.h"
#include "actions/rotate.h"
#include "actions/run.h"
#include "actions/settag.h"
#include "actions/trim.h"
#include "print/print.h"
#include "storequery/query.h"
#include "storequery/store.h"
#include "workflow/action.h"

// One line per action element, in the order the configuration reader tests the tags.
const QList<ActionTableEntry>& actionTable()
{
    static const QList<ActionTableEntry> table{
        {"Print", false, [](const QString&) -> Action* { return new Print; }},
        {"Store", false, [](const QString&) -> Action* { return new Store; }},
        {"Query", true, [](const QString& type) -> Action* { return createQuery(type); }},
        {"ParseJobFileName", false, [](const QString&) -> Action* { return new ParseJobFileName; }},
        {"ParseJobTextFile", false, [](const QString&) -> Action* { return new ParseJobTextFile; }},
        {"Trim", false, [](const QString&) -> Action* { return new Trim; }},
        {"PrintImage", false, [](const QString&) -> Action* { return new PrintImage; }},
        {"PrintText", false, [](const QString&) -> Action* { return new PrintText; }},
        {"Resize", false, [](const QString&) -> Action* { return new Resize; }},
        {"Rotate", false, [](const QString&) -> Action* { return new Rotate; }},
        {"Run", false, [](const QString&) -> Action* { return new Run; }},
        {"SetTag", false, [](const QString&) -> Action* { return new SetTag; }},
    };
    return table;
}
