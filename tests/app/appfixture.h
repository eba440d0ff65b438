#pragma once

#include "app/orvello.h"
#include "common/orvelloprocess.h"
#include "common/testsupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <memory>

// A log, a spool directory under a `CommonProgramFiles` of its own, and a way to build the application.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the application object; false when its constructor threw.
    bool construct();
    // Writes config/config.xml in the test directory from its three sections and reads it; the action
    // "Pass" (a passing test action) is in the map before, so that an empty `ActionsList` validates.
    bool configure(const QString& general, const QString& actionsList = QStringLiteral("<ActionsList/>"),
                   const QString& workflow = QStringLiteral("<Workflow><Perform action=\"Pass\"/></Workflow>"));

    QString spool() const { return spool_; }
    QString configPath() const { return tmp.path() + QStringLiteral("/config.xml"); }

    LogCapture log;
    QTemporaryDir tmp;
    std::unique_ptr<Orvello> app;

private:
    QString spool_;
};

// The service run as a process of its own, checking the spool directory every second, with the suspension
// time at one minute. The program is the service itself unless a test names another built on its library.
class ServiceProcessTest : public ::testing::Test {
protected:
    explicit ServiceProcessTest(const QString& program = QStringLiteral(ORVELLO_BINARY)) : service(program) {}

    // Starts the service with the given sections and waits until it has read its configuration.
    bool start(const QByteArray& workflow = "<Workflow><Perform action=\"Pass\"/></Workflow>",
               const QByteArray& actionsList = "<ActionsList/>");

    QString spool() const { return QDir(service.spoolDirectory()).canonicalPath(); }
    bool exists(const QString& name) const { return QFile::exists(spool() + QLatin1Char('/') + name); }

    OrvelloProcess service;
};
