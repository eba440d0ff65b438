#include "core/stopsignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace StopSignal {

namespace {

std::atomic<int> received{0};
int pipeEnds[2] = {-1, -1};

void handle(int signal)
{
    const int saved = errno;
    received.store(signal);
    if (pipeEnds[1] >= 0) {
        const char byte = 1;
        // Non-blocking: a full pipe already wakes the loop.
        [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    }
    errno = saved;
}

} // namespace

void install()
{
    if (pipeEnds[0] >= 0)
        return;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = handle;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: the work in progress reaches its next safe point undisturbed.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool requested()
{
    return received.load() != 0;
}

QString name()
{
    switch (received.load()) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case 0: return QString();
    default: return QStringLiteral("signal %1").arg(received.load());
    }
}

int descriptor()
{
    return pipeEnds[0];
}

} // namespace StopSignal
