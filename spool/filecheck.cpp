#include "spool/filecheck.h"

#include <cerrno>

namespace FileCheck {

const SameBytes noOwnBytes = [](int, const FileIdentity&) { return false; };

bool isAbsence(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isSameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.inode == b.inode && (a.bornNs == 0 || b.bornNs == 0 || a.bornNs == b.bornNs);
}

namespace {

bool unchangedSince(const FileIdentity& found, const FileIdentity& known)
{
    return found.size == known.size && found.modifiedNs == known.modifiedNs
        && (known.changedNs < 0 || found.changedNs == known.changedNs);
}

} // namespace

FileVerdict judge(const FileIdentity* found, int fd, const FileIdentity* known, qsizetype count, const SameBytes& sameBytes)
{
    if (found == nullptr || !found->isValid())
        return FileVerdict::Gone;
    bool sameFile = false;
    for (qsizetype i = 0; i < count; ++i) {
        const FileIdentity& identity = known[i];
        // An identity never taken (no inode) knows no file.
        if (identity.inode == 0 || !isSameFile(*found, identity))
            continue;
        sameFile = true;
        // Unchanged: the change time tells where it is known; where it is not, only the job's own bytes could
        // tell an in-place write that put the old size and time back, and they are asked below.
        if (unchangedSince(*found, identity) && (identity.changedNs >= 0 || !sameBytes))
            return FileVerdict::Same;
    }
    if (!sameFile)
        return FileVerdict::Other;
    if (!sameBytes)
        return FileVerdict::Written;
    return fd >= 0 && sameBytes(fd, *found) ? FileVerdict::Same : FileVerdict::Other;
}

FileVerdict judge(const FileIdentity* found, int fd, const QList<FileIdentity>& known, const SameBytes& sameBytes)
{
    return judge(found, fd, known.constData(), known.size(), sameBytes);
}

FileVerdict judge(const FileIdentity* found, int fd, const FileIdentity& known, const SameBytes& sameBytes)
{
    return judge(found, fd, &known, 1, sameBytes);
}

FileIdentity movedByService(FileIdentity identity)
{
    identity.changedNs = -1;
    return identity;
}

} // namespace FileCheck
