#pragma once

#include "workflow/workflownode.h"

#include <memory>
#include <vector>

class LogStep;

// An ordered list of workflow nodes, read from the child elements of the element it is given (the
// `Workflow` section, or the `Statements`, `Else`, `Case` and `Default` elements of the branching nodes).
// It runs its nodes in order and stops after the first one that leaves the job discarded, suspended or held.
// The list owns its nodes.
class WorkflowList : public WorkflowNode, public ConfigFileReader {
public:
    WorkflowList() = default;
    WorkflowList(const WorkflowList&) = delete;
    WorkflowList& operator=(const WorkflowList&) = delete;

    // Builds one node per `Perform`, `If`, `Switch`, `Suspend` and `Discard` child element. False when the
    // element has no child element, when a child element is no node (a typo would leave every job with a
    // workflow that does nothing), or when a node fails to read its own. Text among the nodes and attributes of
    // the list or of a node that nothing reads get a WARNING each.
    bool parse(const QDomElement& element) override;
    // A list is complete once parse has succeeded.
    bool validate() override { return true; }
    void execute(Job& job, const ActionMap& actions) override;
    // Checks every node, so that each name that is wrong gets its line.
    bool namesOnlyActionsIn(const ActionMap& actions) const override;

    // Appends a node at the end of the list, which takes it over.
    void append(std::unique_ptr<WorkflowNode> node);
    const std::vector<std::unique_ptr<WorkflowNode>>& nodes() const { return nodes_; }

private:
    std::vector<std::unique_ptr<WorkflowNode>> nodes_;
};

// Reads a nested list of a branching node from its element (`Statements`, `Else`, `Case`, `Default`). Null
// after a failure, with the node's step ended: by "Memory allocation failed." at FATAL ERROR when there is no
// memory for the list, by the step's own failure line when the list does not parse.
std::unique_ptr<WorkflowList> parseNestedList(const QDomElement& element, LogStep& nodeStep);
