#pragma once

#include "workflow/matchfield.h"
#include "workflow/workflowlist.h"

#include <QString>

#include <map>
#include <memory>

// A many-way branch (the `Switch` element) on the client host name or the printed file name: runs the list
// of the `Case` whose value equals the job's text, or else the `Default` list when there is one.
class SwitchNode : public ConditionalNode {
public:
    SwitchNode();
    ~SwitchNode() override;

    void execute(Job& job, const ActionMap& actions) override;
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool namesOnlyActionsIn(const ActionMap& actions) const override;

    MatchField field() const { return field_; }
    const std::map<QString, std::unique_ptr<WorkflowList>>& cases() const { return cases_; }

private:
    MatchField field_ = MatchField::ClientHostName;
    std::map<QString, std::unique_ptr<WorkflowList>> cases_;
    std::unique_ptr<WorkflowList> defaultStatements_;
};
