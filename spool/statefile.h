#pragma once

// Small files of the service's private state (spool/privatestate.h): written whole under a temporary name that
// takes the file's name only once every byte is written, read within a bound, and copies of a spool file made
// into it. Every function works below an open directory and never follows a link.

#include <QByteArray>
#include <QString>

#include <functional>

namespace StateFile {

// A fresh temporary name for a new file `name': "<name>.<random>.tmp".
QByteArray temporaryName(const QByteArray& name);

// Writes every byte, going on after an interruption.
bool writeAll(int fd, const char* data, qint64 size);

// Writes a new file `name' of the directory: `write' fills it without a name (where the file system makes such
// files) or under a temporary name, and it takes the name only when every step succeeded; otherwise nothing is
// left and the reason says why. `write' may be called a second time, on a new file, where the first way fails.
bool writeNewFileAt(int directory, const QByteArray& name, const std::function<bool(int fd)>& write, QString* reason);

// Writes the file `name' of the directory anew with the bytes (synced to the disk when `sync' is set).
bool writeFileAt(int directory, const QByteArray& name, const QByteArray& bytes, QString* reason, bool sync = true);

// Appends a line to the file `name' of the directory (made when missing); not synced.
bool appendLine(int directory, const QByteArray& name, const QByteArray& line);

// Reads a small regular file of the directory; false when it is missing, no regular file or larger than `limit'.
bool readSmallFile(int directory, const QByteArray& name, qint64 limit, QByteArray* contents);

// Copies the open file into a new file `name' of the directory: a clone where the file system offers one, else
// a copy inside the kernel (copy_file_range), else its bytes through a buffer. False with a reason; nothing is
// left under the name then. The copy is not synced to the disk (a sync per job would halve the service's rate):
// a copy that a power failure cut short is found by its size at the job's next run and made again while the
// spool's file is still the job's.
bool copyInto(int source, qint64 size, int directory, const QByteArray& name, QString* reason);

// For tests: whether new files are written without a name first and linked under their name (where the file
// system makes such files, the default), or written under a temporary name and renamed (as elsewhere).
void setUnnamedFiles(bool used);

// True when the name in the directory is a regular file (not followed when it is a link).
bool regularAt(int directory, const QByteArray& name);

// The name under which a job's state keeps what it holds of the job's file at `relativePath' (below the spool
// directory): the path hashed to a name of fixed length, and the suffix (".copy", ".rewrite").
QByteArray keptName(const QString& relativePath, const char* suffix);

} // namespace StateFile
