#pragma once

#include "workflow/workflownode.h"

#include <QString>

// Suspends the job (the `Suspend` element) so that it runs again after the suspension time, resuming at
// the action that `resumeAction` names. A resumed job that has not reached its resume point is left alone.
class SuspendNode : public WorkflowNode, public ConfigFileReader {
public:
    void execute(Job& job, const ActionMap& actions) override;
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool namesOnlyActionsIn(const ActionMap& actions) const override;

    const QString& resumeAction() const { return resumeAction_; }

private:
    QString resumeAction_;
    // Where the element stands in the configuration file.
    QString position_;
};

// Discards the job (the `Discard` element): the workflow stops and the job's files are deleted. A resumed job
// that has not reached its resume point is left alone.
class DiscardNode : public WorkflowNode, public ConfigFileReader {
public:
    void execute(Job& job, const ActionMap& actions) override;
    bool parse(const QDomElement& element) override;
    bool validate() override { return true; }
};
