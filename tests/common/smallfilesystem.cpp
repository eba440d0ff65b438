#include "common/smallfilesystem.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem(const QString& path, const QByteArray& options)
    : path_(QFile::encodeName(path))
{
    // "ro" is a mount flag, not an option of tmpfs itself.
    QList<QByteArray> tmpfsOptions = options.split(',');
    const unsigned long flags = tmpfsOptions.removeAll("ro") > 0 ? MS_RDONLY : 0;
    const QByteArray data = tmpfsOptions.join(',');
    mounted_ = ::geteuid() == 0 && QDir().mkpath(path)
        && ::mount("tmpfs", path_.constData(), "tmpfs", flags, data.constData()) == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    // Detached: a descriptor still open on it (a process being stopped) does not keep it mounted.
    if (mounted_)
        ::umount2(path_.constData(), MNT_DETACH);
}

void SmallFileSystem::fill(const QString& file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray block(512, 'x');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    ::close(fd);
}
