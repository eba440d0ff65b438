#pragma once

#include "app/actiontable.h"
#include "workflow/workflownode.h"

#include <QDomElement>

// Reads the `ActionsList` section of the configuration in its own log block: each child element becomes
// the action that its tag names in the table, read by the action's own parse and filed in the map under
// its `name` attribute (a later action of the same name replaces and destroys the earlier one, with a WARNING
// that names both elements and where they stand). An attribute of an action element that nothing reads gets a
// WARNING, and an ERROR about an element says where the element stands. False after the first element that
// fails; the map then holds the actions read before it.
bool readActionsList(const QDomElement& section, ActionMap& actions,
                     const QList<ActionTableEntry>& table = actionTable());
