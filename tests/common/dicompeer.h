#pragma once

// DICOM peers for tests: real servers of Debian's dcmtk package (storescp, wlmscpfs, dcmqrscp, dcmprscp) and
// the scripted SCP of the test tree, each run as its own process on a free loopback port.
//
//     DicomPeer peer;
//     ASSERT_TRUE(peer.start("storescp", {"-od", "out", "{port}"}, [&](quint16) {
//         return QDir(peer.directory()).mkpath("out"); })) << peer.output().toStdString();
//     ... connect to 127.0.0.1:peer.port() ...
//
// The peer runs in a temporary directory of its own (its working directory) in a new session, so that it and
// every process it forks are stopped together by its process id, never by name. Its standard output and error
// go to a file of that directory (output()). It is stopped when the object is destroyed.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

#include <sys/types.h>

class DicomPeer {
public:
    DicomPeer();
    virtual ~DicomPeer();
    DicomPeer(const DicomPeer&) = delete;
    DicomPeer& operator=(const DicomPeer&) = delete;

    // Starts the program (a name looked up in PATH, or a path) in directory() with the arguments; every "{port}"
    // in them is replaced by the chosen port. `prepare`, when given, runs before each attempt with that port
    // (to write configuration files that name it) and may refuse by returning false. A peer that ends before it
    // listens is tried again on another port. True once the process listens on the port.
    bool start(const QString& program, const QStringList& arguments,
               const std::function<bool(quint16 port)>& prepare = {});

    // SIGTERM to the peer's process group, SIGKILL after about 5 s; waits for the process. Safe to repeat.
    void stop();

    quint16 port() const { return port_; }
    pid_t pid() const { return pid_; }
    QString directory() const { return directory_.path(); }
    // Everything the peer wrote to its standard output and error so far, with the harness's own notes.
    QString output() const;
    // True while the peer process has not ended.
    bool isRunning();

private:
    bool waitUntilListening();
    void note(const QString& text);

    QTemporaryDir directory_;
    pid_t pid_ = -1;
    quint16 port_ = 0;
};

// The scripted SCP of the test tree (tests/tools/scriptedscp.cpp, whose head documents the script format):
// answers each request as the script says and records every message it receives.
class ScriptedScp : public DicomPeer {
public:
    // Writes the script into directory() and starts the SCP with it.
    bool start(const QString& script);
    // The record of the associations and messages received so far.
    QString record() const;
    // Message IDs of the requests received so far, in order of arrival.
    QList<int> messageIds() const;
};

// dcmqrscp as an archive under the called AE title QRSCP, into which tests store their records.
class QueryArchive : public DicomPeer {
public:
    static constexpr const char* aeTitle = "QRSCP";
    // Writes its configuration into directory() and starts it.
    bool start();
    // Sends the DICOM files to it with storescu; true when every one was stored.
    bool store(const QStringList& files);
};

// wlmscpfs under the called AE title WLAE, serving one worklist file per entry; it writes every identifier it
// receives into the directory REQ.
class WorklistProvider : public DicomPeer {
public:
    static constexpr const char* aeTitle = "WLAE";
    // Makes the worklist file of each entry with dump2dcm from its dump lines (the patient), with a study, a
    // scheduled step for station ORVELLO and a requested procedure added (Accession Number, Study Instance UID
    // and their IDs end in the entry's number, counted from 1), and starts the provider.
    bool start(const QList<QByteArray>& entries);
    // The text dumps of the identifiers received so far.
    QStringList receivedIdentifiers() const;
};

// A loopback port on which nothing listens at the moment of the call.
quint16 freeLoopbackPort();

// A loopback socket in LISTEN state in this process that never accepts a connection, so a peer that connects
// never gets an answer. With `fillBacklog` the accept queue is filled first, so new connections are not even
// completed at TCP level (their SYNs are dropped).
class SilentListener {
public:
    explicit SilentListener(bool fillBacklog = false);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool isListening() const { return listener_ >= 0; }
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};
