/*
 * Sets up the application tests' environment. SetUp makes a spool directory under a
 * CommonProgramFiles inside the temporary directory and points that variable and XDG_STATE_HOME
 * into it. TearDown destroys the application before removing them. configure builds the
 * application on first use, adds the Pass action, writes the configuration and reads it.
 */
#include "app/appfixture.h"

#include "common/testworkflow.h"

#include <stdexcept>

namespace {
// Kept at namespace scope because a Qt application object keeps referring to argc and argv for its
// whole life; argv ends with a null pointer.
int argumentCount = 1;
char programName[] = "tests_app";
char* arguments[] = {programName, nullptr};
} // namespace

void AppTest::SetUp()
{
    const QString common = tmp.path() + QStringLiteral("/Common Files");
    spool_ = common + QStringLiteral("/Tarnel Inc/Orvello 2/Queue");
    ASSERT_TRUE(QDir().mkpath(spool_));
    qputenv("CommonProgramFiles", common.toLocal8Bit());
    qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/state")));
}

void AppTest::TearDown()
{
    // The application goes before the variables it was built with.
    app.reset();
    qunsetenv("CommonProgramFiles");
    qunsetenv("XDG_STATE_HOME");
}

bool AppTest::construct()
{
    try {
        app = std::make_unique<Orvello>(argumentCount, arguments);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

bool AppTest::configure(const QString& general, const QString& actionsList, const QString& workflow)
{
    if (!app && !construct())
        return false;
    app->actions()[QStringLiteral("Pass")] = passingAction();
    const QString xml = QStringLiteral("<OrvelloConfig>%1%2%3</OrvelloConfig>").arg(general, actionsList, workflow);
    return writeFile(configPath(), xml.toUtf8()) && app->readConfigFile(configPath());
}

bool ServiceProcessTest::start(const QByteArray& workflow, const QByteArray& actionsList)
{
    return service.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval>"
                               "<SuspensionTime>1</SuspensionTime></General>"
                               + actionsList + workflow + "</OrvelloConfig>")
        && service.start() && service.waitForLine(QStringLiteral("Parsing configuration file finished."));
}
