// The main of every test program: a GUI application object on the offscreen platform, as in the service,
// so that images get the same default resolution and fonts are available. A program whose tests open
// associations prepares its process for them first, as the service's start-up does.

#ifdef ORVELLO_TEST_ASSOCIATIONS
#include "dicomnet/scu.h"
#endif

#include "common/testsupport.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef ORVELLO_TEST_ASSOCIATIONS
    prepareProcessForAssociations();
#endif
    QGuiApplication application(argc, argv);
    reportTestsWhenAsked(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
