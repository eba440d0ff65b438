#include "spool/statefile.h"

#include "core/filedescriptor.h"
#include "core/platform.h"
#include "spool/spoolfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StateFile {

namespace {

// Copies in the kernel from the source's start until its known size or its end. False with errno when the
// kernel refused before any byte was copied (`refused' set then: another file system on an old kernel, a file
// system without it) or a copy failed part way.
bool copyInKernel(int source, qint64 size, int target, bool* refused)
{
    loff_t in = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(source, &in, target, nullptr, size_t(1) << 30, 0);
        // Its known size copied (the check after the copy tells a file that grew meanwhile).
        if (n > 0 && in >= size)
            return true;
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        *refused = in == 0
            && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF);
        return false;
    }
}

bool copyThroughBuffer(int source, int target)
{
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(source, buffer.data(), size_t(buffer.size()), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (!writeAll(target, buffer.constData(), n))
            return false;
        offset += n;
    }
}

} // namespace

QByteArray temporaryName(const QByteArray& name)
{
    return name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

bool writeAll(int fd, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

namespace {

// Files without a name (O_TMPFILE) given one by a link through /proc: given up for the process once a link
// fails for another reason than a name already taken (no /proc, a file system that refuses).
std::atomic<bool> unnamedFilesWork{true};

enum class Unnamed { Written, Failed, Unused };

// Writes the new file without a name and gives it its name once every byte is written: by a link where the name
// is free, else by a link under a temporary name and a rename. A kill before leaves nothing, and the new name
// costs the file system one step where it is free. Unused (nothing made) where the file system makes no such
// files.
Unnamed writeUnnamed(int directory, const QByteArray& name, const std::function<bool(int fd)>& write, QString* reason)
{
    if (!unnamedFilesWork)
        return Unnamed::Unused;
    FileDescriptor fd(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid())
        return Unnamed::Unused;
    if (!write(fd.get())) {
        setReason(reason, systemErrorText(errno));
        return Unnamed::Failed;
    }
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd.get());
    if (::linkat(AT_FDCWD, path.constData(), directory, name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return Unnamed::Written;
    if (errno != EEXIST) {
        unnamedFilesWork = false;
        return Unnamed::Unused;
    }
    const QByteArray temporary = temporaryName(name);
    if (::linkat(AT_FDCWD, path.constData(), directory, temporary.constData(), AT_SYMLINK_FOLLOW) == 0
        && ::renameat(directory, temporary.constData(), directory, name.constData()) == 0)
        return Unnamed::Written;
    setReason(reason, systemErrorText(errno));
    ::unlinkat(directory, temporary.constData(), 0);
    return Unnamed::Failed;
}

} // namespace

bool writeNewFileAt(int directory, const QByteArray& name, const std::function<bool(int fd)>& write, QString* reason)
{
    switch (writeUnnamed(directory, name, write, reason)) {
    case Unnamed::Written:
        return true;
    case Unnamed::Failed:
        return false;
    case Unnamed::Unused:
        break;
    }
    const QByteArray temporary = temporaryName(name);
    FileDescriptor fd(::openat(directory, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool written = fd.valid() && write(fd.get());
    int error = errno;
    if (fd.valid() && fd.close() != 0 && written) {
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

bool writeFileAt(int directory, const QByteArray& name, const QByteArray& bytes, QString* reason, bool sync)
{
    return writeNewFileAt(
        directory, name,
        [&](int fd) { return writeAll(fd, bytes.constData(), bytes.size()) && (!sync || ::fsync(fd) == 0); }, reason);
}

bool appendLine(int directory, const QByteArray& name, const QByteArray& line)
{
    FileDescriptor fd(::openat(directory, name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    const QByteArray text = line + '\n';
    return fd.valid() && writeAll(fd.get(), text.constData(), text.size()) && fd.close() == 0;
}

bool readSmallFile(int directory, const QByteArray& name, qint64 limit, QByteArray* contents)
{
    const std::unique_ptr<QFile> file = SpoolFile::openForReadingAt(directory, name);
    if (file == nullptr)
        return false;
    // Read by the file's size, not by the bound: a record's bound is large, its files are small.
    const qint64 size = file->size();
    if (size > limit)
        return false;
    contents->resize(size);
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file->read(contents->data() + done, size - done);
        if (n <= 0)
            break;
        done += n;
    }
    contents->truncate(done);
    // A file that grew meanwhile holds more than its size said: read as it was is not read whole.
    char more = 0;
    return done == size && file->read(&more, 1) == 0 && file->error() == QFileDevice::NoError;
}

bool copyInto(int source, qint64 size, int directory, const QByteArray& name, QString* reason)
{
    return writeNewFileAt(
        directory, name,
        [source, size](int target) {
            if (::ioctl(target, FICLONE, source) == 0)
                return true;
            bool refused = false;
            if (copyInKernel(source, size, target, &refused))
                return true;
            return refused && copyThroughBuffer(source, target);
        },
        reason);
}

void setUnnamedFiles(bool used)
{
    unnamedFilesWork = used;
}

bool regularAt(int directory, const QByteArray& name)
{
    struct stat status {};
    return ::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

QByteArray keptName(const QString& relativePath, const char* suffix)
{
    return QCryptographicHash::hash(relativePath.toUtf8(), QCryptographicHash::Sha1).toHex() + suffix;
}

} // namespace StateFile
