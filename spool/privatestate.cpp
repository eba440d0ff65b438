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

// Opens the directory `name' in `parent' (creating it first when asked), never through a link, and checks it.
int openLevel(int parent, const QByteArray& name, bool create, QString* reason)
{
    if (create && ::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST) {
        setReason(reason, systemErrorText(errno));
        return -1;
    }
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        setReason(reason, error == ENOENT ? QStringLiteral("missing")
                          : error == ELOOP || error == ENOTDIR
                              ? QStringLiteral("`%1' is not a directory").arg(QFile::decodeName(name))
                              : systemErrorText(error));
        errno = error;
        return -1;
    }
    if (!isPrivateDirectory(fd, reason)) {
        ::close(fd);
        errno = EPERM;
        return -1;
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

int openDirectory(const QString& relative, bool create, QString* reason)
{
    const QString root = rootPath();
    const QFileInfo rootInfo(root);
    // The levels above the private directory are the user's own (the home or state directory): made when
    // missing, with the usual permissions.
    if (create && !QDir().mkpath(rootInfo.path())) {
        setReason(reason, QStringLiteral("`%1' cannot be created").arg(rootInfo.path()));
        return -1;
    }
    const int base = ::open(QFile::encodeName(rootInfo.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        setReason(reason, systemErrorText(errno));
        return -1;
    }
    int fd = openLevel(base, QFile::encodeName(rootInfo.fileName()), create, reason);
    ::close(base);
    for (const QString& name : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (fd < 0)
            break;
        const int next = openLevel(fd, QFile::encodeName(name), create, reason);
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = next;
    }
    return fd;
}

void removeDirectory(int parent, const QByteArray& name)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (!isPrivateDirectory(fd)) {
        ::close(fd);
        return;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray child(entry->d_name);
        if (child == "." || child == "..")
            continue;
        struct stat status {};
        if (::fstatat(fd, child.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ::unlinkat(fd, child.constData(), 0);
    }
    ::closedir(listing);
    ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

} // namespace PrivateState
