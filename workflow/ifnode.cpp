/*
 * Reads and runs the two-way `If` node. Parsing takes the `value` first, then the `field` (a
 * keyword or a TAG_VALUE tag), then the `Statements` and `Else` children as nested lists, and ends
 * with `validate`, which requires `Statements`. Running compares the field's text with the value
 * by plain equality. For TAG_VALUE, `matchTagValue` returns the value itself when its expression
 * is found in the tag's text, and an empty text otherwise, so the same comparison decides the
 * branch. A tag text whose search would exceed one rule's matching budget is not searched.
 */
#include "workflow/ifnode.h"

#include "core/dicomtags.h"
#include "spool/job.h"
#include "core/log.h"
#include "workflow/matchingbudget.h"

#include <QtCore5Compat/QRegExp>

#include <dcmtk/dcmdata/dcdatset.h>

namespace {

const QString parseFailed = QStringLiteral("Parsing `If' element failed.");

// A static is needed because `matchTagValue` returns a reference; `value_` is never empty after
// parsing, so this never equals it.
const QString& noMatch()
{
    static const QString empty;
    return empty;
}

// The longest value that one search may take: its count must fit one rule's budget.
constexpr qint64 longestSearchedValue = [] {
    qint64 length = 0;
    while (searchWork(length + 1) <= ruleMatchingBudget)
        ++length;
    return length;
}();

} // namespace

IfNode::IfNode() = default;
IfNode::~IfNode() = default;

bool IfNode::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `If' element."), parseFailed);
    if (element.tagName() != QLatin1String("If"))
        return step.failWith(QStringLiteral("Expected `If' element."));

    // Read before the field, because `readTag` checks it as a regular expression.
    value_ = readAttribute(element, QStringLiteral("value"));
    if (value_.isEmpty())
        return step.failWith(QStringLiteral("No `value' attribute in `If' element."));
    logInfo(QStringLiteral("Setting matching value to: `%1'.").arg(value_));

    const QString fieldText = readAttribute(element, QStringLiteral("field"));
    if (fieldText.isEmpty())
        return step.failWith(QStringLiteral("No `field' attribute in `If' element."));
    // Exact keywords first; any text beginning TAG_VALUE is then read as a tag notation.
    if (matchFieldFromKeyword(fieldText, field_)) {
        logInfo(QStringLiteral("Setting matching field to: `%1'.").arg(fieldText));
    } else if (fieldText.startsWith(QLatin1String("TAG_VALUE"))) {
        logInfo(QStringLiteral("Setting matching field to: `TAG_VALUE'."));
        // `readTag` logs its own error line.
        if (!readTag(fieldText))
            return false;
        field_ = MatchField::TagValue;
    } else {
        return step.failWith(
            QStringLiteral("Unknown `field' attribute: `%1' in `%2' element.").arg(fieldText, element.tagName()));
    }

    // Text and comments are not child elements, so an `If` holding only them fails here.
    QDomElement child = element.firstChildElement();
    if (child.isNull())
        return step.failWith(QStringLiteral("Empty `If' element."));
    for (; !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        // Points at the member that the child's list goes to; a repeated `Statements` or `Else`
        // replaces the list read before it.
        std::unique_ptr<WorkflowList>* target = nullptr;
        if (tag == QLatin1String("Statements"))
            target = &statements_;
        else if (tag == QLatin1String("Else"))
            target = &elseStatements_;
        if (target == nullptr)
            return step.failWith(QStringLiteral("Unexpected tag: `%1'.").arg(tag), elementPosition(child));
        logInfo(QStringLiteral("Parsing `%1' element.").arg(tag));
        std::unique_ptr<WorkflowList> list = parseNestedList(child, step);
        if (!list)
            return false;
        *target = std::move(list);
    }

    // An `Else` alone passes the loop and fails here.
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `If' element finished."));
    return true;
}

// Reads the tag of a TAG_VALUE field; false after the ERROR line that says why.
bool IfNode::readTag(const QString& fieldText)
{
    // `NoMatch` keeps `tag_` unset, which later fails the tag read and takes the `Else` branch.
    const TagNotation notation = readTagNotation(fieldText);
    switch (notation.result) {
    case TagNotation::NoMatch:
        // Accepted without a tag: every run then warns and takes the `Else` branch.
        return true;
    case TagNotation::BadGroup:
        logError(tagGroupErrorMessage(notation.groupText));
        return false;
    case TagNotation::BadElement:
        logError(tagElementErrorMessage(notation.elementText));
        return false;
    case TagNotation::Ok:
        break;
    }
    tag_ = makeTag(notation.group, notation.element);
    // Only TAG_VALUE treats the value as an expression; other fields compare it as plain text.
    if (!QRegExp(value_).isValid()) {
        logError(QStringLiteral("Character data: `%1' is not a valid regular expression.").arg(value_));
        return false;
    }
    logInfo(QStringLiteral("Compared tag: `%1'.").arg(tagName(tag_)));
    return true;
}

bool IfNode::validate()
{
    if (!statements_) {
        logError(QStringLiteral("No `Statements' element found."));
        return false;
    }
    return true;
}

bool IfNode::namesOnlyActionsIn(const ActionMap& actions) const
{
    // Both lists are checked before the results are combined, so every unknown name in either is
    // logged.
    const bool statementsKnown = !statements_ || statements_->namesOnlyActionsIn(actions);
    return (!elseStatements_ || elseStatements_->namesOnlyActionsIn(actions)) && statementsKnown;
}

void IfNode::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Executing `If' element."), LogLevel::Info);
    // For TAG_VALUE the text is either `value_` or empty, turning the expression match into the
    // equality below.
    const QString text = field_ == MatchField::TagValue ? matchTagValue(job) : matchFieldText(field_, job);
    if (value_ == text) {
        logInfo(QStringLiteral("Value matches. Executing `If' statements."));
        // Not null: `validate` failed parsing without `Statements`.
        statements_->execute(job, actions);
    } else {
        logInfo(QStringLiteral("Value doesn't match."));
        if (elseStatements_) {
            logInfo(QStringLiteral("Executing `Else' statements."));
            elseStatements_->execute(job, actions);
        }
    }
    logEnd(QStringLiteral("Executing `If' element finished."), LogLevel::Info);
}

const QString& IfNode::matchTagValue(const Job& job) const
{
    QString text;
    // `tag_` stays default when the notation had no tag, so this branch logs the warning on every
    // run.
    if (!readTagText(*job.dataset(), tag_, text)) {
        logWarning(QStringLiteral("Failed to retrieve `%1' tag value.").arg(tagName(tag_)));
        return noMatch();
    }
    logInfo(QStringLiteral("Matching tag `%1' value: `%2' with regular expression: `%3'.")
                .arg(tagName(tag_), outsideText(text), value_));
    // The search is counted as one search of a rule of its own. A value from a peer or a command may be
    // megabytes long, and a search, once started, cannot be stopped: one whose count exceeds the budget does
    // not run.
    MatchingBudget budget(1);
    // A tag text of 11 585 characters costs 67 111 905, more than the rule's 67 108 864, and
    // counts as not matching without a search.
    if (!budget.charge(0, searchWork(text.size()))) {
        logWarning(QStringLiteral("Tag `%1' value is not searched: its `%2' characters are more than the `%3' that "
                                  "one search may take. It counts as not matching.")
                       .arg(tagName(tag_), QString::number(text.size()), QString::number(longestSearchedValue)));
        return noMatch();
    }
    // A match anywhere in the text counts, since `indexIn` searches rather than matching the whole
    // text.
    if (QRegExp(value_).indexIn(text) != -1) {
        logInfo(QStringLiteral("It matches."));
        return value_;
    }
    logInfo(QStringLiteral("It does not match."));
    return noMatch();
}
