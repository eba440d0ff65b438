#include "spool/filecheck.h"

#include "core/filedescriptor.h"
#include "spool/jobkey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool unchangedSince(const FileIdentity& found, const FileIdentity& known)
{
    return found.size == known.size && found.modifiedNs == known.modifiedNs
        && (known.changedNs < 0 || found.changedNs == known.changedNs);
}

qint64 readAt(int fd, char* data, qint64 count, qint64 offset)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, data + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// Whether the state's file `name' holds exactly the bytes of the open file `fd' of `size' bytes: Same, Other (it
// holds others, or is missing or of another size, or must be of `wanted' bytes and is not), or Unknown (a read
// failed).
FileVerdict holdsSameBytes(int state, const QByteArray& name, qint64 wanted, int fd, qint64 size)
{
    if (name.isEmpty())
        return FileVerdict::Other;
    FileDescriptor kept(::openat(state, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!kept.valid())
        return FileCheck::isAbsence(errno) || errno == ELOOP ? FileVerdict::Other : FileVerdict::Unknown;
    struct stat status {};
    if (::fstat(kept.get(), &status) != 0)
        return FileVerdict::Unknown;
    if (!S_ISREG(status.st_mode) || status.st_size != size || (wanted >= 0 && status.st_size != wanted))
        return FileVerdict::Other;
    constexpr qint64 block = 1 << 20;
    QByteArray ours(int(qMin(size, block)), Qt::Uninitialized);
    QByteArray theirs(ours.size(), Qt::Uninitialized);
    for (qint64 offset = 0; offset < size; offset += block) {
        const qint64 count = qMin(block, size - offset);
        const qint64 own = readAt(kept.get(), ours.data(), count, offset);
        const qint64 found = readAt(fd, theirs.data(), count, offset);
        if (own < 0 || found < 0)
            return FileVerdict::Unknown;
        if (own != count || found != count || std::memcmp(ours.constData(), theirs.constData(), size_t(count)) != 0)
            return FileVerdict::Other;
    }
    // Nothing past the size either: a file that grew meanwhile is another.
    char more = 0;
    const qint64 past = readAt(fd, &more, 1, size);
    return past < 0 ? FileVerdict::Unknown : past == 0 ? FileVerdict::Same : FileVerdict::Other;
}

// Whether the open file holds the job's own bytes of it.
FileVerdict holdsOwnBytes(const FoundFile& found, const OwnBytes& own)
{
    if (found.fd < 0)
        return FileVerdict::Unknown;
    // The file opened must be the file looked at: a name that changed in between opened another.
    struct stat opened {};
    if (::fstat(found.fd, &opened) != 0)
        return FileVerdict::Unknown;
    if (quint64(opened.st_ino) != found.identity.inode
        || (found.identity.device != 0 && quint64(opened.st_dev) != found.identity.device))
        return FileVerdict::Unknown;
    if (own.key != nullptr)
        return own.key->heldBy(found.fd);
    const qint64 size = qint64(opened.st_size);
    const FileVerdict copy = holdsSameBytes(own.state, own.copy, own.copySize, found.fd, size);
    if (copy != FileVerdict::Other)
        return copy;
    return holdsSameBytes(own.state, own.rewrite, -1, found.fd, size);
}

bool madeByTheJob(const FoundFile& found, const KnownFile& known)
{
    for (const FileIdentity& made : known.made) {
        if (made.inode == 0 || !FileCheck::isSameFile(found.identity, made))
            continue;
        // Known by its noted inode alone (a new file under a temporary name), or by the size and time it was made
        // with.
        if (!made.isValid() || (found.identity.size == made.size && found.identity.modifiedNs == made.modifiedNs))
            return true;
    }
    return known.madeUnnoted && found.identity.size == 0 && found.identity.owner == quint32(::geteuid());
}

} // namespace

bool OwnBytes::copyIsWhole() const
{
    struct stat kept {};
    return state >= 0 && !copy.isEmpty() && ::fstatat(state, copy.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(kept.st_mode) && kept.st_size == copySize;
}

KnownFile KnownFile::of(const FileIdentity& identity)
{
    KnownFile known;
    known.found.append(identity);
    return known;
}

FoundFile FoundFile::of(const FileIdentity& identity, int fd)
{
    FoundFile found;
    found.identity = identity;
    found.fd = fd;
    found.error = identity.isValid() ? 0 : ENOENT;
    return found;
}

FoundFile FoundFile::missing(int error)
{
    FoundFile found;
    found.error = error;
    return found;
}

namespace FileCheck {

bool isAbsence(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isSameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.inode == b.inode && (a.bornNs == 0 || b.bornNs == 0 || a.bornNs == b.bornNs);
}

FileVerdict judge(const FoundFile& found, const KnownFile& known, Match* match)
{
    if (!found.identity.isValid())
        return isAbsence(found.error) ? FileVerdict::Gone : FileVerdict::Unknown;
    if (match != nullptr)
        *match = Match::Made;
    if (madeByTheJob(found, known))
        return FileVerdict::Same;
    if (match != nullptr)
        *match = Match::Found;
    bool sameFound = false;
    for (const FileIdentity& identity : known.found) {
        // An identity never taken (no inode) knows no file.
        if (identity.inode == 0 || !isSameFile(found.identity, identity))
            continue;
        sameFound = true;
        // Unchanged: the change time tells where it is known; where it is not, only the job's own bytes could
        // tell an in-place write that put the old size and time back, and they are asked below.
        if (unchangedSince(found.identity, identity) && (identity.changedNs >= 0 || !known.own.any()))
            return FileVerdict::Same;
    }
    // A file the job made, changed since: its bytes tell (a touch leaves them the job's rewrite).
    const bool sameMade = std::any_of(known.made.cbegin(), known.made.cend(), [&found](const FileIdentity& made) {
        return made.inode != 0 && made.isValid() && FileCheck::isSameFile(found.identity, made);
    });
    if (!sameFound && !sameMade)
        return FileVerdict::Other;
    if (sameFound && known.waits)
        return FileVerdict::Written;
    if (!known.own.any())
        return FileVerdict::Other;
    if (match != nullptr && !sameFound)
        *match = Match::Made;
    return holdsOwnBytes(found, known.own);
}

FileVerdict judge(const FileIdentity& now, const FileIdentity& known)
{
    // The rows that judge a file known by one identity alone, with no bytes and no wait (the watcher's and the
    // sweep's look at every file at every check): nothing is built for them.
    if (!now.isValid())
        return FileVerdict::Gone;
    if (known.inode == 0 || !isSameFile(now, known))
        return FileVerdict::Other;
    return unchangedSince(now, known) ? FileVerdict::Same : FileVerdict::Other;
}

FileIdentity movedByService(FileIdentity identity)
{
    identity.changedNs = -1;
    return identity;
}

} // namespace FileCheck
