// The main of the application tests: no application object here, each test builds its own `Orvello`
// (there can be one Qt application object at a time).

#include "common/testsupport.h"
#include "dicomnet/scu.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Prepared as the service's start-up prepares the service: the tests' application objects store and print
    // from this process.
    prepareProcessForAssociations();
    reportTestsWhenAsked(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
