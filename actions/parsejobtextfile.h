#pragma once

#include "actions/tagrules.h"
#include "workflow/action.h"

#include <QString>

#include <vector>

// Fills tags of the job's dataset from the lines of the job's contents text file: in every line that a rule's
// expression matches, each match is replaced by the replace pattern, and the line becomes the tag's value.
// Lines longer than matchedTextLimit characters are matched on their first part only.
class ParseJobTextFile : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // The largest contents file that is read; a larger one fails the action as a file that cannot be opened.
    // One MiB holds some 300 pages of text, and bounds the time one job's matching can take.
    static constexpr qint64 contentsFileLimit = 1024 * 1024;

private:
    std::vector<TagRule> rules_;
    QString replacePattern_;
};
