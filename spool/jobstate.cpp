#include "spool/jobstate.h"

#include "spool/job.h"
#include "core/filedescriptor.h"
#include "core/log.h"
#include "core/platform.h"
#include "spool/privatestate.h"
#include "spool/spoolfile.h"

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

// Opens the job's directory; when `create' is not set, a missing one gives an empty descriptor and no reason.
FileDescriptor openJob(const Job& job, bool create, QString* reason)
{
    const QString directory = jobDirectory(job);
    if (directory.isEmpty()) {
        setReason(reason, QStringLiteral("the job has no identity"));
        return FileDescriptor();
    }
    return PrivateState::openDirectory(directory, create, reason);
}

// The name of what the state keeps of one of the job's files: the file's path below the spool directory,
// hashed to a name of fixed length, and a suffix for what it is.
QByteArray stateName(const Job& job, const QString& path, const char* suffix)
{
    const QString relative = SpoolFile::relativePath(job.spoolDirectory(), path);
    return QCryptographicHash::hash(relative.toUtf8(), QCryptographicHash::Sha1).toHex() + suffix;
}

// A page's original, as the driver wrote it.
QByteArray originalName(const Job& job, const QString& pagePath)
{
    return stateName(job, pagePath, ".original");
}

// The job's own file at a path: the file it parsed, or its own last rewrite of it.
QByteArray pinName(const Job& job, const QString& path)
{
    return stateName(job, path, ".pin");
}

// A fresh name beside `name' for a file on its way to it; the clean-up at start removes such names.
QByteArray temporaryName(const QByteArray& name)
{
    return name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

// The paths of every file the job names: its pages, then its contents file.
QStringList namedFiles(const Job& job)
{
    QStringList paths;
    for (const QFileInfo& page : job.imageFiles())
        paths.append(page.filePath());
    if (!job.contentsFile().filePath().isEmpty())
        paths.append(job.contentsFile().filePath());
    return paths;
}

// How the log names one of the job's files.
QString fileLine(const Job& job, const QString& path, const QString& text)
{
    const QString kind = path == job.contentsFile().filePath() ? QStringLiteral("Contents file") : QStringLiteral("Image file");
    return QStringLiteral("%1: `%2' %3").arg(kind, QDir::toNativeSeparators(path), text);
}

const QString notTheJobsFile = QStringLiteral("it is not the file the job read");

// The job's file at the path is not the one it recorded: nothing of it may be used, the job is held.
void holdForForeignFile(Job& job, const QString& path, QString* reason)
{
    logError(fileLine(job, path, QStringLiteral("is not the file the job read. Holding job.")));
    job.setHeld(true);
    setReason(reason, notTheJobsFile);
}

// Makes `name' in the directory a hard link to the open file, in one step: a link under a temporary name
// first, then renamed over whatever `name' was. False (and nothing changed) where the file cannot be linked
// there, on another file system above all.
bool linkOpenFile(int fd, int directory, const QByteArray& name)
{
    const QByteArray opened = "/proc/self/fd/" + QByteArray::number(fd);
    const QByteArray temporary = temporaryName(name);
    if (::linkat(AT_FDCWD, opened.constData(), directory, temporary.constData(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (::renameat(directory, temporary.constData(), directory, name.constData()) != 0) {
        ::unlinkat(directory, temporary.constData(), 0);
        return false;
    }
    return true;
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
    const QByteArray temporary = temporaryName(name);
    FileDescriptor fd(::openat(directory, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    bool written = write(fd.get());
    int error = errno;
    if (written && ::fsync(fd.get()) != 0) {
        written = false;
        error = errno;
    }
    if (fd.close() != 0 && written) {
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
    FileDescriptor fd(::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return false;
    QFile file;
    struct stat status {};
    bool ok = ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= limit
        && file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!ok)
        return false;
    fd.release();
    *contents = file.read(limit + 1);
    return contents->size() <= limit && file.error() == QFileDevice::NoError;
}

// Every entry name of an open directory (the descriptor stays open).
QList<QByteArray> entriesOf(int directory)
{
    QList<QByteArray> names;
    FileDescriptor fd(::dup(directory));
    if (!fd.valid())
        return names;
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr)
        return names;
    // The listing owns the copy from here: closedir() closes it.
    fd.release();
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
    FileDescriptor root(PrivateState::openDirectory(QString(), true, reason));
    if (!root.valid())
        return QString();
    return PrivateState::rootPath() + QLatin1Char('/') + key + QStringLiteral(".lock");
}

void removeLeftovers(const QString& spoolDirectory)
{
    const QString spool = spoolKey(spoolDirectory);
    if (spool.isEmpty())
        return;
    FileDescriptor jobs(PrivateState::openDirectory(spool + QStringLiteral("/jobs"), false, nullptr));
    if (jobs.valid()) {
        const QSet<QString> present = presentJobKeys(spoolDirectory);
        for (const QByteArray& name : entriesOf(jobs.get())) {
            if (!present.contains(QString::fromLatin1(name))) {
                PrivateState::removeDirectory(jobs.get(), name);
                continue;
            }
            // A job still present keeps its originals and UIDs; new contents of an interrupted rewrite go.
            FileDescriptor job(::openat(jobs.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!job.valid() || !PrivateState::isPrivateDirectory(job.get()))
                continue;
            for (const QByteArray& file : entriesOf(job.get())) {
                if (file.endsWith(".tmp") && regularAt(job.get(), file))
                    ::unlinkat(job.get(), file.constData(), 0);
            }
        }
    }

    // New page contents written beside a page (private state on another file system) by a rewrite that was
    // killed: ".<page file name>.<random>.tmp", the service's own regular files only.
    static const QRegularExpression rewriteTemporary(QStringLiteral("^\\..+\\.[0-9a-z]{1,13}\\.tmp$"));
    FileDescriptor directory(::open(QFile::encodeName(spoolDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        return;
    for (const QByteArray& name : entriesOf(directory.get())) {
        struct stat status {};
        if (rewriteTemporary.match(QFile::decodeName(name)).hasMatch() && regularAt(directory.get(), name, &status)
            && status.st_uid == ::geteuid())
            ::unlinkat(directory.get(), name.constData(), 0);
    }
}

bool pinFiles(Job& job)
{
    FileDescriptor state(openJob(job, true, nullptr));
    if (!state.valid())
        return true;
    for (const QString& path : namedFiles(job)) {
        const QByteArray pin = pinName(job, path);
        struct stat pinned {};
        if (regularAt(state.get(), pin, &pinned)) {
            // Pinned by an earlier run of this job: that file is the job's, whatever its name shows now.
            FileIdentity identity;
            const FileDescriptor opened(::openat(state.get(), pin.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (SpoolFile::identifyOpen(opened.get(), &identity))
                job.setFileIdentity(path, identity);
            continue;
        }
        QString reason;
        const std::unique_ptr<QFile> file = SpoolFile::openForReading(job.spoolDirectory(), path, &reason);
        FileIdentity identity;
        if (file == nullptr || !SpoolFile::identifyOpen(int(file->handle()), &identity)
            || identity != job.fileIdentity(path)) {
            logError(fileLine(job, path, QStringLiteral("is not the file the job read. Keeping job's files.")),
                     file == nullptr ? reason : QString());
            return false;
        }
        // Where no link can be made (another file system), the job reads by name, checked at every open.
        linkOpenFile(int(file->handle()), state.get(), pin);
    }
    return true;
}

std::unique_ptr<QFile> openFile(Job& job, const QString& path, QString* reason)
{
    const FileIdentity expected = job.fileIdentity(path);
    if (!expected.isValid())
        return SpoolFile::openForReading(job.spoolDirectory(), path, reason);
    FileDescriptor state(openJob(job, false, nullptr));
    const QByteArray pin = pinName(job, path);
    std::unique_ptr<QFile> file = state.valid() && regularAt(state.get(), pin)
        ? SpoolFile::openForReadingAt(state.get(), pin, reason)
        : SpoolFile::openForReading(job.spoolDirectory(), path, reason);
    if (file == nullptr)
        return nullptr;
    FileIdentity opened;
    if (!SpoolFile::identifyOpen(int(file->handle()), &opened) || opened != expected) {
        holdForForeignFile(job, path, reason);
        return nullptr;
    }
    return file;
}

bool rewriteFile(Job& job, const QString& path, const std::function<bool(QIODevice&)>& writer, QString* reason)
{
    const FileIdentity expected = job.fileIdentity(path);
    FileDescriptor state(openJob(job, false, nullptr));
    const QByteArray pin = pinName(job, path);
    struct stat pinned {};
    if (!state.valid() || !regularAt(state.get(), pin, &pinned)) {
        // No pin (a job outside the service's run, or the private state on another file system): the file
        // is rewritten through its name, while that is still the job's file.
        FileIdentity present;
        if (!SpoolFile::identify(job.spoolDirectory(), path, &present, reason))
            return false;
        if (expected.isValid() && present != expected) {
            holdForForeignFile(job, path, reason);
            return false;
        }
        if (!SpoolFile::replace(job.spoolDirectory(), path, writer, reason, state.get()))
            return false;
        if (SpoolFile::identify(job.spoolDirectory(), path, &present))
            job.setFileIdentity(path, present);
        return true;
    }
    FileIdentity pinIdentity;
    {
        const FileDescriptor opened(::openat(state.get(), pin.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!SpoolFile::identifyOpen(opened.get(), &pinIdentity) || pinIdentity != expected) {
            holdForForeignFile(job, path, reason);
            return false;
        }
    }

    // The new contents are written in the job's state, synced, and given a second name there: one name
    // takes the file's place in the spool directory, the other becomes the pin.
    const QByteArray temporary = temporaryName(pin);
    FileDescriptor fd(::openat(state.get(), temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    const QByteArray placed = temporaryName(pin);
    auto discard = [&](const QString& text) {
        ::unlinkat(state.get(), temporary.constData(), 0);
        ::unlinkat(state.get(), placed.constData(), 0);
        setReason(reason, text);
        return false;
    };
    ::fchmod(fd.get(), pinned.st_mode & 07777);
    QString why;
    if (!SpoolFile::writeSynced(fd.get(), writer, &why))
        return discard(why);
    FileIdentity written;
    if (!SpoolFile::identifyOpen(fd.get(), &written) || ::linkat(state.get(), temporary.constData(), state.get(), placed.constData(), 0) != 0)
        return discard(systemErrorText(errno));

    bool replaced = false;
    if (!SpoolFile::renameOver(state.get(), placed, job.spoolDirectory(), path, expected, &replaced, &why)) {
        if (!replaced)
            return discard(why);
        // Another file stands under the name now: it stays, the job goes on with its own.
        ::unlinkat(state.get(), placed.constData(), 0);
        logWarning(fileLine(job, path, QStringLiteral("has been replaced in the spool directory. The job goes on with "
                                                      "its own file.")));
    }
    if (::renameat(state.get(), temporary.constData(), state.get(), pin.constData()) != 0)
        return discard(systemErrorText(errno));
    job.setFileIdentity(path, written);
    return true;
}

bool keepOriginal(const Job& job, const QString& pagePath, QString* reason)
{
    FileDescriptor state(openJob(job, true, reason));
    if (!state.valid())
        return false;
    const QByteArray name = originalName(job, pagePath);
    // Kept by an earlier rewrite of this run: the bytes there are the driver's, those in the page's place are not.
    if (regularAt(state.get(), name))
        return true;

    // The job's own page: its pin, or the page at its name while that is the file the job read.
    std::unique_ptr<QFile> page;
    const QByteArray pin = pinName(job, pagePath);
    if (regularAt(state.get(), pin))
        page = SpoolFile::openForReadingAt(state.get(), pin, reason);
    else
        page = SpoolFile::openForReading(job.spoolDirectory(), pagePath, reason);
    if (!page)
        return false;
    FileIdentity identity;
    const FileIdentity expected = job.fileIdentity(pagePath);
    if (expected.isValid() && (!SpoolFile::identifyOpen(int(page->handle()), &identity) || identity != expected)) {
        setReason(reason, notTheJobsFile);
        return false;
    }
    // A hard link holds the old bytes at no cost once the rewrite puts a new file in the page's place.
    const QByteArray opened = "/proc/self/fd/" + QByteArray::number(page->handle());
    if (::linkat(AT_FDCWD, opened.constData(), state.get(), name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Another file system (or no right to link an open file): a copy.
    return writeFileAt(
        state.get(), name,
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
    FileDescriptor state(openJob(job, false, nullptr));
    if (!state.valid())
        return true;
    for (const QFileInfo& page : job.imageFiles()) {
        const QString path = page.filePath();
        const QByteArray name = originalName(job, path);
        if (!regularAt(state.get(), name))
            continue;
        QString reason;
        bool restored = false;
        const FileDescriptor original(::openat(state.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (original.valid() && ::fstat(original.get(), &status) == 0) {
            restored = rewriteFile(
                job, path,
                [&original](QIODevice& device) {
                    QFile source;
                    if (!source.open(original.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
                        return false;
                    while (!source.atEnd()) {
                        const QByteArray chunk = source.read(1 << 20);
                        if (source.error() != QFileDevice::NoError || device.write(chunk) != chunk.size())
                            return false;
                    }
                    return true;
                },
                &reason);
        } else {
            reason = systemErrorText(errno);
        }
        if (!restored) {
            logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                         .arg(QDir::toNativeSeparators(path)),
                     reason);
            return false;
        }
        ::unlinkat(state.get(), name.constData(), 0);
    }
    return true;
}

void remove(const Job& job)
{
    const QString directory = jobDirectory(job);
    if (directory.isEmpty())
        return;
    const int slash = int(directory.lastIndexOf(QLatin1Char('/')));
    FileDescriptor jobs(PrivateState::openDirectory(directory.left(slash), false, nullptr));
    if (jobs.valid())
        PrivateState::removeDirectory(jobs.get(), QFile::encodeName(directory.mid(slash + 1)));
}

bool readInstanceUids(const Job& job, int page, InstanceUids* uids)
{
    if (ActiveJob::job() != &job)
        return false;
    FileDescriptor state(openJob(job, false, nullptr));
    QByteArray contents;
    if (!state.valid() || !readSmallFile(state.get(), uidsName(page), 1024, &contents))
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
    FileDescriptor state(openJob(job, true, reason));
    if (!state.valid())
        return false;
    const QByteArray contents = uids.study.toLatin1() + '\n' + uids.series.toLatin1() + '\n' + uids.sopInstance.toLatin1() + '\n';
    return writeFileAt(state.get(), uidsName(page), [&contents](int fd) { return writeAll(fd, contents); }, reason);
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
