/*
 * Reads and runs the `Suspend` and `Discard` nodes. Parsing checks the tag and, for `Suspend`,
 * keeps the required `resumeAction` and the element's position for the action-name check. Running
 * sets the job's suspended flag with the resume action's name, or its discarded flag, which the
 * enclosing lists see and stop on. Neither changes a resumed job.
 */
#include "workflow/suspendnode.h"

#include "spool/job.h"
#include "core/log.h"

bool SuspendNode::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Suspend' workflow node."), QStringLiteral("Parsing `Suspend' node failed."));
    if (element.tagName() != QLatin1String("Suspend")) {
        logError(QStringLiteral("Expected `Suspend' element."));
        step.fail(QStringLiteral("Parsing `Suspend' element failed."), LogLevel::Error);
        return false;
    }
    // Kept for the position in the error line of `namesOnlyActionsIn`.
    position_ = elementPosition(element);
    resumeAction_ = readAttribute(element, QStringLiteral("resumeAction"));
    logInfo(QStringLiteral("Setting resume action to: `%1'.").arg(resumeAction_));
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Suspend' node finished."));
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

bool SuspendNode::namesOnlyActionsIn(const ActionMap& actions) const
{
    return namesConfiguredAction(actions, resumeAction_, QStringLiteral("resumeAction"), QStringLiteral("Suspend"),
                                 position_);
}

void SuspendNode::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Suspending job."), LogLevel::Info);
    // A resumed job passes without being suspended again, so it can go on to the perform node
    // named as its resume action.
    if (job.isResumed()) {
        logEnd(QStringLiteral("Resumed job is considered no to be suspendable by `Suspend' node."), LogLevel::Warning);
        return;
    }
    // The service checks the names at start; a workflow run on another map may still miss the action.
    if (actions.count(resumeAction_) == 0) {
        logEnd(QStringLiteral("Unknown action identifier: `%1'. Ignoring.").arg(resumeAction_), LogLevel::Info);
        return;
    }
    logInfo(QStringLiteral("Setting resume action name to: `%1'.").arg(resumeAction_));
    job.setSuspended(true);
    // The perform node matches this name to know where a resumed job runs its action again.
    job.setResumeActionName(resumeAction_);
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}

// `Discard` has no attribute, so only the tag is checked.
bool DiscardNode::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Discard' workflow node."), QStringLiteral("Parsing `Discard' element failed."));
    if (element.tagName() != QLatin1String("Discard"))
        return step.failWith(QStringLiteral("Expected `Discard' element."));
    step.end(QStringLiteral("Parsing `Discard' node finished."));
    return true;
}

void DiscardNode::execute(Job& job, const ActionMap&)
{
    logBegin(QStringLiteral("Discarding job."), LogLevel::Info);
    // A resumed job is never discarded by this node.
    if (job.isResumed()) {
        logEnd(QStringLiteral("Resumed job is considered no to be suspendable by the `Discard' node."), LogLevel::Warning);
        return;
    }
    job.setDiscarded(true);
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}
