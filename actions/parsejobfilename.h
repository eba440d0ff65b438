#pragma once

#include "actions/tagrules.h"
#include "workflow/action.h"

#include <vector>

// Fills tags of the job's dataset from the printed file's name: each rule's first capture becomes its tag's
// value.
class ParseJobFileName : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

private:
    std::vector<TagRule> rules_;
};
