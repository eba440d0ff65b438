/*
 * Builds and checks job keys. A key joins a job file's inode and birth time with a 32-hex-digit
 * SHA-256 prefix of its bytes, and goes to and from text as "inode-birth-digest". heldBy judges an
 * already open descriptor: first by inode and birth time, then by reading the whole file within
 * the job file's size bound and comparing keys. JobFileOwnership hands FileCheck what it knows
 * (the last identity judged the same, the key's identity, and the key as the job's own bytes), and
 * keeps each identity judged the same for the next check.
 */
#include "spool/jobkey.h"

#include "core/platform.h"
#include "spool/filecheck.h"
#include "spool/job.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray digestOf(const QByteArray& bytes)
{
    // The hex digest has 64 characters; only the first 32 are kept, and fromText accepts only a
    // digest of exactly that length.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32);
}

// The bytes of the open file from its start, within the job file's bound; false for a larger file, and for a
// read that failed (`failed' tells). The buffer starts at the file's size (and a byte more, to see an end that
// moved), not at the bound, and grows when the file has grown meanwhile.
bool readJobFileBytes(int fd, QByteArray* bytes, bool* failed)
{
    *failed = false;
    struct stat status {};
    // If fstat fails, the buffer starts at the bound. A 100-byte file gets a 101-byte buffer, so
    // reading a 101st byte shows that the file grew.
    const qint64 size = ::fstat(fd, &status) == 0 ? qint64(status.st_size) : jobFileSizeLimit;
    bytes->resize(qBound(qint64(0), size, qint64(jobFileSizeLimit)) + 1);
    qint64 done = 0;
    for (;;) {
        // When a full buffer is still within the bound, it doubles, capped at bound+1. From 101
        // bytes it grows to 202; reading bound+1 bytes ends the loop.
        if (done == bytes->size() && done <= jobFileSizeLimit)
            bytes->resize(qMin(done * 2, qint64(jobFileSizeLimit) + 1));
        if (done >= bytes->size())
            break;
        const ssize_t n = ::pread(fd, bytes->data() + done, size_t(bytes->size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *failed = true;
            return false;
        }
        // End of file: the bytes read so far are all there is.
        if (n == 0)
            break;
        done += n;
    }
    bytes->truncate(done);
    // A file over the bound gives false without `failed', which heldBy calls another file, not an
    // unknown one.
    return done <= jobFileSizeLimit;
}

} // namespace

JobKey JobKey::of(const FileIdentity& identity, const QByteArray& bytes)
{
    JobKey key;
    key.inode_ = identity.inode;
    key.bornNs_ = identity.bornNs;
    key.digest_ = digestOf(bytes);
    return key;
}

JobKey JobKey::fromText(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('-'));
    JobKey key;
    bool inodeRead = false;
    bool bornRead = false;
    // Malformed text leaves the key default-constructed; the digest is set only when both numbers
    // parse.
    if (parts.size() != 3 || parts.at(2).size() != 32)
        return key;
    key.inode_ = parts.at(0).toULongLong(&inodeRead);
    key.bornNs_ = parts.at(1).toLongLong(&bornRead);
    if (inodeRead && bornRead)
        key.digest_ = parts.at(2).toLatin1();
    return key;
}

QString JobKey::text() const
{
    return QStringLiteral("%1-%2-%3").arg(inode_).arg(bornNs_).arg(QString::fromLatin1(digest_));
}

FileIdentity JobKey::identity() const
{
    FileIdentity identity;
    identity.inode = inode_;
    identity.bornNs = bornNs_;
    return identity;
}

FileVerdict JobKey::heldBy(int fd) const
{
    FileIdentity opened;
    QByteArray bytes;
    bool failed = false;
    if (!SpoolFile::identifyOpen(fd, &opened))
        return FileVerdict::Unknown;
    if (!isValid() || !FileCheck::isSameFile(opened, identity()))
        return FileVerdict::Other;
    // A failed read cannot tell whose file it is; a file over the bound cannot be the job file.
    if (!readJobFileBytes(fd, &bytes, &failed))
        return failed ? FileVerdict::Unknown : FileVerdict::Other;
    return JobKey::of(opened, bytes) == *this ? FileVerdict::Same : FileVerdict::Other;
}

KnownFile JobFileOwnership::known() const
{
    KnownFile known;
    if (!key_.isValid())
        return known;
    known.found.append(checked_);
    known.found.append(key_.identity());
    known.own.key = &key_;
    return known;
}

FileVerdict JobFileOwnership::judge(const FoundFile& found)
{
    const FileVerdict verdict = FileCheck::judge(found, known());
    if (verdict == FileVerdict::Same)
        checked_ = found.identity;
    return verdict;
}

bool JobFileOwnership::ownsFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present)
{
    return judgeFileAt(spoolDirectory, path, present) == FileVerdict::Same;
}

FileVerdict JobFileOwnership::judgeFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present,
                                          QString* reason)
{
    FoundFile found;
    const std::unique_ptr<QFile> file = SpoolFile::openToJudge(spoolDirectory, path, &found, reason);
    // `present' is set only when the file could be opened.
    if (present != nullptr && file != nullptr)
        *present = found.identity;
    return judge(found);
}
