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

namespace {

// The action of an element whose class does not depend on its type.
template <class ActionClass>
std::unique_ptr<Action> create(const QString&)
{
    return std::make_unique<ActionClass>();
}

} // namespace

// One line per action element, in the order the configuration reader tests the tags.
const QList<ActionTableEntry>& actionTable()
{
    static const QList<ActionTableEntry> table{
        {"Print", false, create<Print>},
        {"Store", false, create<Store>},
        {"Query", true, [](const QString& type) -> std::unique_ptr<Action> { return createQuery(type); }},
        {"ParseJobFileName", false, create<ParseJobFileName>},
        {"ParseJobTextFile", false, create<ParseJobTextFile>},
        {"Trim", false, create<Trim>},
        {"PrintImage", false, create<PrintImage>},
        {"PrintText", false, create<PrintText>},
        {"Resize", false, create<Resize>},
        {"Rotate", false, create<Rotate>},
        {"Run", false, create<Run>},
        {"SetTag", false, create<SetTag>},
    };
    return table;
}
