#include "common/smallfilesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem()
{
    mount(directory_.path(), "size=256k,mode=0700");
}

SmallFileSystem::SmallFileSystem(const QString& path, const QByteArray& options)
{
    mount(path, options);
}

void SmallFileSystem::mount(const QString& path, const QByteArray& options)
{
    path_ = QFile::encodeName(path);
    if (::geteuid() != 0) {
        error_ = QStringLiteral("mounting a file system needs root");
        return;
    }
    if (!QDir().mkpath(path)) {
        error_ = QStringLiteral("cannot create %1").arg(path);
        return;
    }
    // "ro" is a mount flag, not an option of tmpfs itself.
    QList<QByteArray> tmpfsOptions = options.split(',');
    const unsigned long flags = (tmpfsOptions.removeAll("ro") > 0 ? MS_RDONLY : 0) | MS_NOSUID | MS_NODEV;
    const QByteArray data = tmpfsOptions.join(',');
    if (::mount("tmpfs", path_.constData(), "tmpfs", flags, data.constData()) != 0) {
        error_ = QStringLiteral("mount: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem()
{
    if (!mounted_)
        return;
    // A file still open on it (a process being stopped) keeps it busy: it is then detached and goes when
    // the file is closed.
    if (::umount2(path_.constData(), 0) != 0)
        ::umount2(path_.constData(), MNT_DETACH);
}

QString SmallFileSystem::path() const
{
    return QDir(QFile::decodeName(path_)).canonicalPath();
}

bool SmallFileSystem::fill(const QString& file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    // The last partial block, byte by byte.
    while (::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    struct statvfs status {};
    return ::statvfs(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), &status) == 0
        && status.f_bavail == 0;
}
