// The service with two test actions in its action map before the configuration is read: "Pass", which
// succeeds, and "Fail", which fails, each with a log line. End-to-end tests run it where a workflow must run
// an action; everything else is the service's own code.

#include "../common/testworkflow.h"
#include "app/orvello.h"

int main(int argc, char** argv)
{
    return runOrvello(argc, argv, [](Orvello& application) {
        application.actions()[QStringLiteral("Pass")] = passingAction();
        application.actions()[QStringLiteral("Fail")] = failingAction();
    });
}
