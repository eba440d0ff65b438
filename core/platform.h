#pragma once

// The few operating-system services the system needs that Qt does not offer in the same form.

#include "core/filedescriptor.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QString>

// The creation time of a file. Where the file system keeps none (birthTime() invalid), the time of the
// last modification stands in for it: it does not change while a file lies untouched.
QDateTime fileCreationTime(const QFileInfo& file);

// Reads the environment variable `CommonProgramFiles` as given. Returns false when it is not set; a set
// value is returned as Latin-1 text, and a value of 300 characters or more reads as empty text.
bool commonProgramFilesDirectory(QString& value);

// The operating system's text for an error number (errno), for the detail of an ERROR line.
QString systemErrorText(int error);

// Gives the reason of a failure to a caller that asked for one; a null `reason` asks for none.
void setReason(QString* reason, const QString& text);

// An exclusive lock, held while the object lives, so that two processes of the service never share a log or a
// spool directory. The lock is taken on a file (for a log directory ".orvello.lock" in it; for a spool
// directory one in the service's private state, out of reach of the spool's writers), created when missing,
// never followed as a link, left in place afterwards; the kernel releases it when the process ends, however
// it ends. A second lock on the same directory, from this process or another, is
// refused. Child processes do not inherit it.
class DirectoryLock {
public:
    DirectoryLock() = default;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // A lock moved onto another releases the one that other held.
    DirectoryLock(DirectoryLock&& other) noexcept = default;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept = default;

    // False when the lock is held elsewhere or its file cannot be opened; `reason` then says which.
    bool lock(const QString& directory, QString* reason = nullptr);
    // The same lock taken on the given file instead (created when missing, never followed as a link; it must be
    // a regular file of the service's user).
    bool lockFile(const QString& path, QString* reason = nullptr);
    // The same lock taken on the directory itself: every instance on the directory meets it, whatever private
    // state it keeps. True without a lock where the file system keeps none on directories.
    bool lockDirectoryItself(const QString& directory, QString* reason = nullptr);

    // True when the file that lockFile (or lock) locked no longer stands at its path: removed, or another file
    // put there. The lock still holds on the old file, where no other instance finds it.
    bool fileIsGone() const;
    // The file that lockFile (or lock) locked.
    const QString& filePath() const { return path_; }

private:
    FileDescriptor descriptor_;
    QString path_;   // the file locked; empty for a lock on a directory itself
};

// The processes that one child of this process starts, directly or through their own children, and that may
// outlive it: a command's background jobs, a daemon that left its process group for a session of its own, the
// orphan of a process that ended first. Made just before the child is started; from then on this process is
// the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER), so that whatever the child leaves behind
// ends up as this process's child instead of init's, and can be found and reaped.
class ChildProcessTree {
public:
    ChildProcessTree();

    // Ends what the child `pid' left behind, once the child itself has ended and been reaped by its owner: kills
    // the child's process group, then every process that this process adopted since construction with all of
    // their descendants, and reaps those it adopted. The children this process had before, and whatever it
    // adopted before, are left alone, as are processes started before construction.
    void end(qint64 pid);

private:
    QSet<qint64> children_;     // this process's children at construction
    quint64 startTicks_ = 0;    // clock ticks since boot at construction
};
