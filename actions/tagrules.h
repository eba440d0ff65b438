#pragma once

// Rules that fill tags of a job's dataset from text: each names a tag and a configured regular expression.

#include <QString>
#include <QtCore5Compat/QRegExp>

#include <dcmtk/dcmdata/dctag.h>

#include <vector>

class DcmItem;
class QDomElement;

struct TagRule {
    DcmTag tag;         // carries PRIVATE_CREATOR on an odd group and the VR the dictionary knew when read
    QRegExp expression; // case-sensitive, default syntax
};

// What differs between the readers of rule elements.
struct TagRuleReading {
    QString unrecognizedChild; // WARNING line for a child that is not `DcmTag'; %1 is its tag name
    bool requireDictionary;    // a reader that needs a loaded data dictionary refuses the rules without one
};

// Reads one rule from each `DcmTag' child of the element, in document order, and warns about other children.
// Returns false at the first unusable rule, after its ERROR line (none when the dictionary is missing);
// closing the caller's block is left to the caller.
bool readTagRules(const QDomElement& element, const TagRuleReading& reading, std::vector<TagRule>& rules);

// The check of a reader of rules: true when at least one rule was read, otherwise false after its ERROR line.
bool haveTagRules(const std::vector<TagRule>& rules);

// The most characters of one text (a line of the contents file, the printed file name) that the rules'
// expressions are matched against. A search takes time about quadratic in the length of the text (searchWork),
// so a longer text is matched on its first matchedTextLimit characters only, after a WARNING line: no single
// search costs more than searchWork(matchedTextLimit).
constexpr int matchedTextLimit = 4096;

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
// seven lines of matchedTextLimit characters; the job's budget holds four such rules.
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

// Writes the value under the rule's tag into the item, replacing an element that is there, with the INFO line
// that names tag and value (the value as stored: up to a NUL of the text); when the item refuses the value,
// writes the ERROR line `failure'.
bool writeRuleValue(DcmItem& item, DcmTag& tag, const QString& text, const QString& failure);
