#include "core/jobstate.h"

#include "core/job.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/privatestate.h"
#include "core/spoolfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace JobState {

namespace {

Job* activeJob = nullptr;

// A descriptor closed when it goes out of scope.
struct Fd {
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// "<device>-<inode>" of the spool directory; empty when it cannot be read.
QString spoolKey(const QString& spoolDirectory)
{
    struct stat status {};
    if (spoolDirectory.isEmpty() || ::stat(QFile::encodeName(spoolDirectory).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1-%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino));
}

QString jobKey(const FileIdentity& identity)
{
    return QStringLiteral("%1-%2-%3").arg(identity.device).arg(identity.inode).arg(identity.modifiedNs);
}

// The job's directory below the private state directory; empty when the job has no identity.
QString jobDirectory(const Job& job)
{
    const QString spool = spoolKey(job.spoolDirectory());
    if (spool.isEmpty() || !job.jobFileIdentity().isValid())
        return QString();
    return spool + QStringLiteral("/jobs/") + jobKey(job.jobFileIdentity());
}

// Opens the job's directory; when `create' is not set, a missing one gives -1 and no reason.
int openJob(const Job& job, bool create, QString* reason)
{
    const QString directory = jobDirectory(job);
    if (directory.isEmpty()) {
        setReason(reason, QStringLiteral("the job has no identity"));
        return -1;
    }
    return PrivateState::openDirectory(directory, create, reason);
}

// The name of a page's original: the page's path below the spool directory, hashed to a name of fixed length.
QByteArray originalName(const Job& job, const QString& pagePath)
{
    const QString relative = SpoolFile::relativePath(job.spoolDirectory(), pagePath);
    return QCryptographicHash::hash(relative.toUtf8(), QCryptographicHash::Sha1).toHex() + ".original";
}

QByteArray uidsName(int page)
{
    return "page-" + QByteArray::number(page) + ".uids";
}

// True when the name in the directory is a regular file (a link is not looked through).
bool regularAt(int directory, const QByteArray& name, struct stat* status = nullptr)
{
    struct stat ignored {};
    struct stat* target = status != nullptr ? status : &ignored;
    return ::fstatat(directory, name.constData(), target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target->st_mode);
}

// Writes the bytes as the file `name' in the directory: a new file under a temporary name, synced, then
// renamed into place.
bool writeFileAt(int directory, const QByteArray& name, const std::function<bool(int fd)>& write, QString* reason)
{
    const QByteArray temporary = name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
    const int fd = ::openat(directory, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    bool written = write(fd);
    int error = errno;
    if (written && ::fsync(fd) != 0) {
        written = false;
        error = errno;
    }
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(directory, temporary.constData(), directory, name.constData()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(directory, temporary.constData(), 0);
        setReason(reason, systemErrorText(error));
    }
    return written;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

// Reads a small regular file of the directory; false when it is missing, no regular file or too large.
bool readSmallFile(int directory, const QByteArray& name, qint64 limit, QByteArray* contents)
{
    const int fd = ::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    QFile file;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= limit
        && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!ok) {
        ::close(fd);
        return false;
    }
    *contents = file.read(limit + 1);
    return contents->size() <= limit && file.error() == QFileDevice::NoError;
}

// Every entry name of an open directory (the descriptor stays open).
QList<QByteArray> entriesOf(int directory)
{
    QList<QByteArray> names;
    const int fd = ::dup(directory);
    if (fd < 0)
        return names;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(listing);
    return names;
}

// The keys of the job files in the spool directory, as a scan finds them (`*.dxi', letter case ignored).
QSet<QString> presentJobKeys(const QString& spoolDirectory)
{
    QSet<QString> keys;
    const QStringList names = QDir(spoolDirectory).entryList({QStringLiteral("*.dxi")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        FileIdentity identity;
        if (SpoolFile::identify(spoolDirectory, spoolDirectory + QLatin1Char('/') + name, &identity))
            keys.insert(jobKey(identity));
    }
    return keys;
}

} // namespace

QString spoolLockPath(const QString& spoolDirectory, QString* reason)
{
    const QString key = spoolKey(spoolDirectory);
    if (key.isEmpty()) {
        setReason(reason, systemErrorText(errno));
        return QString();
    }
    Fd root(PrivateState::openDirectory(QString(), true, reason));
    if (root.fd < 0)
        return QString();
    return PrivateState::rootPath() + QLatin1Char('/') + key + QStringLiteral(".lock");
}

void removeLeftovers(const QString& spoolDirectory)
{
    const QString spool = spoolKey(spoolDirectory);
    if (spool.isEmpty())
        return;
    Fd jobs(PrivateState::openDirectory(spool + QStringLiteral("/jobs"), false, nullptr));
    if (jobs.fd >= 0) {
        const QSet<QString> present = presentJobKeys(spoolDirectory);
        for (const QByteArray& name : entriesOf(jobs.fd)) {
            if (!present.contains(QString::fromLatin1(name))) {
                PrivateState::removeDirectory(jobs.fd, name);
                continue;
            }
            // A job still present keeps its originals and UIDs; new contents of an interrupted rewrite go.
            Fd job(::openat(jobs.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (job.fd < 0 || !PrivateState::isPrivateDirectory(job.fd))
                continue;
            for (const QByteArray& file : entriesOf(job.fd)) {
                if (file.endsWith(".tmp") && regularAt(job.fd, file))
                    ::unlinkat(job.fd, file.constData(), 0);
            }
        }
    }

    // New page contents written beside a page (private state on another file system) by a rewrite that was
    // killed: ".<page file name>.<random>.tmp", the service's own regular files only.
    static const QRegularExpression rewriteTemporary(QStringLiteral("^\\..+\\.[0-9a-z]{1,13}\\.tmp$"));
    Fd directory(::open(QFile::encodeName(spoolDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0)
        return;
    for (const QByteArray& name : entriesOf(directory.fd)) {
        struct stat status {};
        if (rewriteTemporary.match(QFile::decodeName(name)).hasMatch() && regularAt(directory.fd, name, &status)
            && status.st_uid == ::geteuid())
            ::unlinkat(directory.fd, name.constData(), 0);
    }
}

int openJobDirectory(const Job& job, QString* reason)
{
    return openJob(job, true, reason);
}

bool keepOriginal(const Job& job, const QString& pagePath, QString* reason)
{
    Fd state(openJob(job, true, reason));
    if (state.fd < 0)
        return false;
    const QByteArray name = originalName(job, pagePath);
    // Kept by an earlier rewrite of this run: the bytes there are the driver's, those in the page's place are not.
    if (regularAt(state.fd, name))
        return true;

    std::unique_ptr<QFile> page = SpoolFile::openForReading(job.spoolDirectory(), pagePath, reason);
    if (!page)
        return false;
    // A hard link holds the old bytes at no cost once the rewrite puts a new file in the page's place.
    const QByteArray opened = "/proc/self/fd/" + QByteArray::number(page->handle());
    if (::linkat(AT_FDCWD, opened.constData(), state.fd, name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Another file system (or no right to link an open file): a copy.
    return writeFileAt(
        state.fd, name,
        [&page](int fd) {
            while (!page->atEnd()) {
                const QByteArray chunk = page->read(1 << 20);
                if (page->error() != QFileDevice::NoError || !writeAll(fd, chunk))
                    return false;
            }
            return true;
        },
        reason);
}

bool restoreOriginals(Job& job)
{
    Fd state(openJob(job, false, nullptr));
    if (state.fd < 0)
        return true;
    for (const QFileInfo& page : job.imageFiles()) {
        const QString path = page.filePath();
        const QByteArray name = originalName(job, path);
        if (!regularAt(state.fd, name))
            continue;
        QString reason;
        bool restored = false;
        const Fd original(::openat(state.fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (original.fd >= 0 && ::fstat(original.fd, &status) == 0) {
            restored = SpoolFile::replace(
                job.spoolDirectory(), path,
                [&original](QIODevice& device) {
                    QFile source;
                    if (!source.open(original.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
                        return false;
                    while (!source.atEnd()) {
                        const QByteArray chunk = source.read(1 << 20);
                        if (source.error() != QFileDevice::NoError || device.write(chunk) != chunk.size())
                            return false;
                    }
                    return true;
                },
                &reason, state.fd);
        } else {
            reason = systemErrorText(errno);
        }
        if (!restored) {
            logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                         .arg(QDir::toNativeSeparators(path)),
                     reason);
            return false;
        }
        ::unlinkat(state.fd, name.constData(), 0);
        job.refreshImageIdentity(path);
    }
    return true;
}

void remove(const Job& job)
{
    const QString directory = jobDirectory(job);
    if (directory.isEmpty())
        return;
    const int slash = int(directory.lastIndexOf(QLatin1Char('/')));
    Fd jobs(PrivateState::openDirectory(directory.left(slash), false, nullptr));
    if (jobs.fd >= 0)
        PrivateState::removeDirectory(jobs.fd, QFile::encodeName(directory.mid(slash + 1)));
}

bool readInstanceUids(const Job& job, int page, InstanceUids* uids)
{
    if (ActiveJob::job() != &job)
        return false;
    Fd state(openJob(job, false, nullptr));
    QByteArray contents;
    if (state.fd < 0 || !readSmallFile(state.fd, uidsName(page), 1024, &contents))
        return false;
    const QList<QByteArray> lines = contents.split('\n');
    static const QRegularExpression uid(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (lines.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (lines.at(i).size() > 64 || !uid.match(QString::fromLatin1(lines.at(i))).hasMatch())
            return false;
    }
    uids->study = QString::fromLatin1(lines.at(0));
    uids->series = QString::fromLatin1(lines.at(1));
    uids->sopInstance = QString::fromLatin1(lines.at(2));
    return true;
}

bool keepInstanceUids(const Job& job, int page, const InstanceUids& uids, QString* reason)
{
    if (ActiveJob::job() != &job)
        return true;
    Fd state(openJob(job, true, reason));
    if (state.fd < 0)
        return false;
    const QByteArray contents = uids.study.toLatin1() + '\n' + uids.series.toLatin1() + '\n' + uids.sopInstance.toLatin1() + '\n';
    return writeFileAt(state.fd, uidsName(page), [&contents](int fd) { return writeAll(fd, contents); }, reason);
}

ActiveJob::ActiveJob(Job& job)
    : previous_(activeJob)
{
    activeJob = &job;
}

ActiveJob::~ActiveJob()
{
    activeJob = previous_;
}

Job* ActiveJob::job()
{
    return activeJob;
}

} // namespace JobState
