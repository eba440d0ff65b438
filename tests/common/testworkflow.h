#pragma once

// Actions and workflow nodes for tests, written inline so that helper programs can use them without the
// test library.

#include "spool/job.h"
#include "core/log.h"
#include "workflow/action.h"
#include "workflow/workflownode.h"

#include <functional>
#include <utility>

// An action whose run is given as a function; it counts its runs.
class TestAction : public Action {
public:
    using Run = std::function<bool(Job&)>;
    explicit TestAction(Run run) : run_(std::move(run)) {}

    bool parse(const QDomElement&) override { return true; }
    bool validate() override { return true; }
    bool perform(Job& job) override
    {
        ++performed;
        return run_(job);
    }

    int performed = 0;

private:
    Run run_;
};

// An action that succeeds, and one that fails, each with a log line of its own.
inline std::unique_ptr<Action> passingAction()
{
    return std::make_unique<TestAction>([](Job&) {
        logInfo(QStringLiteral("Test action passed."));
        return true;
    });
}

inline std::unique_ptr<Action> failingAction()
{
    return std::make_unique<TestAction>([](Job&) {
        logError(QStringLiteral("Test action failed."));
        return false;
    });
}

// A workflow node whose run is given as a function. It counts its runs and, through `destroyed`, its
// destruction.
class TestNode : public WorkflowNode {
public:
    using Run = std::function<void(Job&, const ActionMap&)>;
    explicit TestNode(Run run, int* destroyed = nullptr) : run_(std::move(run)), destroyed_(destroyed) {}
    ~TestNode() override
    {
        if (destroyed_ != nullptr)
            ++*destroyed_;
    }

    void execute(Job& job, const ActionMap& actions) override
    {
        ++executed;
        run_(job, actions);
    }

    int executed = 0;

private:
    Run run_;
    int* destroyed_;
};

// A node that sets the given job flags.
inline TestNode* flagNode(int flags, int* destroyed = nullptr)
{
    return new TestNode([flags](Job& job, const ActionMap&) { job.setFlag(flags, true); }, destroyed);
}
