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

// A node of the workflow tree. It reports its outcome only through the job's flags and resume action name.
class WorkflowNode {
public:
    virtual ~WorkflowNode() = default;
    virtual void execute(Job& job, const ActionMap& actions) = 0;
};

// Base of the branching nodes `If` and `Switch`.
class ConditionalNode : public WorkflowNode, public ConfigFileReader {
};
