#pragma once

// The few operating-system services the system needs that Qt does not offer in the same form.

#include <QDateTime>
#include <QFileInfo>
#include <QString>

// The creation time of a file. Where the file system keeps none (birthTime() invalid), the time of the
// last modification stands in for it: it does not change while a file lies untouched.
QDateTime fileCreationTime(const QFileInfo& file);

// Reads the environment variable `CommonProgramFiles` as given. Returns false when it is not set; a set
// value is returned as Latin-1 text, and a value of 300 characters or more reads as empty text.
bool commonProgramFilesDirectory(QString& value);

// The operating system's text for an error number (errno), for the detail of an ERROR line.
QString systemErrorText(int error);

// Starts the network stack for one association attempt; stopNetworkStack() ends what it started. Each start
// is balanced by exactly one stop. Writing to a socket the peer has closed must fail with an error instead of
// ending the process, so broken pipes are ignored from the first start on.
void startNetworkStack();
void stopNetworkStack();

// An exclusive lock on a directory, held while the object lives, so that two processes of the service never
// share a log or a spool directory. The lock is taken on the file ".orvello.lock" in the directory (created
// when missing, never followed as a link, left in place afterwards) and the kernel releases it when the
// process ends, however it ends. A second lock on the same directory, from this process or another, is
// refused. Child processes do not inherit it.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // False when the lock is held elsewhere or its file cannot be opened; `reason` then says which.
    bool lock(const QString& directory, QString* reason = nullptr);

private:
    int descriptor_ = -1;
};
