#pragma once

#include <QtGlobal>

#include <string>
#include <vector>

class ConnectionParameters;
struct T_ASC_Association;
struct T_ASC_Network;
struct T_ASC_Parameters;

// What holds for a whole process that opens associations, set once at its start, before its first connect and
// before it starts other threads (it changes the environment): a write to a connection the peer has closed
// fails instead of ending the process (SIGPIPE is ignored), and the environment sets TCP_NODELAY (to 1, unless
// it sets it already), so that each message leaves without waiting. Calling it again changes nothing.
void prepareProcessForAssociations();

// The association part of every DICOM client: opens one association as requestor with one peer, proposes one
// presentation context per abstract syntax, tells whether the peer accepted an abstract syntax, and ends the
// association by release or abort. An Scu serves exactly one attempt: one connect, then one release (after a
// successful run) or one abort (after a failed connect or any later failure).
class Scu {
public:
    Scu();
    // Aborts an association that is still held: a client that forgot its abort must not leak a connection.
    ~Scu();
    Scu(const Scu&) = delete;
    Scu& operator=(const Scu&) = delete;

    // True when an association is established on which the peer accepted at least one presentation context.
    // The texts are 8-bit; the lists stay alive during the call. The timeout (seconds) bounds the TCP connect
    // and the association negotiation.
    bool connect(const std::string& callingAeTitle, const std::string& calledAeTitle, const std::string& host,
                 int port, const std::vector<std::string>& abstractSyntaxes,
                 const std::vector<std::string>& preferredTransferSyntaxes, quint32 maxPdu, int timeout);
    // The same with the peer's settings: its AE titles, host, port, largest PDU and association timeout.
    bool connect(const ConnectionParameters& peer, const std::vector<std::string>& abstractSyntaxes,
                 const std::vector<std::string>& preferredTransferSyntaxes = {});

    // True when the association has an accepted presentation context for the abstract syntax.
    bool isAccepted(const std::string& abstractSyntax) const;

    // The association, null when none is held.
    T_ASC_Association* association() const { return associationHandle_; }

    // A-RELEASE and freeing of everything held; the toolkit's errors are only warned about. Always true.
    bool release();
    // A-ABORT (when an association is held) and freeing of everything held, also the parameters of a connect
    // that failed before requesting; writes no log line.
    void abort();

private:
    // The steps of connect, in the order of its log. Each writes its lines and, when it fails, its ERROR line;
    // connect then ends the block.
    bool initializeNetwork(int timeout);
    bool createAssociationParameters(quint32 maxPdu);
    bool setAeTitles(const std::string& callingAeTitle, const std::string& calledAeTitle);
    bool setPresentationAddresses(const std::string& host, int port);
    bool setTransportLayerType();
    bool addPresentationContexts(const std::vector<std::string>& abstractSyntaxes,
                                 const std::vector<std::string>& preferredTransferSyntaxes);
    // Requests the association; a rejection or a failed request is dumped to a file beside the log.
    bool requestAssociation(int timeout);

    // Frees everything held, after an A-ABORT when `sendAbort` and an association is held.
    void freeHandles(bool sendAbort);

    T_ASC_Association* associationHandle_ = nullptr;
    // The parameters of the association being requested, until the association holds them.
    T_ASC_Parameters* parametersHandle_ = nullptr;
    T_ASC_Network* networkHandle_ = nullptr;
};

// The base of the DICOM clients (PrintScu, StoreScu, FindScu): the Scu of the client's one association attempt,
// held as its first part, and the two ends of that attempt.
class ScuClient {
public:
    ScuClient(const ScuClient&) = delete;
    ScuClient& operator=(const ScuClient&) = delete;

    // Scu::release and its result: always true.
    bool release() { return scu_.release(); }
    // Scu::abort.
    void abort() { scu_.abort(); }

protected:
    ScuClient() = default;
    ~ScuClient() = default;

    Scu scu_;
};
