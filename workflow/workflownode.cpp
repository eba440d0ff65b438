#include "workflow/workflownode.h"

Action* findAction(const ActionMap& actions, const QString& name)
{
    const auto found = actions.find(name);
    return found == actions.end() ? nullptr : found->second.get();
}
