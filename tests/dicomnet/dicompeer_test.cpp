/*
 * Checks the peer runner on two paths. A storescp that starts gets a port, and once stopped it
 * leaves no process of its group behind. One that ends before listening makes start fail, with a
 * line saying so in its output.
 */
#include "common/dicompeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(DicomPeerTest, StopEndsThePeerAndItsProcessGroup)
{
    DicomPeer peer;
    ASSERT_TRUE(peer.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."),
                                                        QStringLiteral("{port}")}))
        << peer.output().toStdString();
    const pid_t pid = peer.pid();
    EXPECT_GT(peer.port(), 0);
    EXPECT_TRUE(peer.isRunning());

    peer.stop();
    EXPECT_FALSE(peer.isRunning());
    errno = 0;
    // Signal 0 sent to the negated pid probes the whole process group; a failure with ESRCH means
    // no process of the group is left.
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(DicomPeerTest, PeerThatEndsBeforeListeningIsNotStarted)
{
    DicomPeer peer;
    // storescp ends at once when its output directory is missing.
    EXPECT_FALSE(peer.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("missing"),
                                                         QStringLiteral("{port}")}));
    EXPECT_FALSE(peer.isRunning());
    EXPECT_TRUE(peer.output().contains(QStringLiteral("the peer ended before listening")));
}

} // namespace
