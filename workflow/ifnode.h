#pragma once

#include "workflow/matchfield.h"
#include "workflow/workflowlist.h"

#include <QString>

#include <dcmtk/dcmdata/dctag.h>

#include <memory>

// A two-way branch (the `If` element): runs its `Statements` list when the job's field equals the value,
// otherwise its `Else` list when there is one. For TAG_VALUE(group,element) the value is a regular
// expression searched in the tag's value in the job's dataset; a value too long for the matching work allowed
// for one search (matchingbudget.h) is not searched and does not match.
class IfNode : public ConditionalNode {
public:
    IfNode();
    ~IfNode() override;

    void execute(Job& job, const ActionMap& actions) override;
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool namesOnlyActionsIn(const ActionMap& actions) const override;

    // For TAG_VALUE: the value itself when its expression matches the tag's value, else an empty text.
    const QString& matchTagValue(const Job& job) const;

    MatchField field() const { return field_; }
    const DcmTag& tag() const { return tag_; }
    const QString& value() const { return value_; }
    WorkflowList* statements() const { return statements_.get(); }
    WorkflowList* elseStatements() const { return elseStatements_.get(); }

private:
    bool readTag(const QString& fieldText);

    MatchField field_ = MatchField::ClientHostName;
    DcmTag tag_;
    QString value_;
    std::unique_ptr<WorkflowList> statements_;
    std::unique_ptr<WorkflowList> elseStatements_;
};
