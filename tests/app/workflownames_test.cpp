// A workflow that names what is not there (an element that is no node, an action that is not configured) stops
// the service at start, before any job is touched: left to run, such a workflow would end every job unsent.

#include "common/orvelloprocess.h"
#include "common/testsupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The service's own actions; the workflow's lines follow from line 8 of the file on.
const QByteArray configBegin = "<OrvelloConfig>\n"
                               "<General><CheckingInterval>1</CheckingInterval><Verbosity>10</Verbosity></General>\n"
                               "<ActionsList>\n"
                               "<SetTag name=\"Archive\" tag=\"(0008,0080)\">x</SetTag>\n"
                               "<SetTag name=\"Mark\" tag=\"(0008,1010)\">y</SetTag>\n"
                               "</ActionsList>\n";

QByteArray config(const char* workflow)
{
    return configBegin + "<Workflow>\n" + workflow + "</Workflow>\n</OrvelloConfig>\n";
}

// A service started on the configuration with the job "waiting" already in the spool directory.
class WorkflowNamesTest : public ::testing::Test {
protected:
    bool startWithJob(const char* workflow)
    {
        jobFile = writeJob(spool(), QStringLiteral("waiting"), QDateTime::currentDateTime());
        return !jobFile.isEmpty() && service.writeConfig(config(workflow)) && service.start();
    }
    QString spool() const { return QDir(service.spoolDirectory()).canonicalPath(); }
    QString log() const { return service.logLines().join(QLatin1Char('\n')); }

    OrvelloProcess service;
    QString jobFile;
};

struct TypoCase {
    const char* name;
    const char* workflow;   // the lines inside `Workflow`, from line 8 of the file on
    const char* error;      // the ERROR and where it stands, as standard error shows it
};

void PrintTo(const TypoCase& c, std::ostream* os) { *os << c.name; }

class WorkflowTypoTest : public WorkflowNamesTest, public ::testing::WithParamInterface<TypoCase> {};

TEST_P(WorkflowTypoTest, StopsTheStartAndLeavesTheJobAlone)
{
    const TypoCase& c = GetParam();
    ASSERT_TRUE(startWithJob(c.workflow));
    ASSERT_EQ(service.waitForExit(), 1) << log().toStdString();

    const QStringList told = QString::fromLocal8Bit(service.output()).split(QLatin1Char('\n')).filter(
        QStringLiteral("did not start"));
    ASSERT_EQ(told.size(), 1) << service.output().toStdString();
    EXPECT_TRUE(told.first().startsWith(QStringLiteral("Orvello did not start. ERROR: %1 See the log file: `")
                                            .arg(QString::fromUtf8(c.error))))
        << told.first().toStdString();
    const QStringList lines = service.logLines();
    EXPECT_EQ(lines.last(), QStringLiteral("[FATAL ERROR] :   Parsing configuration file failed. ")) << log().toStdString();
    EXPECT_EQ(service.countLines(QStringLiteral("Processing job defined in file")), 0);
    EXPECT_TRUE(QFile::exists(jobFile));
    EXPECT_TRUE(QFile::exists(spool() + QStringLiteral("/waiting-1.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Typos, WorkflowTypoTest,
    ::testing::Values(
        TypoCase{"misspelledNode",
                 "<Perform action=\"Mark\"/>\n"
                 "<Perfom action=\"Archive\"/>\n",
                 "Unknown workflow node: `Perfom' in `Workflow' element. Line: 9, column: 26"},
        // Inside a branch that the job would not take: the typo stops the start all the same.
        TypoCase{"lowerCaseNodeInElse",
                 "<If field=\"CLIENT_HOST_NAME\" value=\"client\">\n"
                 "<Statements><Perform action=\"Archive\"/></Statements>\n"
                 "<Else><perform action=\"Archive\"/></Else>\n"
                 "</If>\n",
                 "Unknown workflow node: `perform' in `Else' element. Line: 10, column: 33"},
        TypoCase{"performOfNoActionInCase",
                 "<Switch field=\"CLIENT_HOST_NAME\">\n"
                 "<Case value=\"ward\"><Perform action=\"Archive\"/></Case>\n"
                 "<Case value=\"client\"><Perform action=\"Mark\"/><Perform action=\"archive\"/></Case>\n"
                 "</Switch>\n",
                 "Unknown action identifier: `archive' in `action' attribute of `Perform' element. Line: 10, column: 72"},
        TypoCase{"suspendOfNoActionInDefault",
                 "<Perform action=\"Mark\"/>\n"
                 "<Switch field=\"PRINTED_FILE_NAME\">\n"
                 "<Case value=\"other.pdf\"><Perform action=\"Archive\"/></Case>\n"
                 "<Default><Suspend resumeAction=\"none\"/></Default>\n"
                 "</Switch>\n"
                 "<Perform action=\"Archive\"/>\n",
                 "Unknown action identifier: `none' in `resumeAction' attribute of `Suspend' element. Line: 11, column: "
                 "39"}),
    [](const ::testing::TestParamInfo<TypoCase>& info) { return std::string(info.param.name); });

// Mistakes that leave the configuration loadable: the service starts and runs as the rules say, and tells at start,
// once, what it does not do as written.
struct WarningCase {
    const char* name;
    const char* actions;    // the lines inside `ActionsList`, from line 4 of the file on
    const char* workflow;   // the lines inside `Workflow`, which begin on the line after the actions
    const char* warning;    // the one WARNING of the start, without its level
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationWarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ConfigurationWarningTest, IsToldOnceAtStart)
{
    const WarningCase& c = GetParam();
    OrvelloProcess service;
    ASSERT_TRUE(service.writeConfig(QByteArray("<OrvelloConfig>\n"
                                               "<General><CheckingInterval>1</CheckingInterval></General>\n"
                                               "<ActionsList>\n")
                                    + c.actions + "</ActionsList>\n<Workflow>" + c.workflow
                                    + "</Workflow>\n</OrvelloConfig>\n"));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Parsing configuration file finished.")))
        << service.logLines().join(QLatin1Char('\n')).toStdString();
    const QStringList warnings = service.logLines().filter(QStringLiteral("[WARNING    ] : "));
    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warnings.first().endsWith(QLatin1Char(' ') + QString::fromUtf8(c.warning)))
        << warnings.first().toStdString();
    service.stop();
}

// An archive that needs no peer to be read.
#define STORE_ARCHIVE                                                                                                 \
    "<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>PACS</PeerAeTitle><Host>127.0.0.1</Host>"          \
    "<Port>104</Port></ConnectionParameters></Store>\n"

INSTANTIATE_TEST_SUITE_P(
    Mistakes, ConfigurationWarningTest,
    ::testing::Values(
        // A `SetTag' pasted after the `Store' and left with its name takes the `Store's place in the workflow.
        WarningCase{"twoActionsNamedArchive",
                    STORE_ARCHIVE "<SetTag name=\"Archive\" tag=\"(0008,0080)\">x</SetTag>\n",
                    "<Perform action=\"Archive\"/>",
                    "Action name: `Archive' is given twice: to `Store' element (Line: 4, column: 22) and to `SetTag' "
                    "element (Line: 5, column: 41). The later action replaces the earlier one. "},
        // The misspelt optional attribute leaves the default `Hold' in force.
        WarningCase{"misspeltOnError", STORE_ARCHIVE, "\n<Perform action=\"Archive\" onErorr=\"Ignore\"/>\n",
                    "Unknown attribute: `onErorr' in `Perform' element. Ignoring. Line: 7, column: 44"},
        WarningCase{"attributeInOtherCase", STORE_ARCHIVE,
                    "<If field=\"CLIENT_HOST_NAME\" value=\"ward\"><Statements>"
                    "<Perform action=\"Archive\" onerror=\"Ignore\"/></Statements></If>",
                    "Unknown attribute: `onerror' in `Perform' element. Ignoring. Line: 6, column: 108"},
        WarningCase{"textInTheList", STORE_ARCHIVE, "\n<Perform action=\"Archive\"/> please\n",
                    "Text: `please' in `Workflow' element is no workflow node. Ignoring. Line: 8, column: 1"},
        WarningCase{"textInACase", STORE_ARCHIVE,
                    "<Switch field=\"CLIENT_HOST_NAME\"><Case value=\"ward\"><Perform action=\"Archive\"/>Archive please</Case>"
                    "<Default><Perform action=\"Archive\"/></Default></Switch>",
                    "Text: `Archive please' in `Case' element is no workflow node. Ignoring. Line: 6, "
                    "column: 104"}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// Names that are all right, in every place a node may stand: the service starts and runs the job as before.
TEST_F(WorkflowNamesTest, RightNamesInEveryListStartAndRunTheJob)
{
    ASSERT_TRUE(startWithJob("<If field=\"CLIENT_HOST_NAME\" value=\"ward\">\n"
                             "<Statements><Suspend resumeAction=\"Archive\"/></Statements>\n"
                             "<Else><Perform action=\"Mark\"/></Else>\n"
                             "</If>\n"
                             "<Switch field=\"PRINTED_FILE_NAME\">\n"
                             "<Case value=\"other.pdf\"><Suspend resumeAction=\"Mark\"/></Case>\n"
                             "<Default><Perform action=\"Archive\"/></Default>\n"
                             "</Switch>\n"));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished."))) << log().toStdString();
    EXPECT_EQ(service.countLines(QStringLiteral("Performing action: `Mark'.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Performing action: `Archive'.")), 1);
    EXPECT_EQ(service.countLines(QStringLiteral("Executing workflow list finished.")), 3);
    EXPECT_EQ(service.countLines(QStringLiteral("Removed: `%1'.").arg(jobFile)), 1) << log().toStdString();
    EXPECT_FALSE(QFile::exists(jobFile));
    service.stop();
}

} // namespace
