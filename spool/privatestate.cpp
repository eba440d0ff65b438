#include "spool/privatestate.h"

#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateState {

namespace {

std::function<void(const QByteArray&)>& betweenRemovals()
{
    static std::function<void(const QByteArray&)> pause;
    return pause;
}

// Opens the directory `name' in `parent' (creating it first when asked), never through a link, and checks it.
FileDescriptor openLevel(int parent, const QByteArray& name, bool create, QString* reason)
{
    if (create && ::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST) {
        setReason(reason, systemErrorText(errno));
        return FileDescriptor();
    }
    FileDescriptor fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        setReason(reason, error == ENOENT ? QStringLiteral("missing")
                          : error == ELOOP || error == ENOTDIR
                              ? QStringLiteral("`%1' is not a directory").arg(QFile::decodeName(name))
                              : systemErrorText(error));
        errno = error;
        return FileDescriptor();
    }
    if (!isPrivateDirectory(fd.get(), reason)) {
        errno = EPERM;
        return FileDescriptor();
    }
    return fd;
}

} // namespace

QString rootPath()
{
    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only as an absolute path; a relative one is ignored, as other programs ignore it.
    if (!stateHome.isEmpty() && QDir::isAbsolutePath(QFile::decodeName(stateHome)))
        return QDir::cleanPath(QFile::decodeName(stateHome)) + QStringLiteral("/orvello");
    return QDir::homePath() + QStringLiteral("/.local/state/orvello");
}

bool isPrivateDirectory(int descriptor, QString* reason)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        setReason(reason, QStringLiteral("it is not a directory"));
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        setReason(reason, QStringLiteral("it belongs to another user"));
        return false;
    }
    if ((status.st_mode & 077) != 0) {
        setReason(reason, QStringLiteral("group or others may use it"));
        return false;
    }
    return true;
}

FileDescriptor openDirectory(const QString& relative, bool create, QString* reason)
{
    const QString root = rootPath();
    const QFileInfo rootInfo(root);
    // The levels above the private directory are the user's own (the home or state directory): made when
    // missing, with the usual permissions.
    if (create && !QDir().mkpath(rootInfo.path())) {
        setReason(reason, QStringLiteral("`%1' cannot be created").arg(rootInfo.path()));
        return FileDescriptor();
    }
    FileDescriptor base(::open(QFile::encodeName(rootInfo.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        setReason(reason, systemErrorText(errno));
        return FileDescriptor();
    }
    FileDescriptor fd = openLevel(base.get(), QFile::encodeName(rootInfo.fileName()), create, reason);
    base.reset();
    for (const QString& name : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!fd.valid())
            break;
        // Each level is opened from the one above, which is closed then.
        fd = openLevel(fd.get(), QFile::encodeName(name), create, reason);
    }
    return fd;
}

FileDescriptor openSubdirectory(int parent, const QByteArray& name, bool create, QString* reason)
{
    return openLevel(parent, name, create, reason);
}

QList<QByteArray> entries(int directory, bool* listed)
{
    QList<QByteArray> names;
    if (listed != nullptr)
        *listed = false;
    FileDescriptor fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return names;
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr)
        return names;
    // The listing owns the new descriptor from here: closedir() closes it.
    fd.release();
    // readdir() ends both the listing and a failed read with null; only a failure sets errno.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    const bool whole = errno == 0;
    ::closedir(listing);
    if (listed != nullptr)
        *listed = whole;
    return names;
}

namespace {

// Removes every regular file of the open directory `name', the file `last' after every other one (and not while
// any other stays). True when every file went and nothing else was there.
bool removeFiles(int directory, const QByteArray& name, const QByteArray& last)
{
    bool listed = false;
    QList<QByteArray> children = entries(directory, &listed);
    if (children.removeAll(last) > 0)
        children.append(last);
    // What a failed listing left out is still there: the record stays, and the directory is not emptied.
    bool allGone = listed;
    for (const QByteArray& child : std::as_const(children)) {
        struct stat status {};
        if (::fstatat(directory, child.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            allGone = false;
            continue;
        }
        // The last file goes only after every other one: a kill in between finds it still there.
        if (child == last && !allGone)
            break;
        if (betweenRemovals())
            betweenRemovals()(name + '/' + child);
        allGone = ::unlinkat(directory, child.constData(), 0) == 0 && allGone;
    }
    return allGone;
}

// Removes the directory `name' in `parent' with its files (removeDirectory); `spare': an emptied directory
// becomes the spare one where none is there yet.
bool removeOrRetire(int parent, const QByteArray& name, const QByteArray& last, bool spare)
{
    FileDescriptor opened(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid())
        return errno == ENOENT;
    if (!isPrivateDirectory(opened.get()))
        return false;
    const bool emptied = removeFiles(opened.get(), name, last);
    opened.reset();
    if (spare && emptied && ::renameat2(parent, name.constData(), parent, spareName.constData(), RENAME_NOREPLACE) == 0)
        return true;
    return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

const QByteArray spareName = ".spare";

FileDescriptor makeSubdirectory(int parent, const QByteArray& name, QString* reason)
{
    // The spare directory is looked at under its own name, and takes the job's name only as an empty private
    // directory (nothing but the service writes here, so it stays as it was seen). One that holds anything (an
    // ended job's files that a power failure brought back) is no job's: it is emptied and removed under its own
    // name, so that a kill meanwhile leaves nothing of it under a job's key, and the job gets a new directory.
    FileDescriptor spare = openLevel(parent, spareName, false, nullptr);
    bool listed = false;
    if (spare.valid() && entries(spare.get(), &listed).isEmpty() && listed) {
        if (::renameat2(parent, spareName.constData(), parent, name.constData(), RENAME_NOREPLACE) == 0)
            return spare;
    } else if (spare.valid() || errno != ENOENT) {
        spare.reset();
        removeDirectory(parent, spareName);
    }
    // Made anew: a directory left under the name since is no job's either.
    if (::mkdirat(parent, name.constData(), 0700) != 0) {
        setReason(reason, systemErrorText(errno));
        return FileDescriptor();
    }
    return openLevel(parent, name, false, reason);
}

bool removeDirectory(int parent, const QByteArray& name, const QByteArray& last)
{
    return removeOrRetire(parent, name, last, false);
}

bool retireDirectory(int parent, const QByteArray& name, const QByteArray& last)
{
    return removeOrRetire(parent, name, last, true);
}

void setBeforeRemoving(const std::function<void(const QByteArray& file)>& pause)
{
    betweenRemovals() = pause;
}

} // namespace PrivateState
