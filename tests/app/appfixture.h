#pragma once

#include "common/testsupport.h"
#include "core/orvello.h"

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
                   const QString& workflow = QStringLiteral("<Workflow><NoNode/></Workflow>"));

    QString spool() const { return spool_; }
    QString configPath() const { return tmp.path() + QStringLiteral("/config.xml"); }

    LogCapture log;
    QTemporaryDir tmp;
    std::unique_ptr<Orvello> app;

private:
    QString spool_;
};
