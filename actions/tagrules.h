#pragma once

// Rules that fill tags of a job's dataset from text: each names a tag and a configured regular expression.

#include "workflow/matchingbudget.h"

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
    // A reader whose value is the expression's first capture warns about an expression without a group: its
    // tag would be set to an empty value whenever it matches.
    bool valueIsFirstGroup = false;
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

// Writes the value under the rule's tag into the item, replacing an element that is there, with the INFO line
// that names tag and value (the value as stored: up to a NUL of the text); when the item refuses the value,
// writes the ERROR line `failure'.
bool writeRuleValue(DcmItem& item, DcmTag& tag, const QString& text, const QString& failure);
