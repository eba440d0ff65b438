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
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32);
}

// The bytes of the open file from its start, within the job file's bound; false for a larger file. The buffer
// starts at the file's size (and a byte more, to see an end that moved), not at the bound, and grows when the
// file has grown meanwhile.
bool readJobFileBytes(int fd, QByteArray* bytes)
{
    struct stat status {};
    const qint64 size = ::fstat(fd, &status) == 0 ? qint64(status.st_size) : jobFileSizeLimit;
    bytes->resize(qBound(qint64(0), size, qint64(jobFileSizeLimit)) + 1);
    qint64 done = 0;
    for (;;) {
        if (done == bytes->size() && done <= jobFileSizeLimit)
            bytes->resize(qMin(done * 2, qint64(jobFileSizeLimit) + 1));
        if (done >= bytes->size())
            break;
        const ssize_t n = ::pread(fd, bytes->data() + done, size_t(bytes->size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += n;
    }
    bytes->truncate(done);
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

bool JobFileOwnership::owns(const FileIdentity& found, int fd)
{
    if (!key_.isValid())
        return false;
    // The bytes of the open file itself, its identity taken before they are read.
    const auto holdsKeyBytes = [this](int file, const FileIdentity&) {
        FileIdentity opened;
        QByteArray bytes;
        if (!SpoolFile::identifyOpen(file, &opened) || !FileCheck::isSameFile(opened, key_.identity())
            || !readJobFileBytes(file, &bytes) || JobKey::of(opened, bytes) != key_)
            return false;
        checked_ = opened;
        return true;
    };
    const FileIdentity known[] = {checked_, key_.identity()};
    return FileCheck::judge(&found, fd, known, 2, holdsKeyBytes) == FileVerdict::Same;
}

bool JobFileOwnership::ownsFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present)
{
    return judgeFileAt(spoolDirectory, path, present) == FileVerdict::Same;
}

FileVerdict JobFileOwnership::judgeFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present,
                                          QString* reason)
{
    int error = 0;
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path, reason, &error);
    if (file == nullptr)
        return FileCheck::isAbsence(error) ? FileVerdict::Gone : FileVerdict::Unknown;
    FileIdentity identity;
    if (!SpoolFile::identifyOpen(int(file->handle()), &identity)) {
        setReason(reason, systemErrorText(errno));
        return FileVerdict::Unknown;
    }
    if (present != nullptr)
        *present = identity;
    return owns(identity, int(file->handle())) ? FileVerdict::Same : FileVerdict::Other;
}
