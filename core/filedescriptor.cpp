/*
 * Closes the held descriptor on reset or close; a reset keeps errno as the close left it.
 */
#include "core/filedescriptor.h"

#include <cerrno>
#include <unistd.h>

void FileDescriptor::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() noexcept
{
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}
