/*
 * Reads a `Switch` element into a map from each `Case` value to its nested list, plus an optional
 * `Default` list, and at run time runs at most one of those lists, chosen by the job's text for
 * the configured field. parse reads the field, then hands each child element to parseNestedList,
 * and calls validate last. namesOnlyActionsIn and execute walk the same lists that parse built.
 */
#include "workflow/switchnode.h"

#include "spool/job.h"
#include "core/log.h"

namespace {
// Closes the parse step whenever it fails partway, so every early return below ends with this
// line.
const QString parseFailed = QStringLiteral("Parsing `Switch' element failed.");
} // namespace

SwitchNode::SwitchNode() = default;
SwitchNode::~SwitchNode() = default;

bool SwitchNode::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Switch' element."), parseFailed);
    if (element.tagName() != QLatin1String("Switch"))
        return step.failWith(QStringLiteral("Expected `Switch' element."));

    const QString fieldText = readAttribute(element, QStringLiteral("field"));
    if (fieldText.isEmpty())
        return step.failWith(QStringLiteral("No `field' attribute in `Switch' element."));
    // Only the client host name and the printed file name are accepted; a keyword that
    // matchFieldFromKeyword knows for any other field still fails here.
    if (!matchFieldFromKeyword(fieldText, field_)
        || (field_ != MatchField::ClientHostName && field_ != MatchField::PrintedFileName))
        return step.failWith(
            QStringLiteral("Unknown `field' attribute: `%1' in `%2' element.").arg(fieldText, element.tagName()));
    logInfo(QStringLiteral("Setting matching field to: `%1'.").arg(fieldText));

    // Only child elements are visited; text between the branches is neither read nor warned about
    // here.
    QDomElement child = element.firstChildElement();
    if (child.isNull())
        return step.failWith(QStringLiteral("Empty `Switch' element."));
    for (; !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        // The branch's own list reads the rest of it; the attributes that nothing read are told once all is read.
        const ReadingElement reading(child);
        if (tag == QLatin1String("Case")) {
            const QString value = readAttribute(child, QStringLiteral("value"));
            if (value.isEmpty())
                return step.failWith(QStringLiteral("No `value' attribute in `Case' element."));
            logInfo(QStringLiteral("Parsing `Case' element with value: `%1'.").arg(value));
            std::unique_ptr<WorkflowList> list = parseNestedList(child, step);
            if (!list)
                return false;
            // A later `Case` with a value already seen replaces the earlier list, so only the last
            // one with that value can run.
            cases_[value] = std::move(list);
        } else if (tag == QLatin1String("Default")) {
            logInfo(QStringLiteral("Parsing `Default' element."));
            std::unique_ptr<WorkflowList> list = parseNestedList(child, step);
            if (!list)
                return false;
            // A second `Default` likewise replaces the first.
            defaultStatements_ = std::move(list);
        } else {
            return step.failWith(QStringLiteral("Unexpected tag: `%1'.").arg(tag), elementPosition(child));
        }
        reading.warnUnreadAttributes();
    }

    // Checked only after every child is read, so a `Switch` holding nothing but a `Default` fails
    // here.
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Switch' element finished."));
    return true;
}

bool SwitchNode::validate()
{
    if (cases_.empty()) {
        logError(QStringLiteral("No `Case' element found."));
        return false;
    }
    return true;
}

bool SwitchNode::namesOnlyActionsIn(const ActionMap& actions) const
{
    bool known = true;
    // The call comes before `&& known` so that every case list is checked even after one has
    // failed. For example, two cases that each name an unknown action give two ERROR lines and
    // false.
    for (const auto& [value, statements] : cases_)
        known = statements->namesOnlyActionsIn(actions) && known;
    return (!defaultStatements_ || defaultStatements_->namesOnlyActionsIn(actions)) && known;
}

void SwitchNode::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Executing `Switch' element."), LogLevel::Info);
    const QString text = matchFieldText(field_, job);
    logInfo(QStringLiteral("Matching value: `%1'.").arg(text));
    // Exact lookup in the map: a case value of `host1` does not match a job text of `HOST1`.
    const auto match = cases_.find(text);
    if (match != cases_.end()) {
        logInfo(QStringLiteral("Executing `Case' statements matching `%1' value.").arg(text));
        match->second->execute(job, actions);
    } else if (defaultStatements_) {
        logInfo(QStringLiteral("Executing `Deafult' statements."));
        defaultStatements_->execute(job, actions);
    } else {
        // With no match and no default, the job is left as it was.
        logWarning(QStringLiteral("`Switch' node doesn't contain either matching `Case' element nor `Default' one."));
    }
    logEnd(QStringLiteral("Executing `Switch' element finished."), LogLevel::Info);
}
