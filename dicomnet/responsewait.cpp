/*
 * Bounds the whole wait for a DIMSE response, rather than each read, with a custom TCP connection
 * that ResponseWaitLayer creates for plain connections. A ResponseWait made around one wait finds
 * the association's connection, registers itself and starts the clock; its destructor ends the
 * wait. While the wait runs, reads and availability polls get only the milliseconds left, and a
 * spent wait fails with ETIMEDOUT.
 */
#include "dicomnet/responsewait.h"

#include <dcmtk/dcmnet/dul.h>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

ResponseWaitConnection::ResponseWaitConnection(DcmNativeSocketType socket)
    : DcmTCPConnection(socket)
{
}

ResponseWaitConnection::~ResponseWaitConnection()
{
    if (wait_ != nullptr)
        wait_->connectionClosed();
}

void ResponseWaitConnection::startWait(int seconds)
{
    clock_.start();
    // Converts seconds to milliseconds: 30 gives 30000. A negative limit means no wait is running.
    limit_ = qint64(seconds) * 1000;
    expired_ = false;
}

void ResponseWaitConnection::endWait()
{
    limit_ = -1;
}

bool ResponseWaitConnection::waitExpired() const
{
    return limit_ >= 0 && (expired_ || remaining() == 0);
}

qint64 ResponseWaitConnection::remaining() const
{
    if (limit_ < 0)
        return -1;
    const qint64 left = limit_ - clock_.elapsed();
    // Clamped at zero, so a spent wait reads as 0 and not as a negative time.
    return left > 0 ? left : 0;
}

bool ResponseWaitConnection::pollReadable(qint64 milliseconds)
{
    pollfd descriptor{getSocket(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&descriptor, 1, int(milliseconds));
    } while (ready < 0 && errno == EINTR);
    // A poll error other than EINTR also returns true, which leaves the read that follows to
    // report it.
    return ready != 0;
}

ssize_t ResponseWaitConnection::read(void* buffer, size_t length)
{
    const qint64 left = remaining();
    if (left >= 0) {
        // The peer's response is acknowledged at once: a delayed acknowledgement would hold the last segment of
        // a peer that waits for it (Nagle's algorithm) for about 40 ms. Linux clears the flag after use.
        const int on = 1;
        setsockopt(getSocket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
        // With no time left the read fails at once without polling; otherwise it blocks no longer
        // than left.
        if (left == 0 || !pollReadable(left)) {
            expired_ = true;
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return DcmTCPConnection::read(buffer, length);
}

OFBool ResponseWaitConnection::networkDataAvailable(int timeout)
{
    const qint64 left = remaining();
    if (left < 0)
        return DcmTCPConnection::networkDataAvailable(timeout);
    // The caller's timeout in seconds, capped by the time left. With 2 s asked and 3200 ms left it
    // waits 2000 ms; with 5 s asked, or a negative timeout, it waits 3200 ms.
    const qint64 wait = timeout >= 0 && qint64(timeout) * 1000 < left ? qint64(timeout) * 1000 : left;
    if (pollReadable(wait))
        return OFTrue;
    // Only a poll that used up all the remaining time marks the wait expired; a shorter caller
    // timeout just reports that no data is available.
    if (wait == left)
        expired_ = true;
    return OFFalse;
}

DcmTransportConnection* ResponseWaitLayer::createConnection(DcmNativeSocketType socket, OFBool useSecureLayer)
{
    // The service speaks plain TCP only.
    if (useSecureLayer)
        return nullptr;
    return new ResponseWaitConnection(socket);
}

ResponseWait::ResponseWait(T_ASC_Association* association, int seconds)
    : seconds_(seconds)
{
    // The cast gives null when the association runs on another connection type; the wait then
    // bounds nothing and never expires.
    if (association != nullptr)
        connection_ = dynamic_cast<ResponseWaitConnection*>(DUL_getTransportConnection(association->DULassociation));
    if (connection_ != nullptr)
        connection_->setWait(this);
    restart();
}

ResponseWait::~ResponseWait()
{
    if (connection_ != nullptr) {
        // Later reads are unbounded again.
        connection_->endWait();
        connection_->setWait(nullptr);
    }
}

void ResponseWait::restart()
{
    if (connection_ != nullptr)
        connection_->startWait(seconds_);
}

bool ResponseWait::expired() const
{
    return connection_ != nullptr && connection_->waitExpired();
}
