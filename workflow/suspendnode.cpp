#include "workflow/suspendnode.h"

#include "spool/job.h"
#include "core/log.h"

bool SuspendNode::parse(const QDomElement& element)
{
    logBegin(QStringLiteral("Parsing `Suspend' workflow node."), LogLevel::Info);
    if (element.tagName() != QLatin1String("Suspend")) {
        logErrorAndEnd(QStringLiteral("Expected `Suspend' element."), QStringLiteral("Parsing `Suspend' element failed."));
        return false;
    }
    resumeAction_ = element.attribute(QStringLiteral("resumeAction"));
    logInfo(QStringLiteral("Setting resume action to: `%1'.").arg(resumeAction_));
    if (!validate()) {
        logEndFailure(QStringLiteral("Parsing `Suspend' node failed."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `Suspend' node finished."), LogLevel::Success);
    return true;
}

bool SuspendNode::validate()
{
    if (resumeAction_.isEmpty()) {
        logError(QStringLiteral("No `resumeAction' attribute found."));
        return false;
    }
    return true;
}

void SuspendNode::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Suspending job."), LogLevel::Info);
    if (job.isResumed()) {
        logEnd(QStringLiteral("Resumed job is considered no to be suspendable by `Suspend' node."), LogLevel::Warning);
        return;
    }
    if (actions.count(resumeAction_) == 0) {
        logEnd(QStringLiteral("Unknown action identifier: `%1'. Ignoring.").arg(resumeAction_), LogLevel::Info);
        return;
    }
    logInfo(QStringLiteral("Setting resume action name to: `%1'.").arg(resumeAction_));
    job.setSuspended(true);
    job.setResumeActionName(resumeAction_);
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}

bool DiscardNode::parse(const QDomElement& element)
{
    logBegin(QStringLiteral("Parsing `Discard' workflow node."), LogLevel::Info);
    if (element.tagName() != QLatin1String("Discard")) {
        logErrorAndEnd(QStringLiteral("Expected `Discard' element."), QStringLiteral("Parsing `Discard' element failed."));
        return false;
    }
    logEnd(QStringLiteral("Parsing `Discard' node finished."), LogLevel::Success);
    return true;
}

void DiscardNode::execute(Job& job, const ActionMap&)
{
    logBegin(QStringLiteral("Discarding job."), LogLevel::Info);
    if (job.isResumed()) {
        logEnd(QStringLiteral("Resumed job is considered no to be suspendable by the `Discard' node."), LogLevel::Warning);
        return;
    }
    job.setDiscarded(true);
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}
