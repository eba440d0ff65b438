#pragma once

#include "actions/tagrules.h"
#include "workflow/action.h"

#include <QString>

#include <vector>

// Fills tags of the job's dataset from the lines of the job's contents text file: in every line that a rule's
// expression matches, each match is replaced by the replace pattern, and the line becomes the tag's value.
class ParseJobTextFile : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

private:
    std::vector<TagRule> rules_;
    QString replacePattern_;
};
