/*
 * Mounts a 256 KiB tmpfs over a temporary directory so tests can run out of disk space on demand.
 * If the process is not root or mount fails, the reason is kept in error_ and mounted_ stays
 * false. fill writes a file until no block is left. The destructor unmounts only what the
 * constructor mounted.
 */
#include "smallfilesystem.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem()
{
    // Only root may mount, so other users get an error_ without trying.
    if (::geteuid() != 0) {
        error_ = QStringLiteral("mounting a file system needs root");
        return;
    }
    const QByteArray target = QFile::encodeName(directory_.path());
    // nosuid and nodev are set, and the mount root is readable only by the owner.
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
        error_ = QStringLiteral("mount: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem()
{
    if (!mounted_)
        return;
    const QByteArray target = QFile::encodeName(directory_.path());
    // A file still open somewhere keeps it busy: it is then detached and goes when the file is closed.
    if (::umount2(target.constData(), 0) != 0)
        ::umount2(target.constData(), MNT_DETACH);
}

QString SmallFileSystem::path() const
{
    // The canonical path resolves symbolic links in the temporary directory's path.
    return QDir(directory_.path()).canonicalPath();
}

// Gives true only when the file was written until writes stopped and statvfs then reports zero
// available blocks.
bool SmallFileSystem::fill()
{
    const int fd = ::open(QFile::encodeName(path() + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    // Loops until write returns 0 or fails, usually with no space left. A partial write still
    // counts as progress.
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    // The last partial block, byte by byte.
    while (::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    struct statvfs status {};
    return ::statvfs(QFile::encodeName(path()).constData(), &status) == 0 && status.f_bavail == 0;
}
