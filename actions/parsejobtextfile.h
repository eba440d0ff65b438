#pragma once

#include "actions/tagrules.h"
#include "workflow/action.h"

#include <QString>

#include <vector>

// Fills tags of the job's dataset from the lines of the job's contents text file: in every line that a rule's
// expression matches, each match is replaced by the replace pattern, and the line becomes the tag's value.
// Lines longer than matchedTextLimit characters are matched on their first part only, and the work of all
// searches of one run is bounded by the matching budgets (matchingbudget.h): when they are spent, the rest of the
// file is left unmatched, after a WARNING, and the action goes on.
class ParseJobTextFile : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // The most of a contents file that is read; of a larger file, the lines within its first contentsFileLimit
    // bytes are matched, after a WARNING. One MiB holds some 300 pages of text.
    static constexpr qint64 contentsFileLimit = 1024 * 1024;

    // The matching work (searchWork) that the latest run counted.
    qint64 matchingWork() const { return matchingWork_; }

private:
    std::vector<TagRule> rules_;
    QString replacePattern_;
    qint64 matchingWork_ = 0;
};
