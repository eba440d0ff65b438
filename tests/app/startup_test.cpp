// A service that cannot start says so on the terminal: one line on standard error with the first ERROR of its
// log and the log file's path, and exit code 1; the log keeps its own lines.

#include "common/orvelloprocess.h"
#include "core/platform.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

// One start-up failure: a name for the test, a step that spoils the start, and the ERROR text the
// test then expects on standard error and in the log.
struct StartUpCase {
    const char* name;
    // Spoils the start; may keep what it needs (a lock) in `hold` until the service has ended.
    std::function<void(OrvelloProcess&, DirectoryLock& hold)> spoil;
    // The ERROR named, with its detail; %1 stands for the spool directory.
    const char* error;
};

// Lets gtest print a case by its name alone, rather than the raw bytes of a struct that holds a
// std::function.
void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailureTest : public ::testing::TestWithParam<StartUpCase> {};

// Each case must end the service with exit code 1 and print exactly one "did not start" line that
// quotes its ERROR and the absolute log path.
TEST_P(StartUpFailureTest, IsToldOnStandardError)
{
    const StartUpCase& c = GetParam();
    OrvelloProcess service;
    // The idle configuration is written first, so a spoiling step can remove or overwrite it and
    // its error is the only one.
    ASSERT_TRUE(service.writeConfig(OrvelloProcess::idleConfig));
    // Declared in the test body so a lock taken by the spoiling step stays held until the service
    // has exited.
    DirectoryLock hold;
    c.spoil(service, hold);
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.waitForExit(), 1);

    // Exactly one log file must exist under log/; with two, the expected path could not be chosen.
    const QStringList logs = QDir(service.workDirectory() + QStringLiteral("/log")).entryList({QStringLiteral("*.log")});
    ASSERT_EQ(logs.size(), 1) << logs.join(' ').toStdString();
    // Built from the canonical work directory, so it compares equal to the service's absolute path
    // even when the temporary directory lies behind a symlink.
    const QString logFile = QDir(service.workDirectory()).canonicalPath() + QStringLiteral("/log/") + logs.first();
    const QString error = QString::fromUtf8(c.error).arg(QDir(service.spoolDirectory()).canonicalPath());
    // Only lines carrying "did not start" are kept, and the next check wants exactly one, so other
    // output on the terminal does not matter.
    const QStringList told = QString::fromLocal8Bit(service.output()).split(QLatin1Char('\n')).filter(
        QStringLiteral("did not start"));
    EXPECT_EQ(told, QStringList{QStringLiteral("Orvello did not start. ERROR: %1 See the log file: `%2'.")
                                    .arg(error, logFile)})
        << service.output().toStdString();
    // The log holds the same ERROR as ever.
    EXPECT_EQ(service.logLines().filter(QStringLiteral("[ERROR      ] : ")).filter(error).size(), 1)
        << service.logLines().join(QLatin1Char('\n')).toStdString();
}

// Test names come from each case's name, so the names must be unique and valid as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpFailureTest,
    ::testing::Values(
        StartUpCase{"withoutCommonProgramFiles",
                    [](OrvelloProcess& service, DirectoryLock&) { service.unsetEnvironment("CommonProgramFiles"); },
                    "Failed to get Common Program Files directory location."},
        // Another instance holds the spool directory: here the test itself.
        StartUpCase{"spoolDirectoryLocked",
                    [](OrvelloProcess& service, DirectoryLock& hold) {
                        // The directory itself is locked from the test's process, so the service
                        // finds its spool directory taken.
                        ASSERT_TRUE(hold.lockDirectoryItself(QDir(service.spoolDirectory()).canonicalPath()));
                    },
                    "Unable to lock spool directory: `%1'. Another instance is using it."},
        StartUpCase{"configurationMissing",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        // The ERROR names the file relative to the work directory, as
                        // `config/config.xml', not as an absolute path.
                        ASSERT_TRUE(QFile::remove(service.workDirectory() + QStringLiteral("/config/config.xml")));
                    },
                    "Unable to open file: `config/config.xml'."},
        StartUpCase{"configurationNotXml",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        // The document stops after `<OrvelloConfig>` (15 characters) and
                        // `<General>` (9), so the reader fails at column 24.
                        ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General>"));
                    },
                    "Premature end of document. Line: 1, column: 24"},
        StartUpCase{"unknownAction",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        // The column is the end of the unknown start tag: 15 + 10 + 13 for the
                        // first three tags, plus 16 for `<Sing name="s"/>`, gives 54.
                        ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General/><ActionsList><Sing name=\"s\"/>"
                                                        "</ActionsList><Workflow><NoNode/></Workflow></OrvelloConfig>"));
                    },
                    "Unkown action: `Sing'. Line: 1, column: 54"},
        // A mistake of the configuration says where it stands.
        StartUpCase{"actionWithoutName",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General/><ActionsList>\n"
                                                        "<SetTag tag=\"(0008,0080)\">x</SetTag>\n</ActionsList>"
                                                        "<Workflow><Perform action=\"s\"/></Workflow></OrvelloConfig>"));
                    },
                    "No `name' attribute found. Line: 2, column: 26"},
        StartUpCase{"emptyWorkflow",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General/><ActionsList><SetTag name=\"s\" "
                                                        "tag=\"(0008,0080)\">x</SetTag></ActionsList>\n"
                                                        "<Workflow>\n</Workflow></OrvelloConfig>"));
                    },
                    "Empty element. Line: 2, column: 10"},
        StartUpCase{"unknownIfField",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        ASSERT_TRUE(service.writeConfig(
                            "<OrvelloConfig><General/><ActionsList><SetTag name=\"s\" tag=\"(0008,0080)\">x</SetTag>"
                            "</ActionsList>\n<Workflow>\n<If field=\"CLIENT_HOSTNAME\" value=\"ward\">"
                            "<Statements><Perform action=\"s\"/></Statements></If>\n</Workflow></OrvelloConfig>"));
                    },
                    "Unknown `field' attribute: `CLIENT_HOSTNAME' in `If' element. Line: 3, column: 41"},
        StartUpCase{"statementForStatements",
                    [](OrvelloProcess& service, DirectoryLock&) {
                        ASSERT_TRUE(service.writeConfig(
                            "<OrvelloConfig><General/><ActionsList><SetTag name=\"s\" tag=\"(0008,0080)\">x</SetTag>"
                            "</ActionsList>\n<Workflow>\n<If field=\"CLIENT_HOST_NAME\" value=\"ward\">\n"
                            "<Statement><Perform action=\"s\"/></Statement></If>\n</Workflow></OrvelloConfig>"));
                    },
                    "Unexpected tag: `Statement'. Line: 4, column: 11"}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

} // namespace
