// The spool directory's lock in the private state, removed while the service runs (the whole private state, or
// the lock file alone): the service says so once and locks the spool directory there again.

#include "common/orvelloprocess.h"
#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

namespace {

class SpoolLockGoneTest : public ::testing::TestWithParam<bool> {};

TEST_P(SpoolLockGoneTest, IsToldOnceAndTakenAgain)
{
    const bool wholePrivateState = GetParam();
    OrvelloProcess service;
    ASSERT_TRUE(service.startIdle()) << service.output().toStdString();
    const QString state = service.stateHome() + QStringLiteral("/orvello");
    const QStringList locks = QDir(state).entryList({QStringLiteral("*.lock")}, QDir::Files);
    ASSERT_EQ(locks.size(), 1);
    const QString lockFile = state + QLatin1Char('/') + locks.first();

    if (wholePrivateState)
        ASSERT_TRUE(QDir(state).removeRecursively());
    else
        ASSERT_TRUE(QFile::remove(lockFile));
    const QString warning = QStringLiteral("[WARNING    ] : Lock file: `%1' is gone from the private state. Locking "
                                           "spool directory: `%2' again.")
                                .arg(lockFile, QDir(service.spoolDirectory()).canonicalPath());
    ASSERT_TRUE(service.waitForLine(warning, 1, 10000)) << service.logLines().join(QLatin1Char('\n')).toStdString();

    // The lock stands again: nobody else takes it.
    DirectoryLock other;
    QString reason;
    EXPECT_FALSE(other.lockFile(lockFile, &reason));
    EXPECT_EQ(reason, QStringLiteral("Another instance is using it."));
    // Later checks find it in place: the WARNING stays the only one.
    QThread::msleep(2500);
    EXPECT_EQ(service.countLines(QStringLiteral("is gone from the private state")), 1);
    EXPECT_EQ(service.logLines().filter(QStringLiteral("[ERROR")), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoolLockGoneTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "wholePrivateState" : "lockFileAlone");
                         });

} // namespace
