#pragma once

#include "core/configfilereader.h"

#include "workflow/action.h"

#include <QString>

#include <map>
#include <memory>

class Job;

// The configured actions by their `name` attribute (exact, case-sensitive). The map owns them.
using ActionMap = std::map<QString, std::unique_ptr<Action>>;

// The action of that name, or nullptr when there is none.
Action* findAction(const ActionMap& actions, const QString& name);

// True when the map holds an action of the name that the element's attribute gives; otherwise false after the
// ERROR line that names the name, the attribute, the element and where it stands.
bool namesConfiguredAction(const ActionMap& actions, const QString& name, const QString& attribute,
                           const QString& element, const QString& position);

// A node of the workflow tree. It reports its outcome only through the job's flags and resume action name.
class WorkflowNode {
public:
    virtual ~WorkflowNode() = default;
    virtual void execute(Job& job, const ActionMap& actions) = 0;
    // Checked once the configuration has been read: true when every action that the node and the nodes below
    // it name is in the map. Otherwise false, after one ERROR line for each name that is not, with the element
    // that holds it and where that stands. A node that names no action has nothing to check.
    virtual bool namesOnlyActionsIn(const ActionMap& actions) const;
};

// Base of the branching nodes `If` and `Switch`.
class ConditionalNode : public WorkflowNode, public ConfigFileReader {
};
