#include "workflow/performnode.h"

#include "spool/job.h"
#include "core/log.h"
#include "core/stopsignal.h"
#include "workflow/action.h"

bool PerformNode::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Perform' workflow node."), QStringLiteral("Parsing `Perform' node failed."));
    if (element.tagName() != QLatin1String("Perform")) {
        logError(QStringLiteral("Expected `Perform' element."));
        step.fail(QStringLiteral("Parsing `Perform' element failed."), LogLevel::Error);
        return false;
    }

    position_ = elementPosition(element);
    action_ = readAttribute(element, QStringLiteral("action"));
    logInfo(QStringLiteral("Setting action to: `%1'.").arg(action_));

    const QString onError = readAttribute(element, QStringLiteral("onError"));
    if (!onError.isEmpty()) {
        static const struct {
            const char* keyword;
            ErrorBehaviour behaviour;
        } keywords[] = {{"Suspend", Suspend}, {"Discard", Discard}, {"Hold", Hold}, {"Ignore", Ignore}};
        bool known = false;
        for (const auto& keyword : keywords) {
            if (onError == QLatin1String(keyword.keyword)) {
                onError_ = keyword.behaviour;
                logInfo(QStringLiteral("Setting on error behaviour to: `%1'.").arg(onError));
                known = true;
                break;
            }
        }
        if (!known) {
            onError_ = Hold;
            logWarning(QStringLiteral("Unrecognized on error behaviour: `%1'. Setting to default: `Hold'.").arg(onError));
        }
    }

    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Perform' node finished."));
    return true;
}

bool PerformNode::validate()
{
    if (action_.isEmpty()) {
        logError(QStringLiteral("No `action' attribute found."));
        return false;
    }
    return true;
}

bool PerformNode::namesOnlyActionsIn(const ActionMap& actions) const
{
    return namesConfiguredAction(actions, action_, QStringLiteral("action"), QStringLiteral("Perform"), position_);
}

void PerformNode::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Performing action: `%1'.").arg(action_), LogLevel::Info);
    // Counted on every pass, also where a resumed job passes without performing, so that a run resumed at this
    // node finds the same pass as the run that suspended there.
    job.passPerformNode(action_);

    // The service checks the names at start; a workflow run on another map may still miss the action.
    Action* action = findAction(actions, action_);
    if (action == nullptr) {
        logEnd(QStringLiteral("Unknown action identifier: `%1'. Ignoring.").arg(action_), LogLevel::Warning);
        return;
    }
    if (job.isSuspended()) {
        logEnd(QStringLiteral("Job is suspended. Ignoring."), LogLevel::Info);
        return;
    }
    if (job.isResumed()) {
        if (job.resumeActionName() != action_) {
            logEnd(QStringLiteral("Resumed job has already been here. Ignoring."), LogLevel::Info);
            return;
        }
        logInfo(QStringLiteral("Resuming job at action: `%1'.").arg(action_));
        job.setResumed(false);
        job.setResumeActionName(QString());
    }

    const bool performed = action->perform(job);

    // An action that suspended the job without naming where to resume is run again on resumption.
    if (job.isSuspended() && job.resumeActionName().isEmpty()) {
        logInfo(QStringLiteral("Setting resume action name to: `%1'.").arg(action_));
        job.setResumeActionName(action_);
    }

    if (performed) {
        logEnd(QStringLiteral("Performed."), LogLevel::Info);
        return;
    }
    // An action cut short by a stop did not fail: the job runs again at the next start.
    if (StopSignal::requested()) {
        logEnd(QStringLiteral("Action interrupted: the service is stopping."), LogLevel::Info);
        return;
    }
    const QString failed = QStringLiteral("Performed action encoutered error. ");
    // An action that held the job itself (it found a file that is no longer the job's) leaves no choice.
    if (job.isHeld()) {
        logEnd(failed + QStringLiteral("Holding."), LogLevel::Info);
        return;
    }
    switch (onError_) {
    case Hold:
        job.setHeld(true);
        logEnd(failed + QStringLiteral("Holding."), LogLevel::Info);
        break;
    case Ignore:
        logEnd(failed + QStringLiteral("Ignoring."), LogLevel::Info);
        break;
    case Suspend:
        job.setSuspended(true);
        job.setResumeActionName(action_);
        logEnd(failed + QStringLiteral("Suspending. Setting resume action name to: `%1'.").arg(action_), LogLevel::Info);
        break;
    case Discard:
        job.setDiscarded(true);
        logEnd(failed + QStringLiteral("Discarding."), LogLevel::Info);
        break;
    }
}
