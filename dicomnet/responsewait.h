#pragma once

// The association's TCP connection as the service makes it: plain TCP, plus a bound on the whole wait for one
// response. The toolkit waits for each read on its own, and every byte that arrives starts its wait afresh, so
// a peer that sends a response a byte at a time would hold the service for as long as it likes. While a wait is
// running, every read of the connection waits at most for what is left of it, and past it fails as a read
// that timed out.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <QElapsedTimer>

class ResponseWait;

// One association's connection.
class ResponseWaitConnection : public DcmTCPConnection {
public:
    explicit ResponseWaitConnection(DcmNativeSocketType socket);
    // The toolkit deletes the connection when the peer aborts, possibly in the middle of a wait: the wait then
    // learns that its connection is gone.
    ~ResponseWaitConnection() override;

    // The wait that runs on this connection, or nullptr.
    void setWait(ResponseWait* wait) { wait_ = wait; }

    // Starts a wait of `seconds` (more than 0); replaces a running one.
    void startWait(int seconds);
    // Ends the running wait; reads then wait as the toolkit says.
    void endWait();
    // True once the running wait has reached its end.
    bool waitExpired() const;

    ssize_t read(void* buffer, size_t length) override;
    OFBool networkDataAvailable(int timeout) override;

private:
    // Milliseconds left of the running wait; 0 when it is over, -1 when no wait runs.
    qint64 remaining() const;
    // Waits up to `milliseconds` for something to read; false when nothing came.
    bool pollReadable(qint64 milliseconds);

    QElapsedTimer clock_;
    ResponseWait* wait_ = nullptr;
    qint64 limit_ = -1;
    bool expired_ = false;
};

// The factory the association's network uses for its connections.
class ResponseWaitLayer : public DcmTransportLayer {
public:
    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override;
};

// The wait for one response on an association, from construction until destruction (or until restarted for
// the next response). Harmless on an association whose connection the service did not make.
class ResponseWait {
public:
    ResponseWait(T_ASC_Association* association, int seconds);
    ~ResponseWait();
    ResponseWait(const ResponseWait&) = delete;
    ResponseWait& operator=(const ResponseWait&) = delete;

    // A new wait of the same length, for the next response.
    void restart();
    bool expired() const;

private:
    friend class ResponseWaitConnection;
    // Called by the connection as it is deleted.
    void connectionClosed() { connection_ = nullptr; }

    ResponseWaitConnection* connection_ = nullptr;
    int seconds_;
};
