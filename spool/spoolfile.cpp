#include "spool/spoolfile.h"

#include "spool/filecheck.h"

#include "core/filedescriptor.h"
#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace SpoolFile {

namespace {

// The directory that holds a file below the spool directory, opened without following links, and the
// file's name in it.
struct Location {
    FileDescriptor directory;
    QByteArray name;
};

// The spool directory held open from the start.
struct HeldDirectory {
    QString path;
    FileDescriptor fd;
    dev_t device = 0;
    ino_t inode = 0;
};

HeldDirectory& held()
{
    static HeldDirectory directory;
    return directory;
}

FileDescriptor openSpoolDirectory(const QString& spoolDirectory)
{
    const HeldDirectory& directory = held();
    if (directory.fd.valid() && QDir::cleanPath(spoolDirectory) == directory.path)
        return FileDescriptor(::fcntl(directory.fd.get(), F_DUPFD_CLOEXEC, 0));
    return FileDescriptor(::open(QFile::encodeName(spoolDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool locate(const QString& spoolDirectory, const QString& path, Location* location, QString* reason)
{
    const QString relative = relativePath(spoolDirectory, path);
    if (relative.isEmpty()) {
        setReason(reason, QStringLiteral("it does not lie inside the spool directory"));
        errno = EINVAL;
        return false;
    }
    const QStringList components = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);

    // The spool directory itself is the service's own setting and may be reached through links; the one held
    // open since the start is used as it is.
    FileDescriptor directory = openSpoolDirectory(spoolDirectory);
    if (!directory.valid()) {
        const int error = errno;
        setReason(reason, QStringLiteral("the spool directory cannot be opened: %1").arg(systemErrorText(error)));
        errno = error;
        return false;
    }
    for (int i = 0; i + 1 < components.size(); ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        FileDescriptor next(::openat(directory.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR)
                setReason(reason, QStringLiteral("`%1' on its path is not a directory inside the spool directory")
                                      .arg(components.at(i)));
            else
                setReason(reason, systemErrorText(error));
            errno = error;
            return false;
        }
        directory = std::move(next);
    }
    location->directory = std::move(directory);
    location->name = QFile::encodeName(components.last());
    return true;
}

// True when the name in the directory is a regular file (a link is not looked through).
bool regularAt(const Location& location, struct stat* status, QString* reason)
{
    if (::fstatat(location.directory.get(), location.name.constData(), status, AT_SYMLINK_NOFOLLOW) != 0) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    if (!S_ISREG(status->st_mode)) {
        setReason(reason, S_ISLNK(status->st_mode) ? QStringLiteral("it is a symbolic link")
                                                   : QStringLiteral("it is not a regular file"));
        return false;
    }
    return true;
}

// The location of a regular file below the spool directory, reached without links.
bool locateRegular(const QString& spoolDirectory, const QString& path, Location* location, QString* reason,
                   struct stat* status = nullptr)
{
    struct stat ignored {};
    return locate(spoolDirectory, path, location, reason) && regularAt(*location, status ? status : &ignored, reason);
}

// True when a system call returned 0; otherwise the reason is the system's error text.
bool succeeded(int result, QString* reason)
{
    if (result == 0)
        return true;
    setReason(reason, systemErrorText(errno));
    return false;
}

// The regular file opened read-only. A FIFO or device put in its place after the check is never waited on.
// The regular file `name' of the open directory, opened read-only. A FIFO or device put in its place after a
// check is never waited on.
FileDescriptor openRegularIn(int directory, const QByteArray& name, QString* reason)
{
    FileDescriptor file(::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        setReason(reason, error == ELOOP ? QStringLiteral("it is a symbolic link") : systemErrorText(error));
        errno = error;
        return FileDescriptor();
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
        const int error = errno;
        setReason(reason, systemErrorText(error));
        errno = error;
        return FileDescriptor();
    }
    if (!S_ISREG(opened.st_mode)) {
        setReason(reason, QStringLiteral("it is not a regular file"));
        // No regular file: nothing of the kind stands at the name.
        errno = ENOENT;
        return FileDescriptor();
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

// The descriptor as a file open for reading, which owns it from then on.
std::unique_ptr<QFile> fileOf(FileDescriptor fd, QString* reason)
{
    if (!fd.valid())
        return nullptr;
    auto file = std::make_unique<QFile>();
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        setReason(reason, file->errorString());
        return nullptr;
    }
    fd.release();
    return file;
}

} // namespace

bool holdSpoolDirectory(const QString& spoolDirectory, QString* reason)
{
    HeldDirectory& directory = held();
    FileDescriptor fd(::open(QFile::encodeName(spoolDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    directory = HeldDirectory{QDir::cleanPath(spoolDirectory), std::move(fd), status.st_dev, status.st_ino};
    return true;
}

bool heldSpoolDirectoryIsAtItsPath()
{
    const HeldDirectory& directory = held();
    if (!directory.fd.valid())
        return true;
    struct stat status {};
    return ::stat(QFile::encodeName(directory.path).constData(), &status) == 0 && status.st_dev == directory.device
        && status.st_ino == directory.inode;
}

bool holdReplacement(const std::function<bool(const QString& path)>& take)
{
    HeldDirectory& directory = held();
    if (!directory.fd.valid())
        return false;
    // Every level is opened without following a link; only the last must be readable.
    FileDescriptor found(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const QStringList components = directory.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < components.size() && found.valid(); ++i) {
        const int access = i + 1 < components.size() ? O_PATH : O_RDONLY;
        found.reset(::openat(found.get(), QFile::encodeName(components.at(i)).constData(),
                             access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat status {};
    if (!found.valid() || ::fstat(found.get(), &status) != 0
        || (status.st_dev == directory.device && status.st_ino == directory.inode))
        return false;
    if (!take(directory.path))
        return false;
    // What `take' did was for the directory that the path named then: it must name it still.
    struct stat now {};
    if (::lstat(QFile::encodeName(directory.path).constData(), &now) != 0 || now.st_dev != status.st_dev
        || now.st_ino != status.st_ino)
        return false;
    directory.fd = std::move(found);
    directory.device = status.st_dev;
    directory.inode = status.st_ino;
    return true;
}

QString relativePath(const QString& spoolDirectory, const QString& path)
{
    if (spoolDirectory.isEmpty() || path.isEmpty())
        return QString();
    const QString root = QDir::cleanPath(spoolDirectory);
    const QString cleaned = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : root + QLatin1Char('/') + path);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!cleaned.startsWith(prefix) || cleaned.size() == prefix.size())
        return QString();
    return cleaned.mid(prefix.size());
}

bool isRegularFile(const QString& spoolDirectory, const QString& path, QString* reason)
{
    Location location;
    return locateRegular(spoolDirectory, path, &location, reason);
}

std::unique_ptr<QFile> openForReading(const QString& spoolDirectory, const QString& path, QString* reason, int* error)
{
    Location location;
    struct stat status {};
    // A look that found something else than a regular file found no file: an absence, as ENOENT tells.
    const auto failed = [error](int code) {
        if (error != nullptr)
            *error = code == ELOOP ? ENOENT : code;
        return nullptr;
    };
    if (!locate(spoolDirectory, path, &location, reason))
        return failed(errno);
    if (::fstatat(location.directory.get(), location.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        setReason(reason, systemErrorText(code));
        return failed(code);
    }
    if (!S_ISREG(status.st_mode)) {
        setReason(reason, S_ISLNK(status.st_mode) ? QStringLiteral("it is a symbolic link")
                                                  : QStringLiteral("it is not a regular file"));
        return failed(ENOENT);
    }
    FileDescriptor fd = openRegularIn(location.directory.get(), location.name, reason);
    if (!fd.valid())
        return failed(errno);
    if (error != nullptr)
        *error = 0;
    return fileOf(std::move(fd), reason);
}

std::unique_ptr<QFile> openToJudge(const QString& spoolDirectory, const QString& path, FoundFile* found, QString* reason)
{
    int error = 0;
    std::unique_ptr<QFile> file = openForReading(spoolDirectory, path, reason, &error);
    FileIdentity identity;
    if (file != nullptr && !identifyOpen(int(file->handle()), &identity)) {
        error = errno;
        setReason(reason, systemErrorText(error));
        file.reset();
    }
    *found = file != nullptr ? FoundFile::of(identity, int(file->handle())) : FoundFile::missing(error);
    return file;
}

std::unique_ptr<QFile> openForReadingAt(int directory, const QByteArray& name, QString* reason)
{
    return fileOf(openRegularIn(directory, name, reason), reason);
}

bool readAll(const QString& spoolDirectory, const QString& path, qint64 maxBytes, QByteArray* contents,
             QString* reason)
{
    std::unique_ptr<QFile> file = openForReading(spoolDirectory, path, reason);
    return file && readAll(*file, maxBytes, contents, reason);
}

bool readAll(QFile& file, qint64 maxBytes, QByteArray* contents, QString* reason)
{
    if (file.size() > maxBytes) {
        setReason(reason, QStringLiteral("it holds %1 bytes, more than the %2 bytes allowed").arg(file.size()).arg(maxBytes));
        return false;
    }
    // The size is read again through the reads: a file that grows meanwhile is still bounded.
    QByteArray data = file.read(maxBytes + 1);
    if (data.size() > maxBytes) {
        setReason(reason, QStringLiteral("it holds more than the %1 bytes allowed").arg(maxBytes));
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        setReason(reason, file.errorString());
        return false;
    }
    *contents = data;
    return true;
}

bool readPart(const QString& spoolDirectory, const QString& path, qint64 maxBytes, QByteArray* contents,
              qint64* size, QString* reason)
{
    std::unique_ptr<QFile> file = openForReading(spoolDirectory, path, reason);
    return file && readPart(*file, maxBytes, contents, size, reason);
}

bool readPart(QFile& file, qint64 maxBytes, QByteArray* contents, qint64* size, QString* reason)
{
    QByteArray data = file.read(maxBytes);
    if (file.error() != QFileDevice::NoError) {
        setReason(reason, file.errorString());
        return false;
    }
    // A file that grew meanwhile reports at least what was read.
    *size = qMax(file.size(), qint64(data.size()));
    *contents = data;
    return true;
}

bool writeSynced(int fd, const std::function<bool(QIODevice&)>& writer, QString* reason)
{
    {
        QFile device;
        if (!device.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            setReason(reason, device.errorString());
            return false;
        }
        if (!writer(device)) {
            setReason(reason, device.error() != QFileDevice::NoError ? device.errorString()
                                                                     : QStringLiteral("the new contents could not be written"));
            return false;
        }
        // QFile buffers: the last bytes reach the file only here, and a full disk shows only here.
        if (!device.flush() || device.error() != QFileDevice::NoError) {
            setReason(reason, device.errorString());
            return false;
        }
    }
    return succeeded(::fsync(fd), reason);
}

PlaceResult placeAt(const QString& spoolDirectory, const QString& path, const KnownFile* own,
                    const std::function<bool(QIODevice&)>& writer, const TemporaryNote& note,
                    const std::function<bool(const FileIdentity& written)>& beforePlacing, FileIdentity* placed,
                    QString* reason);

bool replace(const QString& spoolDirectory, const QString& path, const std::function<bool(QIODevice&)>& writer,
             QString* reason)
{
    // Whatever regular file stands at the path is replaced (no known file); no temporary name needs noting.
    FileIdentity placed;
    return placeAt(spoolDirectory, path, nullptr, writer, [](const QByteArray&) { return true; },
                   [](const FileIdentity&) { return true; }, &placed, reason)
        == PlaceResult::Placed;
}

bool remove(const QString& spoolDirectory, const QString& path, QString* reason)
{
    Location location;
    return locateRegular(spoolDirectory, path, &location, reason)
        && succeeded(::unlinkat(location.directory.get(), location.name.constData(), 0), reason);
}

namespace {

FileIdentity identityOf(const struct stat& status)
{
    FileIdentity identity;
    identity.device = quint64(status.st_dev);
    identity.inode = quint64(status.st_ino);
    identity.size = qint64(status.st_size);
    identity.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    identity.owner = quint32(status.st_uid);
    return identity;
}

qint64 nanoseconds(const struct statx_timestamp& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The whole identity, birth time included, of the entry `name' of the directory (the directory itself for an
// empty name); `mode' gets its type and permission bits. A link is looked at itself.
bool identityAt(int directory, const char* name, FileIdentity* identity, mode_t* mode = nullptr)
{
    struct statx status {};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(directory, name, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
        return false;
    identity->device = quint64(::makedev(status.stx_dev_major, status.stx_dev_minor));
    identity->inode = quint64(status.stx_ino);
    identity->size = qint64(status.stx_size);
    identity->modifiedNs = nanoseconds(status.stx_mtime);
    identity->changedNs = nanoseconds(status.stx_ctime);
    identity->bornNs = (status.stx_mask & STATX_BTIME) != 0 ? nanoseconds(status.stx_btime) : 0;
    identity->owner = quint32(status.stx_uid);
    if (mode != nullptr)
        *mode = status.stx_mode;
    return true;
}

} // namespace

bool identifyOpen(int fd, FileIdentity* identity)
{
    return fd >= 0 && identityAt(fd, "", identity);
}

bool identifyInHeldDirectory(const QByteArray& name, FileIdentity* identity, QString* reason)
{
    const HeldDirectory& directory = held();
    mode_t mode = 0;
    if (!directory.fd.valid() || name.isEmpty() || name.contains('/')) {
        setReason(reason, QStringLiteral("it does not lie inside the spool directory"));
        return false;
    }
    if (!identityAt(directory.fd.get(), name.constData(), identity, &mode)) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    if (!S_ISREG(mode)) {
        setReason(reason, QStringLiteral("it is not a regular file"));
        return false;
    }
    return true;
}

bool identify(const QString& spoolDirectory, const QString& path, FileIdentity* identity, QString* reason)
{
    mode_t mode = 0;
    // A file directly in the held spool directory (a job file, looked at for every held job at every check): one
    // look from the directory held open, which follows no link either.
    const HeldDirectory& directory = held();
    const QString relative = relativePath(spoolDirectory, path);
    if (directory.fd.valid() && QDir::cleanPath(spoolDirectory) == directory.path && !relative.isEmpty()
        && !relative.contains(QLatin1Char('/')))
        return identifyInHeldDirectory(QFile::encodeName(relative), identity, reason);
    Location location;
    if (!locateRegular(spoolDirectory, path, &location, reason))
        return false;
    if (!identityAt(location.directory.get(), location.name.constData(), identity, &mode) || !S_ISREG(mode)) {
        setReason(reason, QStringLiteral("it is not a regular file"));
        return false;
    }
    return true;
}

bool hardLink(const QString& spoolDirectory, const QString& path, const QString& linkPath, QString* reason)
{
    Location source;
    Location target;
    if (!locateRegular(spoolDirectory, path, &source, reason) || !locate(spoolDirectory, linkPath, &target, reason))
        return false;
    // Without AT_SYMLINK_FOLLOW a link in the source's place would be linked itself, never its target.
    return succeeded(::linkat(source.directory.get(), source.name.constData(), target.directory.get(),
                              target.name.constData(), 0),
                     reason);
}

bool rename(const QString& spoolDirectory, const QString& from, const QString& to, QString* reason)
{
    Location source;
    Location target;
    if (!locateRegular(spoolDirectory, from, &source, reason) || !locate(spoolDirectory, to, &target, reason))
        return false;
    struct stat existing {};
    if (::fstatat(target.directory.get(), target.name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISREG(existing.st_mode)) {
        setReason(reason, QStringLiteral("something other than a regular file stands in its place"));
        return false;
    }
    return succeeded(::renameat(source.directory.get(), source.name.constData(), target.directory.get(),
                                target.name.constData()),
                     reason);
}

namespace {

std::function<void(const QString&)>& checkActPause()
{
    static std::function<void(const QString&)> pause;
    return pause;
}

Refused& refused()
{
    static Refused what = Refused::Nothing;
    return what;
}

// renameat2 within one directory, with what setRefused makes the file system refuse.
int renameIn(int directory, const QByteArray& from, const QByteArray& to, unsigned int flags)
{
    if (((flags & RENAME_EXCHANGE) != 0 && refused() != Refused::Nothing)
        || ((flags & RENAME_NOREPLACE) != 0 && refused() >= Refused::EveryRenameFlag)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(directory, from.constData(), directory, to.constData(), flags);
}

// linkat within one directory, with what setRefused makes the file system refuse.
int linkIn(int directory, const QByteArray& from, const QByteArray& to)
{
    if (refused() == Refused::EveryRenameFlagAndLinks) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(directory, from.constData(), directory, to.constData(), 0);
}

// The file system does not offer a flag of renameat2 (NFS has none, CIFS and FUSE without rename2 no exchange).
bool flagRefused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The spool directory does not let the service put or move a file there: a sticky directory and a file of
// another user, a directory the service may not write, a file system mounted read-only.
bool refusedBySpool(int error)
{
    return error == EPERM || error == EACCES || error == EROFS;
}

// Gives the file `from' the name `to' where nothing stands under it (EEXIST otherwise, and nothing moves): by a
// rename that replaces nothing where the file system offers one, else by a hard link and the removal of the
// old name.
int putWithoutReplacing(int directory, const QByteArray& from, const QByteArray& to)
{
    if (renameIn(directory, from, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (!flagRefused(errno) || linkIn(directory, from, to) != 0)
        return -1;
    ::unlinkat(directory, from.constData(), 0);
    return 0;
}

// Moves the file `from' to `to', a fresh hidden name that the service made up a moment ago and noted: without
// replacing anything where the file system offers that, else by a plain rename (no one else uses that name).
// `mayRenamePlainly' is asked first where it comes to a plain rename.
int moveToFreshName(int directory, const QByteArray& from, const QByteArray& to,
                    const std::function<bool()>& mayRenamePlainly = [] { return true; })
{
    if (renameIn(directory, from, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (!flagRefused(errno) || !mayRenamePlainly())
        return -1;
    return ::renameat(directory, from.constData(), directory, to.constData());
}

// A fresh hidden name beside the file `name' for a file on its way to or from it.
QByteArray temporaryBeside(const QByteArray& name)
{
    return '.' + name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

// The temporary's name relative to the spool directory, for the caller's note.
QByteArray relativeTemporary(const QString& spoolDirectory, const QString& path, const QByteArray& temporary)
{
    const QString relative = relativePath(spoolDirectory, path);
    const int slash = int(relative.lastIndexOf(QLatin1Char('/')));
    return (slash < 0 ? QByteArray() : QFile::encodeName(relative.left(slash + 1))) + temporary;
}

// FileCheck's verdict on what stands at the name in the directory, given what the caller knows of it (null: any
// regular file is the caller's). The file is opened for FileCheck to read (a job file is told by its bytes), only
// once it was seen to be a regular file, and without blocking; `identity' gets what was found.
FileVerdict verdictAt(int directory, const QByteArray& name, const KnownFile* known, FileIdentity* identity = nullptr)
{
    struct stat status {};
    if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return FileCheck::judge(FoundFile::missing(errno), KnownFile());
    if (!S_ISREG(status.st_mode))
        return FileVerdict::Gone;
    FileDescriptor fd(::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const FoundFile found = FoundFile::of(identityOf(status), fd.valid() ? fd.get() : -1);
    if (identity != nullptr)
        *identity = found.identity;
    return known == nullptr ? FileVerdict::Same : FileCheck::judge(found, *known);
}

// Why a file's verdict is Unknown, from the error of the look or read that failed.
QString cannotBeTold(int error)
{
    return QStringLiteral("it cannot be told whether it is the job's file: %1").arg(systemErrorText(error));
}

bool ownedAt(int directory, const QByteArray& name, const KnownFile* known, FileIdentity* identity = nullptr)
{
    return verdictAt(directory, name, known, identity) == FileVerdict::Same;
}

// True when the name holds the file judged the caller's a moment ago (`judged'), which the service's own rename
// has just moved there: the same file, its change time moved by that rename and nothing else.
bool judgedFileAt(int directory, const QByteArray& name, const FileIdentity& judged)
{
    const KnownFile known = KnownFile::of(FileCheck::movedByService(judged));
    return ownedAt(directory, name, &known);
}

// The identity of the new file `written' once the service's own rename put it at the name: its change time moved
// with that rename. Where the name no longer shows it, the identity written, its change time unknown.
FileIdentity placedIdentity(int directory, const QByteArray& name, const FileIdentity& written)
{
    FileIdentity now;
    if (identityAt(directory, name.constData(), &now)
        && FileCheck::judge(now, FileCheck::movedByService(written)) == FileVerdict::Same)
        return now;
    return FileCheck::movedByService(written);
}

// The act of placeOwn where the file system offers no exchange of two names: the file at the name moves to a
// fresh hidden name (noted first), what moved is looked at, and the new file (the written `temporary') takes
// the name only while nothing stands under it. A file put under the name in the meantime stays there, and a
// file that was not the caller's goes back. Where the file system offers neither a rename that replaces
// nothing nor hard links, nothing is moved: the spool directory keeps its file (Refused).
PlaceResult placeWithoutExchange(const QString& spoolDirectory, const QString& path, const Location& location,
                                 const QByteArray& temporary, const FileIdentity& judged, const TemporaryNote& note,
                                 const FileIdentity& written, FileIdentity* placed, QString* reason)
{
    const int directory = location.directory.get();
    const QByteArray& name = location.name;
    const auto discard = [&](PlaceResult result, const QString& text) {
        ::unlinkat(directory, temporary.constData(), 0);
        if (!text.isEmpty())
            setReason(reason, text);
        return result;
    };
    const QByteArray aside = temporaryBeside(name);
    if (!note(relativeTemporary(spoolDirectory, path, aside)))
        return discard(PlaceResult::Failed, QStringLiteral("its temporary name cannot be noted"));
    // A plain rename aside leaves the name free for a moment; it is made only where the new file can then take
    // the name without replacing anything: the file system makes hard links (tried on the new file itself).
    QString noLinks;
    const auto linksWork = [&] {
        if (linkIn(directory, temporary, aside) != 0) {
            noLinks = QStringLiteral("the file system has neither rename flags nor hard links: %1").arg(systemErrorText(errno));
            return false;
        }
        ::unlinkat(directory, aside.constData(), 0);
        return true;
    };
    if (moveToFreshName(directory, name, aside, linksWork) != 0) {
        const int error = errno;
        if (!noLinks.isEmpty())
            return discard(PlaceResult::Refused, noLinks);
        if (error == ENOENT)
            return discard(PlaceResult::NotOwn, QStringLiteral("it is missing"));
        return discard(refusedBySpool(error) ? PlaceResult::Refused : PlaceResult::Failed, systemErrorText(error));
    }
    const QString keptAside = QStringLiteral("what stood there is kept as `%1'").arg(QFile::decodeName(aside));
    if (!judgedFileAt(directory, aside, judged)) {
        // Another file came under the name between the look and the move: it goes back.
        return discard(PlaceResult::NotOwn,
                       putWithoutReplacing(directory, aside, name) == 0 ? QString() : keptAside);
    }
    betweenCheckAndAct(path);
    if (putWithoutReplacing(directory, temporary, name) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            // Another file took the name while it was free: it stays, and the caller's old file goes.
            ::unlinkat(directory, aside.constData(), 0);
            return discard(PlaceResult::NotOwn, QString());
        }
        const QString why = systemErrorText(error);
        return discard(PlaceResult::Failed,
                       putWithoutReplacing(directory, aside, name) == 0 ? why : why + QStringLiteral("; ") + keptAside);
    }
    ::unlinkat(directory, aside.constData(), 0);
    *placed = placedIdentity(directory, name, written);
    return PlaceResult::Placed;
}

} // namespace

namespace {

// Writes the new file of placeOwn under the temporary name beside the file (noted first, and again with its
// inode once it is made), synced, with the old file's permission bits; `written' gets its identity. Nothing is
// left under the name when it fails.
PlaceResult writeNewFile(const QString& spoolDirectory, const QString& path, const Location& location,
                         const QByteArray& temporary, mode_t mode, const std::function<bool(QIODevice&)>& writer,
                         const TemporaryNote& note, FileIdentity* written, QString* reason)
{
    const int directory = location.directory.get();
    // Noted as a new file's name before the file exists: a kill right after its creation leaves an empty file
    // that is told for the service's own.
    if (!note(relativeTemporary(spoolDirectory, path, temporary) + '\0' + "new")) {
        setReason(reason, QStringLiteral("its temporary name cannot be noted"));
        return PlaceResult::Failed;
    }
    FileDescriptor fd(::openat(directory, temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        const int error = errno;
        setReason(reason, systemErrorText(error));
        return refusedBySpool(error) ? PlaceResult::Refused : PlaceResult::Failed;
    }
    auto discard = [&](const QString& text) {
        ::unlinkat(directory, temporary.constData(), 0);
        setReason(reason, text);
        return PlaceResult::Failed;
    };
    // The new file's inode and birth time, noted before a byte is written: a kill from here on leaves a file that
    // is told for the service's own by them, whether or not the caller recorded it yet.
    FileIdentity made;
    if (!identifyOpen(fd.get(), &made)
        || !note(relativeTemporary(spoolDirectory, path, temporary) + '\0' + "made " + QByteArray::number(made.inode) + ' '
                 + QByteArray::number(made.bornNs)))
        return discard(QStringLiteral("its temporary name cannot be noted"));
    QString why;
    if (!writeSynced(fd.get(), writer, &why))
        return discard(why);
    if (::fchmod(fd.get(), mode & 07777) != 0 || !identifyOpen(fd.get(), written) || fd.close() != 0)
        return discard(systemErrorText(errno));
    return PlaceResult::Placed;
}

} // namespace

// placeOwn of what the caller knows at the name (null: whatever regular file stands there).
PlaceResult placeAt(const QString& spoolDirectory, const QString& path, const KnownFile* own,
                    const std::function<bool(QIODevice&)>& writer, const TemporaryNote& note,
                    const std::function<bool(const FileIdentity& written)>& beforePlacing, FileIdentity* placed,
                    QString* reason)
{
    Location location;
    struct stat status {};
    if (!locate(spoolDirectory, path, &location, reason))
        return PlaceResult::Failed;
    const int directory = location.directory.get();
    if (!regularAt(location, &status, reason))
        return PlaceResult::NotOwn;
    FileIdentity judged;
    const FileVerdict verdict = verdictAt(directory, location.name, own, &judged);
    if (verdict == FileVerdict::Unknown) {
        setReason(reason, cannotBeTold(errno));
        return PlaceResult::Failed;
    }
    if (verdict != FileVerdict::Same) {
        setReason(reason, QStringLiteral("it is not the file the job read"));
        return PlaceResult::NotOwn;
    }
    const QByteArray temporary = temporaryBeside(location.name);
    FileIdentity written;
    const PlaceResult made = writeNewFile(spoolDirectory, path, location, temporary, status.st_mode, writer, note, &written, reason);
    if (made != PlaceResult::Placed)
        return made;
    if (!beforePlacing(written)) {
        ::unlinkat(directory, temporary.constData(), 0);
        setReason(reason, QStringLiteral("the new file cannot be noted"));
        return PlaceResult::Failed;
    }
    betweenCheckAndAct(path);
    if (renameIn(directory, temporary, location.name, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (flagRefused(error))
            return placeWithoutExchange(spoolDirectory, path, location, temporary, judged, note, written, placed, reason);
        ::unlinkat(directory, temporary.constData(), 0);
        if (error == ENOENT) {
            setReason(reason, QStringLiteral("it is missing"));
            return PlaceResult::NotOwn;
        }
        setReason(reason, systemErrorText(error));
        return refusedBySpool(error) ? PlaceResult::Refused : PlaceResult::Failed;
    }
    if (judgedFileAt(directory, temporary, judged)) {
        ::unlinkat(directory, temporary.constData(), 0);
        *placed = placedIdentity(directory, location.name, written);
        return PlaceResult::Placed;
    }
    // Another file came under the name between the look and the exchange: it goes back, and the new file out.
    renameIn(directory, temporary, location.name, RENAME_EXCHANGE);
    if (judgedFileAt(directory, temporary, written))
        ::unlinkat(directory, temporary.constData(), 0);
    else
        setReason(reason, QStringLiteral("what stood there is kept as `%1'").arg(QFile::decodeName(temporary)));
    return PlaceResult::NotOwn;
}

PlaceResult placeOwn(const QString& spoolDirectory, const QString& path, const KnownFile& own,
                     const std::function<bool(QIODevice&)>& writer, const TemporaryNote& note,
                     const std::function<bool(const FileIdentity& written)>& beforePlacing, FileIdentity* placed,
                     QString* reason)
{
    return placeAt(spoolDirectory, path, &own, writer, note, beforePlacing, placed, reason);
}

RemoveResult removeOwn(const QString& spoolDirectory, const QString& path, const KnownFile& own,
                       const TemporaryNote& note, QString* reason)
{
    Location location;
    struct stat status {};
    if (!locate(spoolDirectory, path, &location, reason))
        return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    const int directory = location.directory.get();
    if (::fstatat(directory, location.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return RemoveResult::Gone;
    if (!regularAt(location, &status, reason))
        return RemoveResult::Failed;
    FileIdentity judged;
    const FileVerdict verdict = verdictAt(directory, location.name, &own, &judged);
    if (verdict == FileVerdict::Unknown) {
        setReason(reason, cannotBeTold(errno));
        return RemoveResult::Failed;
    }
    if (verdict != FileVerdict::Same)
        return RemoveResult::NotOwn;

    const QByteArray temporary = temporaryBeside(location.name);
    if (!note(relativeTemporary(spoolDirectory, path, temporary))) {
        setReason(reason, QStringLiteral("its temporary name cannot be noted"));
        return RemoveResult::Failed;
    }
    betweenCheckAndAct(path);
    if (moveToFreshName(directory, location.name, temporary) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return RemoveResult::Gone;
        setReason(reason, systemErrorText(error));
        return RemoveResult::Failed;
    }
    if (judgedFileAt(directory, temporary, judged))
        return ::unlinkat(directory, temporary.constData(), 0) == 0 || errno == ENOENT ? RemoveResult::Removed
                                                                                       : RemoveResult::Failed;
    // Another file came under the name between the look and the move: it goes back.
    if (putWithoutReplacing(directory, temporary, location.name) != 0)
        setReason(reason, QStringLiteral("it is kept as `%1'").arg(QFile::decodeName(temporary)));
    return RemoveResult::NotOwn;
}

Recovered recoverTemporary(const QString& spoolDirectory, const QByteArray& relativeTemporary,
                           const QByteArray& relativeName, const KnownFile& atTemporary, const KnownFile& atName,
                           QString* kept, QString* reason)
{
    Location temporary;
    Location name;
    if (!locate(spoolDirectory, QFile::decodeName(relativeTemporary), &temporary, reason)
        || !locate(spoolDirectory, QFile::decodeName(relativeName), &name, reason))
        return errno == ENOENT ? Recovered::Nothing : Recovered::Failed;
    const int directory = temporary.directory.get();
    struct stat status {};
    if (::fstatat(directory, temporary.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return Recovered::Nothing;
    const FileVerdict left = verdictAt(directory, temporary.name, &atTemporary);
    if (left == FileVerdict::Same)
        return succeeded(::unlinkat(directory, temporary.name.constData(), 0), reason) ? Recovered::RemovedOwn
                                                                                       : Recovered::Failed;
    // What cannot be told now (no descriptor left, an I/O error) stays where it is for a later look.
    if (left == FileVerdict::Unknown) {
        setReason(reason, cannotBeTold(errno));
        return Recovered::Untold;
    }
    // Another file, moved out of its name by an act that the kill cut short: back to its name where that holds
    // nothing, or the caller's own file (which goes then: exchanged out, looked at, removed).
    if (::faccessat(name.directory.get(), name.name.constData(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
        && putWithoutReplacing(directory, temporary.name, name.name) == 0)
        return Recovered::PutBack;
    FileIdentity judged;
    if (ownedAt(name.directory.get(), name.name, &atName, &judged)
        && renameIn(directory, temporary.name, name.name, RENAME_EXCHANGE) == 0) {
        if (judgedFileAt(directory, temporary.name, judged)) {
            ::unlinkat(directory, temporary.name.constData(), 0);
            return Recovered::PutBack;
        }
        renameIn(directory, temporary.name, name.name, RENAME_EXCHANGE);
    }
    // Kept where a person sees it: the name without its leading dot, marked as kept.
    QByteArray visible = temporary.name.mid(1);
    visible.chop(int(sizeof(".tmp")) - 1);
    visible += ".kept";
    if (putWithoutReplacing(directory, temporary.name, visible) != 0) {
        setReason(reason, systemErrorText(errno));
        return Recovered::Failed;
    }
    const int slash = int(relativeTemporary.lastIndexOf('/'));
    setReason(kept, QDir::cleanPath(spoolDirectory + QLatin1Char('/')
                                    + QFile::decodeName(relativeTemporary.left(slash + 1) + visible)));
    return Recovered::KeptVisible;
}

namespace {

QString keyOf(int directory)
{
    FileIdentity identity;
    if (directory < 0 || !identityAt(directory, "", &identity))
        return QString();
    return QStringLiteral("%1-%2").arg(identity.inode).arg(identity.bornNs);
}

} // namespace

QString heldDirectoryKey()
{
    const HeldDirectory& directory = held();
    return directory.fd.valid() ? keyOf(directory.fd.get()) : QString();
}

QString directoryKey(const QString& path)
{
    if (path.isEmpty())
        return QString();
    const FileDescriptor directory(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return keyOf(directory.get());
}

void setBetweenCheckAndAct(const std::function<void(const QString& path)>& pause)
{
    checkActPause() = pause;
}

void betweenCheckAndAct(const QString& path)
{
    if (checkActPause())
        checkActPause()(path);
}

void setRefused(Refused what)
{
    refused() = what;
}

} // namespace SpoolFile
