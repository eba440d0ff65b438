#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QtGlobal>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofstd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QDateTime fileCreationTime(const QFileInfo& file)
{
    QFileInfo info(file);
    info.refresh();
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.lastModified();
    return created;
}

bool commonProgramFilesDirectory(QString& value)
{
    // The value was read into a buffer of 300 characters: one that does not fit reads as empty.
    constexpr int bufferSize = 300;
    if (!qEnvironmentVariableIsSet("CommonProgramFiles"))
        return false;
    const QByteArray raw = qgetenv("CommonProgramFiles");
    value = raw.size() >= bufferSize ? QString() : QString::fromLatin1(raw);
    return true;
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void setReason(QString* reason, const QString& text)
{
    if (reason != nullptr)
        *reason = text;
}

bool DirectoryLock::lock(const QString& directory, QString* reason)
{
    return lockFile(QDir(directory).filePath(QStringLiteral(".orvello.lock")), reason);
}

bool DirectoryLock::lockFile(const QString& lockPath, QString* reason)
{
    if (descriptor_.valid())
        return true;
    const QByteArray path = QFile::encodeName(lockPath);
    FileDescriptor fd(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        if (reason != nullptr)
            *reason = QStringLiteral("The lock file is not a regular file of the service's user.");
        return false;
    }
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        setReason(reason,
                  error == EWOULDBLOCK ? QStringLiteral("Another instance is using it.") : systemErrorText(error));
        return false;
    }
    descriptor_ = std::move(fd);
    path_ = lockPath;
    return true;
}

bool DirectoryLock::fileIsGone() const
{
    if (!descriptor_.valid() || path_.isEmpty())
        return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(descriptor_.get(), &held) != 0)
        return false;
    if (::lstat(QFile::encodeName(path_).constData(), &named) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

bool DirectoryLock::lockDirectoryItself(const QString& directory, QString* reason)
{
    if (descriptor_.valid())
        return true;
    FileDescriptor fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK) {
        setReason(reason, QStringLiteral("Another instance is using it."));
        return false;
    }
    // A file system that keeps no such locks on directories (NFS refuses them): the lock in the private state
    // stands alone there.
    if (result == 0)
        descriptor_ = std::move(fd);
    return true;
}

namespace {

struct ProcessEntry {
    qint64 pid = 0;
    qint64 parent = 0;
    quint64 startTicks = 0; // clock ticks since boot when the process started
};

// Every process of the system, as /proc lists it. A process that ends meanwhile is left out.
QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ... starttime ...": the name may hold blanks and parentheses, so the fields are
        // counted from the last parenthesis; the parent is field 4, the start time field 22.
        const QByteArray line = stat.read(4096);
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 20)
            continue;
        table.append(ProcessEntry{pid, fields.at(1).toLongLong(), fields.at(19).toULongLong()});
    }
    return table;
}

// Clock ticks since boot, the unit of a process's start time.
quint64 ticksSinceBoot()
{
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!uptime.open(QIODevice::ReadOnly))
        return 0;
    const double seconds = uptime.readLine().split(' ').value(0).toDouble();
    return quint64(seconds * double(::sysconf(_SC_CLK_TCK)));
}

} // namespace

ChildProcessTree::ChildProcessTree()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    startTicks_ = ticksSinceBoot();
    const qint64 self = ::getpid();
    for (const ProcessEntry& entry : processTable()) {
        if (entry.parent == self)
            children_.insert(entry.pid);
    }
}

void ChildProcessTree::end(qint64 pid)
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    const qint64 self = ::getpid();
    // Each round kills what is found; a killed process's children come to this process and are found in the
    // next round. A process cannot fork once killed, so the rounds run out quickly.
    for (int round = 0; round < 1000; ++round) {
        const QList<ProcessEntry> table = processTable();
        QMultiHash<qint64, qint64> childrenOf;
        QList<qint64> adopted;
        for (const ProcessEntry& entry : table) {
            childrenOf.insert(entry.parent, entry.pid);
            if (entry.parent == self && entry.pid != pid && !children_.contains(entry.pid)
                && entry.startTicks >= startTicks_)
                adopted.append(entry.pid);
        }
        if (adopted.isEmpty())
            return;
        QList<qint64> found = adopted;
        for (qsizetype i = 0; i < found.size(); ++i)
            found.append(childrenOf.values(found.at(i)));
        for (const qint64 process : found)
            ::kill(pid_t(process), SIGKILL);
        for (const qint64 process : adopted) {
            while (::waitpid(pid_t(process), nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}
