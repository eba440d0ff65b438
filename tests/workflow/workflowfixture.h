#pragma once

#include "common/testsupport.h"
#include "common/testworkflow.h"
#include "workflow/workflowlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Test actions that write their names into a trace, jobs read from job files, and workflows read from XML.
//   A, B, C, D, Then, Else: succeed.   Fail: fails.   Flaky: fails on its first run only.
//   SetFound: records a query that found one match.
class WorkflowTest : public ::testing::Test {
protected:
    WorkflowTest()
    {
        for (const char* name : {"A", "B", "C", "D", "Then", "Else"})
            add(QString::fromLatin1(name), [](Job&) { return true; });
        add(QStringLiteral("Fail"), [](Job&) { return false; });
        add(QStringLiteral("Flaky"), [this](Job&) { return ++flakyRuns > 1; });
        add(QStringLiteral("SetFound"), [](Job& job) {
            job.setQueryResult(true, false);
            return true;
        });
    }

    // A job with that client host name and the printed file name "<name>.pdf".
    Job job(const QByteArray& clientHost = "client", const QString& name = QStringLiteral("Report"))
    {
        Job parsed;
        EXPECT_TRUE(parsed.parse(QFileInfo(writeJob(tmp.path(), name, QDate::currentDate(), QTime::currentTime(), 1, clientHost))));
        return parsed;
    }

    // A workflow list read from the children of a `Workflow` element.
    std::unique_ptr<WorkflowList> workflow(const QString& children)
    {
        auto list = std::make_unique<WorkflowList>();
        EXPECT_TRUE(list->parse(xmlDocument(QStringLiteral("<Workflow>%1</Workflow>").arg(children)).documentElement()))
            << children.toStdString();
        return list;
    }

    // Runs the job again as the application resumes it.
    void resume(WorkflowList& list, Job& job)
    {
        job.setSuspended(false);
        job.setResumed(true);
        list.execute(job, actions);
    }

    LogCapture log;
    QTemporaryDir tmp;
    ActionMap actions;
    QStringList trace;
    int flakyRuns = 0;

private:
    void add(const QString& name, const TestAction::Run& run)
    {
        actions[name] = std::make_unique<TestAction>([this, name, run](Job& job) {
            trace.append(name);
            return run(job);
        });
    }
};

// A case of a branching node's parse: its element, the result, and lines that follow each other in its log.
struct BranchParseCase {
    const char* name;
    const char* xml;
    bool result;
    const char* lines;
};

inline void PrintTo(const BranchParseCase& c, std::ostream* os) { *os << c.name; }

// Parses the case's element with the node, then checks the lines and the end line of the `element` block.
inline void expectBranchParse(ConfigFileReader& node, const BranchParseCase& c, const char* element)
{
    LogCapture log;
    log.mark();
    EXPECT_EQ(node.parse(xmlDocument(QString::fromUtf8(c.xml)).documentElement()), c.result);
    const QStringList lines = log.newLines();
    EXPECT_GE(indexOfRun(lines, splitLines(c.lines)), 0) << lines.join(QLatin1Char('\n')).toStdString();
    const QString end = c.result ? QStringLiteral("[SUCCESS    ] : Parsing `%1' element finished. ")
                                 : QStringLiteral("[ERROR      ] : Parsing `%1' element failed. ");
    EXPECT_EQ(lines.last(), end.arg(QLatin1String(element)));
}
