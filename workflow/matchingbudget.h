#pragma once

// The bound on the work of the configured regular expressions on a job's text: the `ParseJobTextFile` and
// `ParseJobFileName` rules, and the `If` node's search of a tag value.

#include <QtGlobal>

#include <vector>

// The work of one search of a text of `length' characters by a configured expression, the unit in which the
// matching of a job is bounded: the search may start at each position and read on to the end of the text,
// length * (length + 1) / 2 characters in all. A search takes time about proportional to this count, by a
// factor that depends on the expression (measured from under a nanosecond to some 700 ns), and once
// started it cannot be interrupted: so the work is counted before each search, whatever the expression.
constexpr qint64 searchWork(qint64 length)
{
    return length * (length + 1) / 2;
}

// The matching work allowed for one job: for each rule, and for all rules together. A rule's budget holds the
// search of some 20 000 ordinary lines of 80 characters (more than the contents file that is read) but only
// seven lines of 4096 characters; the job's budget holds four such rules. An `If` node's search of a tag value
// is one search of a rule of its own: a value of more than 11 584 characters, whose count exceeds the rule's
// budget, is not searched.
constexpr qint64 ruleMatchingBudget = qint64(1) << 26;
constexpr qint64 jobMatchingBudget = qint64(1) << 28;

// Keeps count of the matching work of one job against the budgets above.
class MatchingBudget {
public:
    explicit MatchingBudget(int rules) : rules_(std::size_t(rules), 0) {}
    // Counts the work of one search by the rule; false, with nothing counted, when the rule's or the job's
    // budget cannot afford it: the search must not run.
    bool charge(int rule, qint64 work);
    // The work counted so far, of all rules.
    qint64 spent() const { return spent_; }

private:
    std::vector<qint64> rules_;
    qint64 spent_ = 0;
};
