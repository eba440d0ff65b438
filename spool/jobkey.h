#pragma once

// The key of a job: its job file's inode, birth time and a digest of its bytes, as "<inode>-<birth>-<digest>".
// No device number: the key survives the file system mounted again under another one. Touching a job file keeps
// its key; a job file with other bytes, or another file under the name, is another job.
//
// Whether a file is a job's own job file has one answer, FileCheck's (spool/filecheck.h), asked with what
// JobFileOwnership knows of it: the same file as the key's (inode, birth time) holding the key's bytes now. The
// clean-up, the recovery of temporaries and the sweep over the kept jobs all ask it.

#include "spool/filecheck.h"
#include "spool/spoolfile.h"

#include <QByteArray>
#include <QString>

class JobKey {
public:
    JobKey() = default;
    // The key of a job file of that identity and those bytes.
    static JobKey of(const FileIdentity& identity, const QByteArray& bytes);
    // The key a text of key() names; invalid when the text is no key.
    static JobKey fromText(const QString& text);

    QString text() const;
    bool isValid() const { return !digest_.isEmpty(); }
    // The key's file as far as the file system tells it (inode and birth time; no size, no times).
    FileIdentity identity() const;
    // Whether the open file is the key's file holding the key's bytes: Same, Other, or Unknown where they cannot
    // be read.
    FileVerdict heldBy(int fd) const;
    bool operator==(const JobKey& other) const
    {
        return inode_ == other.inode_ && bornNs_ == other.bornNs_ && digest_ == other.digest_;
    }
    bool operator!=(const JobKey& other) const { return !(*this == other); }

private:
    quint64 inode_ = 0;
    qint64 bornNs_ = 0;
    QByteArray digest_;
};

// Tells a job's own job file from any other file: the key's file holding the key's bytes (FileCheck's Same). A
// file unchanged since it was last found holding them (size, times, change time: nobody can set a change time)
// is not read again; one whose change time moved (written over in place with its old modification time put
// back, renamed, touched) is read.
class JobFileOwnership {
public:
    explicit JobFileOwnership(const JobKey& key) : key_(key) {}
    // What the job knows of its job file, for FileCheck: the key's file as last found holding the key's bytes,
    // and those bytes as the job's own. It refers to this object, which must outlive it.
    KnownFile known() const;
    // FileCheck's verdict on the file found; a file found holding the key's bytes is not read again while it
    // stays unchanged.
    FileVerdict judge(const FoundFile& found);
    // The same of the file at the path below the spool directory; `present' gets its identity.
    bool ownsFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present = nullptr);
    // The verdict on the file at the path: Same (the job's job file), Other, Gone (no file there), or Unknown
    // where it cannot be opened or read for another reason (`reason' gets the system's error text).
    FileVerdict judgeFileAt(const QString& spoolDirectory, const QString& path, FileIdentity* present = nullptr,
                            QString* reason = nullptr);

private:
    JobKey key_;
    // The key's file as it was last found holding the key's bytes.
    FileIdentity checked_;
};
