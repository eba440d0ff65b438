#pragma once

#include "workflow/workflownode.h"

#include <QString>

// Runs one configured action on the job (the `Perform` element). A failed action holds, ignores, suspends
// or discards the job as `onError` says. It is also the resume point: a resumed job passes every perform
// node without running its action until it reaches the one whose action is the job's resume action.
class PerformNode : public WorkflowNode, public ConfigFileReader {
public:
    enum ErrorBehaviour : qint32 { Hold = 0, Ignore = 1, Suspend = 2, Discard = 3 };

    void execute(Job& job, const ActionMap& actions) override;
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool namesOnlyActionsIn(const ActionMap& actions) const override;

    const QString& action() const { return action_; }
    ErrorBehaviour onError() const { return onError_; }

private:
    QString action_;
    ErrorBehaviour onError_ = Hold;
    // Where the element stands in the configuration file.
    QString position_;
};
