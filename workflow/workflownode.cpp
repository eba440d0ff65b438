/*
 * Helpers that look actions up by exact name in the ActionMap, with an ERROR line when a
 * configured name is missing.
 */
#include "workflow/workflownode.h"

#include "core/log.h"

Action* findAction(const ActionMap& actions, const QString& name)
{
    const auto found = actions.find(name);
    // The map keeps ownership; the pointer is only borrowed.
    return found == actions.end() ? nullptr : found->second.get();
}

bool namesConfiguredAction(const ActionMap& actions, const QString& name, const QString& attribute,
                           const QString& element, const QString& position)
{
    if (actions.count(name) != 0)
        return true;
    logError(QStringLiteral("Unknown action identifier: `%1' in `%2' attribute of `%3' element.")
                 .arg(outsideText(name), attribute, element),
             position);
    return false;
}

bool WorkflowNode::namesOnlyActionsIn(const ActionMap&) const
{
    // Default for nodes that name no action.
    return true;
}
