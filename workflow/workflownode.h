#pragma once

#include "core/configfilereader.h"

#include <QMap>
#include <QString>

class Action;
class Job;

// The configured actions by their `name` attribute (exact, case-sensitive); owned by the application.
using ActionMap = QMap<QString, Action*>;

// A node of the workflow tree. It reports its outcome only through the job's flags and resume action name.
class WorkflowNode {
public:
    virtual ~WorkflowNode() = default;
    virtual void execute(Job& job, const ActionMap& actions) = 0;
};

// Base of the branching nodes `If` and `Switch`.
class ConditionalNode : public WorkflowNode, public ConfigFileReader {
};
