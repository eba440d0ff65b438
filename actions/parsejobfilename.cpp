#include "actions/parsejobfilename.h"

#include "spool/job.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>

bool ParseJobFileName::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `ParseJobFileName' action."),
                 QStringLiteral("Parsing `ParseJobFileName' action failed."));
    if (!readTagRules(element, {QStringLiteral("Unrecognized tag: `%1'."), true, true}, rules_) || !validate())
        return false;
    step.end(QStringLiteral("Parsing `ParseJobFileName' action finished."));
    return true;
}

bool ParseJobFileName::validate()
{
    return haveTagRules(rules_);
}

bool ParseJobFileName::perform(Job& job)
{
    logBegin(QStringLiteral("Parsing job name."), LogLevel::Info);
    logInfo(QStringLiteral("Job file name: `%1'.").arg(outsideText(job.printedFileName())));
    // The name is one line of the job file, which the job file's line limit keeps within matchedTextLimit
    // characters: the expressions' work on it is bounded there.
    static_assert(jobFileLineLimit <= matchedTextLimit, "a printed file name must fit the matched text bound");
    const QString& name = job.printedFileName();
    for (TagRule& rule : rules_) {
        if (rule.expression.indexIn(name) == -1) {
            logError(QStringLiteral("The expression: `%1' does not match job name.").arg(rule.expression.pattern()));
            continue;
        }
        // Empty when the expression has no group or its first group took no part in the match.
        writeRuleValue(*job.dataset(), rule.tag, rule.expression.cap(1),
                       QStringLiteral("Setting tag's value failed for unknown reasons."));
    }
    logEnd(QStringLiteral("Parsing finished."), LogLevel::Success);
    return true;
}
