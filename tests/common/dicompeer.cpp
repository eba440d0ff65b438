/*
 * Runs DICOM tools as peers of the service under test. Each peer is a child process started on a
 * free loopback port, in its own session, with standard output and error appended to peer.out in
 * the peer's directory. start picks a port, lets an optional prepare callback write the files that
 * need that port, forks and execs, then polls until that very child owns a listening socket on the
 * port, retrying on a fresh port up to five times. stop ends the whole process group and reaps the
 * child, and the destructor calls it. SilentListener stands apart: a bare socket that listens but
 * never accepts.
 */
#include "common/dicompeer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Each attempt takes a new port, since a port found free can be taken by another process before
// the peer binds it.
constexpr int startAttempts = 5;
constexpr int listenWaitMs = 20000;   // sanitizer builds of the scripted SCP start slowly
// Poll step shared by the listening wait and stop: 20000 / 20 allows at most 1000 checks for
// listening, and 5000 / 20 at most 250 for ending.
constexpr int pollMs = 20;
constexpr int termWaitMs = 5000;

// Both the harness notes and the child's redirected output append to this file, so they interleave
// in the order they were written.
const char* const outputName = "peer.out";

// Inodes of the sockets in LISTEN state on the port, from /proc/net/tcp and /proc/net/tcp6.
std::set<QString> listeningInodes(quint16 port)
{
    std::set<QString> inodes;
    // Both tables are read because a peer may listen on IPv4 or IPv6; a table that cannot be
    // opened is skipped.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        file.readLine();   // column titles
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // After splitting, field 1 is the local address, 3 the state (0A is LISTEN) and 9 the
            // inode; shorter rows are skipped.
            if (fields.size() < 10 || fields.at(3) != QLatin1String("0A"))
                continue;
            const QString local = fields.at(1);
            bool ok = false;
            // The port follows the last colon in hex, so "0100007F:0068" gives 104; taking the
            // last colon also works for the long IPv6 addresses.
            const uint localPort = local.mid(local.lastIndexOf(QLatin1Char(':')) + 1).toUInt(&ok, 16);
            if (ok && localPort == port)
                inodes.insert(fields.at(9));
        }
    }
    return inodes;
}

// Whether the process holds one of the sockets.
bool ownsSocket(pid_t pid, const std::set<QString>& inodes)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& name : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray path = QFile::encodeName(fds.filePath(name));
        char target[128] = {};
        // readlink does not terminate the text, so the buffer keeps one byte spare and the
        // returned length marks the end; a descriptor closed in the meantime yields -1 and is
        // skipped.
        const ssize_t length = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        const QString link = QString::fromLatin1(target, int(length));   // "socket:[12345]"
        // mid(8) drops "socket:[" and chopped(1) drops the closing bracket, leaving the bare inode
        // to look up.
        if (link.startsWith(QLatin1String("socket:[")) && inodes.count(link.mid(8).chopped(1)) > 0)
            return true;
    }
    return false;
}

} // namespace

// Binds port 0 so the kernel picks a loopback port, reads back its choice and closes the socket
// again. A result of 0 means no port could be had, which start skips as a failed attempt.
quint16 freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

DicomPeer::DicomPeer() = default;

DicomPeer::~DicomPeer()
{
    stop();
}

// Appends one line marked "[harness]" to peer.out, so the harness's own events show among the
// peer's output; if the file cannot be opened, the note is dropped.
void DicomPeer::note(const QString& text)
{
    QFile file(directory_.filePath(QLatin1String(outputName)));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write("[harness] " + text.toUtf8() + "\n");
}

// The whole of peer.out; empty when the file does not exist yet or cannot be opened.
QString DicomPeer::output() const
{
    QFile file(directory_.filePath(QLatin1String(outputName)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool DicomPeer::isRunning()
{
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    // WNOHANG returns at once and WNOWAIT leaves an exited child unreaped, so stop can still
    // signal its group. si_pid stays 0 only while the child runs, and a failing waitid, as after
    // reaping, counts as not running.
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool DicomPeer::start(const QString& program, const QStringList& arguments,
                      const std::function<bool(quint16 port)>& prepare)
{
    // Any earlier peer of this object is ended first, so one object runs at most one peer at a
    // time.
    stop();
    if (!directory_.isValid())
        return false;
    // A bare name is looked up on PATH; a program given with a slash is used as it stands.
    const QString executable =
        program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (executable.isEmpty() || !QFileInfo(executable).isExecutable()) {
        note(QStringLiteral("program not found: %1").arg(program));
        return false;
    }

    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (port == 0)
            continue;
        // prepare runs once per attempt with that attempt's port; if it fails, start ends at once
        // without trying another port.
        if (prepare && !prepare(port)) {
            note(QStringLiteral("preparing the peer for port %1 failed").arg(port));
            return false;
        }

        // Everything the child needs is made before fork: after it only async-signal-safe calls follow.
        std::vector<std::string> strings;
        // The strings own the bytes argv points into, so they must live until execv. Each "{port}"
        // in an argument becomes the chosen port, so "{port}" turns into, say, "40123".
        strings.push_back(QFile::encodeName(executable).toStdString());
        for (QString argument : arguments)
            strings.push_back(QFile::encodeName(argument.replace(QStringLiteral("{port}"), QString::number(port)))
                                  .toStdString());
        std::vector<char*> argv;
        for (std::string& s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const QByteArray workingDirectory = QFile::encodeName(directory_.path());
        const QByteArray outputPath = QFile::encodeName(directory_.filePath(QLatin1String(outputName)));
        // Written before fork, so this note comes before anything the child writes to the same
        // file.
        note(QStringLiteral("starting %1 on port %2").arg(strings.front().c_str()).arg(port));

        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        // In the child, setsid makes it leader of a new group whose id is its pid, which lets stop
        // reach it and everything it spawns through -pid. Exit code 126 marks a failed setup and
        // 127 a failed execv.
        if (pid == 0) {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);   // no peer outlives a crashed test program
            const int output = ::open(outputPath.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            const int input = ::open("/dev/null", O_RDONLY);
            if (output < 0 || input < 0 || ::chdir(workingDirectory.constData()) != 0)
                ::_exit(126);
            ::dup2(input, STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::close_range(3, ~0U, 0);   // no socket or file of the test leaks into the peer
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // A child that never listens is stopped, and the next attempt takes a new port.
        pid_ = pid;
        port_ = port;
        if (waitUntilListening())
            return true;
        stop();
    }
    return false;
}

bool DicomPeer::waitUntilListening()
{
    // A peer that exits is reported at once. A socket on the port counts only when it sits among
    // this child's own descriptors (not its children's), so another process listening on the same
    // port is not taken for the peer.
    for (int waited = 0; waited < listenWaitMs; waited += pollMs) {
        if (!isRunning()) {
            note(QStringLiteral("the peer ended before listening"));
            return false;
        }
        const std::set<QString> inodes = listeningInodes(port_);
        if (!inodes.empty() && ownsSocket(pid_, inodes))
            return true;
        QThread::msleep(pollMs);
    }
    note(QStringLiteral("the peer did not listen in time"));
    return false;
}

void DicomPeer::stop()
{
    // Nothing to do for a peer that was never started or is already stopped.
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    siginfo_t info{};
    // SIGTERM went to the whole group; this loop waits up to termWaitMs for the leader to exit,
    // without reaping it, and also ends early when waitid fails.
    for (int waited = 0; waited < termWaitMs; waited += pollMs) {
        info.si_pid = 0;
        if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            break;
        QThread::msleep(pollMs);
    }
    // The leader is not reaped yet, so the group id still names this peer's group: end whatever is left of it.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the object idle, so later calls to isRunning, stop and the destructor do nothing more.
    pid_ = -1;
}

// Writes the script into the peer's directory, replacing any earlier one, then starts the tool
// with the port, the script file and record.txt, the file that record reads back.
bool ScriptedScp::start(const QString& script)
{
    QFile file(QDir(directory()).filePath(QStringLiteral("script.txt")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script.toUtf8()) < 0)
        return false;
    file.close();
    return DicomPeer::start(QStringLiteral(ORVELLO_TOOL_scriptedscp),
                            {QStringLiteral("{port}"), QStringLiteral("script.txt"), QStringLiteral("record.txt")});
}

bool QueryArchive::start()
{
    // dcmqrscp takes its port from qr.cfg, so the file is rewritten on each attempt with that
    // attempt's port. Its single AETable line gives aeTitle read-write storage in db/<aeTitle>,
    // which is created first.
    const auto prepare = [this](quint16 port) {
        const QDir root(directory());
        const QByteArray config = "NetworkTCPPort  = " + QByteArray::number(port)
                                  + "\nMaxPDUSize      = 16384\nMaxAssociations = 16\n"
                                    "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                    "AETable BEGIN\n" + QByteArray(aeTitle) + ' '
                                  + QFile::encodeName(root.filePath(QStringLiteral("db/") + QLatin1String(aeTitle)))
                                  + " RW (200, 1024mb) ANY\nAETable END\n";
        QFile file(root.filePath(QStringLiteral("qr.cfg")));
        // True only when the storage directory exists and the whole configuration was written.
        return root.mkpath(QStringLiteral("db/") + QLatin1String(aeTitle)) && file.open(QIODevice::WriteOnly)
               && file.write(config) == config.size();
    };
    return DicomPeer::start(QStringLiteral("dcmqrscp"), {QStringLiteral("-v"), QStringLiteral("-c"), QStringLiteral("qr.cfg")},
                            prepare);
}

bool QueryArchive::store(const QStringList& files)
{
    // Sends the files with storescu to aeTitle on the peer's port. The result is true only when
    // storescu exits with 0, which a tool that cannot be started never does.
    return QProcess::execute(QStringLiteral("storescu"), QStringList{QStringLiteral("-aec"), QLatin1String(aeTitle),
                                                                     QStringLiteral("127.0.0.1"), QString::number(port())}
                                                             + files)
           == 0;
}

bool WorklistProvider::start(const QList<QByteArray>& entries)
{
    // entries is captured by reference, which holds because prepare runs only inside the
    // DicomPeer::start call below. REQ is the directory given to -rfp, which receivedIdentifiers
    // reads back.
    const auto prepare = [this, &entries](quint16) {
        const QDir root(directory());
        const QString files = QStringLiteral("WL/") + QLatin1String(aeTitle);
        if (!root.mkpath(files) || !root.mkpath(QStringLiteral("REQ")))
            return false;
        // An empty lockfile is what wlmscpfs expects in each AE title directory it serves.
        QFile lock(root.filePath(files + QStringLiteral("/lockfile")));
        if (!lock.open(QIODevice::WriteOnly))
            return false;
        // Entries are numbered from 1 in the given order, and n fills in ACC<n>, the study UID
        // ending in .<n>, SPS<n> and RP<n>, so the second entry gets ACC2. The caller's text comes
        // first, followed by the fixed attributes.
        for (int n = 1; n <= entries.size(); ++n) {
            const QByteArray id = QByteArray::number(n);
            const QByteArray entry = entries.at(n - 1) + "(0008,0050) SH [ACC" + id
                                     + "]\n(0020,000d) UI [1.2.826.0.1.3680043.2.1125.1." + id
                                     + "]\n(0032,1032) PN [SMITH]\n(0040,0100) SQ\n(fffe,e000) -\n"
                                       "(0008,0060) CS [OT]\n(0040,0001) AE [ORVELLO]\n(0040,0002) DA [20240101]\n"
                                       "(0040,0003) TM [080000]\n(0040,0006) PN [JOHNSON]\n(0040,0007) LO [EXAM]\n"
                                       "(0040,0009) SH [SPS" + id + "]\n(0040,0010) SH [STATION]\n"
                                       "(0040,0011) SH [ROOM]\n(0040,0012) LO\n(0040,0400) LT\n(fffe,e00d) -\n"
                                       "(fffe,e0dd) -\n(0040,1001) SH [RP" + id + "]\n(0040,1003) SH [LOW]\n";
            const QString dump = root.filePath(QStringLiteral("entry%1.dump").arg(n));
            QFile file(dump);
            if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size())
                return false;
            file.close();
            // Each dump becomes entry<n>.wl in the AE title directory; a failing dump2dcm fails
            // prepare and so fails start.
            if (QProcess::execute(QStringLiteral("dump2dcm"),
                                  {QStringLiteral("-g"), QStringLiteral("+te"), dump,
                                   root.filePath(files + QStringLiteral("/entry%1.wl").arg(n))})
                != 0)
                return false;
        }
        return true;
    };
    return DicomPeer::start(QStringLiteral("wlmscpfs"),
                            {QStringLiteral("-v"), QStringLiteral("-dfp"), QStringLiteral("WL"), QStringLiteral("-rfp"),
                             QStringLiteral("REQ"), QStringLiteral("{port}")},
                            prepare);
}

QStringList WorklistProvider::receivedIdentifiers() const
{
    QStringList identifiers;
    // One text per file in REQ, sorted by name; a file that cannot be read gives an empty string
    // in its place.
    for (const QFileInfo& received : QDir(directory() + QStringLiteral("/REQ")).entryInfoList(QDir::Files)) {
        QFile file(received.filePath());
        identifiers.append(file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString());
    }
    return identifiers;
}

// The contents of record.txt as the scripted tool wrote it; empty while the file does not exist.
QString ScriptedScp::record() const
{
    QFile file(QDir(directory()).filePath(QStringLiteral("record.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QList<int> ScriptedScp::messageIds() const
{
    QList<int> ids;
    // Each line starting with "REQUEST " that carries message-id=<digits> adds that number, in
    // file order, so "REQUEST ... message-id=7" gives 7.
    static const QRegularExpression pattern(QStringLiteral("^REQUEST .*message-id=(\\d+)"),
                                            QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = pattern.globalMatch(record());
    while (it.hasNext())
        ids.append(it.next().captured(1).toInt());
    return ids;
}

// Listens on a kernel-chosen loopback port without ever accepting, so connections may complete in
// the kernel but nothing ever answers. If socket, bind, getsockname or listen fails, the
// constructor returns without setting listener_ or port_.
SilentListener::SilentListener(bool fillBacklog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::listen(fd, fillBacklog ? 0 : 8) != 0) {
        ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(address.sin_port);
    if (fillBacklog) {
        // A backlog of 0 holds one completed connection; with it queued, further SYNs are dropped.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If the filler cannot connect, the listener is closed and listener_ reset to -1, while
        // port_ keeps its number; a filler socket that was created is still closed by the
        // destructor.
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
}

// Closes the filler before the listener; a descriptor below 0 was never opened and is skipped.
SilentListener::~SilentListener()
{
    if (filler_ >= 0)
        ::close(filler_);
    if (listener_ >= 0)
        ::close(listener_);
}
