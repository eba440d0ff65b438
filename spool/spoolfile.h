#pragma once

// Access to the files of a job (page images, contents file, job file) inside the spool directory.
//
// Whoever can write the spool directory can swap a page, or a directory on the way to it, for a symbolic
// link, a FIFO or a device while a job waits. Every open and every removal therefore walks the path from
// the spool directory one component at a time without following any symbolic link, and takes only a
// regular file at its end. Nothing outside the spool directory is read, written or deleted through it.
//
// Every function takes the canonical spool directory and the path of the file (absolute, or relative to
// the spool directory). The path is cleaned lexically and must name something below the spool directory.
// A failure returns false (or null) and gives a reason in words for the log's detail.

#include "spool/filecheck.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QIODevice;

namespace SpoolFile {

// The identity of an open file; false when it cannot be read.
bool identifyOpen(int fd, FileIdentity* identity);

// Holds the spool directory (its canonical path) open for the rest of the process: from then on every access
// below that path starts from the directory the service started with, never from what the path names later
// (a link or another directory put in its place). False with a reason when it cannot be opened.
bool holdSpoolDirectory(const QString& spoolDirectory, QString* reason = nullptr);

// True unless a spool directory is held and its path names another directory now (or nothing).
bool heldSpoolDirectoryIsAtItsPath();

// When the held spool directory's path names another directory now, one fit to be a spool directory (reached
// without a symbolic link on any level, and readable), and `take' (given that path) agrees, holds
// that directory from then on in place of the old one. False when nothing fit is there or `take' refused.
bool holdReplacement(const std::function<bool(const QString& path)>& take);

// The path relative to the spool directory; empty when the path does not lie below it.
QString relativePath(const QString& spoolDirectory, const QString& path);

// True when the path names a regular file below the spool directory that can be reached without a link.
bool isRegularFile(const QString& spoolDirectory, const QString& path, QString* reason = nullptr);

// The regular file opened for reading (never blocks on a FIFO, never follows a link); null on failure.
// `error' gets why it failed: ENOENT where no regular file stands at the path (nothing, a link, a FIFO), ENOTDIR
// where a directory on its way is none (FileCheck::isAbsence tells these), and the system's error of any other
// failure (no descriptor left, an I/O error, a denied access), which tells nothing of the file.
std::unique_ptr<QFile> openForReading(const QString& spoolDirectory, const QString& path,
                                      QString* reason = nullptr, int* error = nullptr);
// The same, for FileCheck: `found' gets the file's identity and the open file's descriptor (owned by the file
// returned), or why nothing was found.
std::unique_ptr<QFile> openToJudge(const QString& spoolDirectory, const QString& path, FoundFile* found,
                                   QString* reason = nullptr);

// The regular file `name' of an open directory (the service's own state), opened for reading in the same way.
std::unique_ptr<QFile> openForReadingAt(int directory, const QByteArray& name, QString* reason = nullptr);

// Reads the whole regular file; fails when it holds more than maxBytes.
bool readAll(const QString& spoolDirectory, const QString& path, qint64 maxBytes, QByteArray* contents,
             QString* reason = nullptr);
// The same, of a file opened already.
bool readAll(QFile& file, qint64 maxBytes, QByteArray* contents, QString* reason = nullptr);

// Reads the regular file's first maxBytes bytes at most, all of a smaller file; `size' gets the file's size.
bool readPart(const QString& spoolDirectory, const QString& path, qint64 maxBytes, QByteArray* contents,
              qint64* size, QString* reason = nullptr);
// The same, of a file opened already.
bool readPart(QFile& file, qint64 maxBytes, QByteArray* contents, qint64* size, QString* reason = nullptr);

// Writes what the writer writes into the open file and syncs it to the disk (a full disk fails here, never
// later). False with a reason when the writer or a write fails.
bool writeSynced(int fd, const std::function<bool(QIODevice&)>& writer, QString* reason = nullptr);

// Replaces the regular file's contents (placeOwn of whatever regular file stands there). The writer gets a
// device open on a new file beside the old one; the new file takes the old one's name only when the writer
// returned true and every byte reached the disk (a full disk fails here, never later), so a failure leaves the
// old contents in place. The new file gets the old one's permission bits.
bool replace(const QString& spoolDirectory, const QString& path, const std::function<bool(QIODevice&)>& writer,
             QString* reason = nullptr);

// Removes the regular file (a link in its place is left alone and fails).
bool remove(const QString& spoolDirectory, const QString& path, QString* reason = nullptr);

// The identity of the regular file, reached without links.
bool identify(const QString& spoolDirectory, const QString& path, FileIdentity* identity, QString* reason = nullptr);

// The same of a file directly in the spool directory held open (holdSpoolDirectory), by its name there: one look
// from the held directory, for what is looked at often (every held job's job file at every check).
bool identifyInHeldDirectory(const QByteArray& name, FileIdentity* identity, QString* reason = nullptr);

// Makes a hard link `linkPath' to the regular file `path' (both below the spool directory); fails when
// something already stands at linkPath.
bool hardLink(const QString& spoolDirectory, const QString& path, const QString& linkPath,
              QString* reason = nullptr);

// Renames the regular file `from' to `to' (both below the spool directory), replacing what stands at `to'
// when that is a regular file.
bool rename(const QString& spoolDirectory, const QString& from, const QString& to, QString* reason = nullptr);

// Takes note of a temporary name (relative to the spool directory) before it is made, so that what a killed
// process leaves under it can be found and removed later; false when it cannot, and nothing is made then.
// placeOwn notes the name of its new file, before the file exists, as the name, a NUL byte (which no path
// holds) and "new"; and a second time once it is made, as the name, a NUL byte and "made <inode> <birth time>",
// so that what a kill leaves under the name can be told for the new file it is, recorded or not.
using TemporaryNote = std::function<bool(const QByteArray& relativeName)>;

// What a noted temporary name holds after a kill, and what became of it (recoverTemporary).
// Untold: what stands there cannot be told now (FileCheck's Unknown: no descriptor left, an I/O error), and
// nothing moves.
enum class Recovered { Nothing, RemovedOwn, PutBack, KeptVisible, Failed, Untold };

// Deals with the file that a kill left under a noted temporary name (relative to the spool directory) beside the
// file `relativeName': the caller's own file (FileCheck's Same on `atTemporary': what the caller knows of the
// file at the name, and of the new file it made under the temporary) is removed; any other file goes back to its
// name where that holds nothing or the caller's own file (Same on `atName'; it goes then), and otherwise stays
// under a visible name of its own (`kept' gets it). Nothing when no regular file stands there; Untold where the
// file there cannot be told.
Recovered recoverTemporary(const QString& spoolDirectory, const QByteArray& relativeTemporary,
                           const QByteArray& relativeName, const KnownFile& atTemporary, const KnownFile& atName,
                           QString* kept = nullptr, QString* reason = nullptr);

enum class PlaceResult { Placed, NotOwn, Refused, Failed };

// Puts new contents at the path in place of the caller's own file there. The writer writes a new file beside
// the old one (a hidden temporary name, noted first), synced, with the old one's permission bits; the new file
// then takes the name by an exchange of the two names, and what came out of the name is looked at: the
// caller's own file is removed, anything else (put there after the first look) goes back to its name at once.
// Where the file system offers no exchange (CIFS, FUSE without rename2; NFS offers no rename flag at all), the
// old file moves to a fresh hidden name of its own (noted first), is looked at, and the new file takes the name
// only while nothing stands under it (a rename that replaces nothing, or a hard link): a file put there
// meanwhile stays. So another file at the name is never overwritten, however the calls interleave. NotOwn
// (nothing placed) when the name holds no regular file of the caller's (FileCheck's Same on `own'; Failed where
// that cannot be told); Refused (nothing placed, the old file
// stays) when the spool directory does not let the service put a file there (a sticky directory and a file of
// another user, a directory the service may not write, a read-only file system) or its file system has
// neither rename flags nor hard links; `placed' gets the new file's identity.
// `beforePlacing' gets the new file's identity before it takes the name (false: nothing is placed).
PlaceResult placeOwn(const QString& spoolDirectory, const QString& path, const KnownFile& own,
                     const std::function<bool(QIODevice&)>& writer, const TemporaryNote& note,
                     const std::function<bool(const FileIdentity& written)>& beforePlacing, FileIdentity* placed,
                     QString* reason = nullptr);

// "<inode>-<birth time>" of the spool directory held open (holdSpoolDirectory); empty when none is held. No
// device number: the key survives the file system mounted again under another one.
QString heldDirectoryKey();
// "<inode>-<birth time>" of the directory at the path, the key of what the private state keeps for it; empty when
// it cannot be read.
QString directoryKey(const QString& path);

enum class RemoveResult { Removed, Gone, NotOwn, Failed };

// Removes the caller's own file at the path (FileCheck's Same on `own'; Failed, and nothing moves, where that
// cannot be told: FileCheck's Unknown): the name is moved aside to a hidden temporary name (noted first)
// without replacing anything (by a plain rename where the file system offers no flag: the name is fresh and
// the service's own), what moved is looked at, and only the caller's own file is removed; anything else goes
// back to its name (by a rename that replaces nothing, or a hard link). Gone when nothing stands at the path. NotOwn gives a reason only where the other file
// could not go back to its name (another had taken it meanwhile): it is then kept under the temporary name.
RemoveResult removeOwn(const QString& spoolDirectory, const QString& path, const KnownFile& own,
                       const TemporaryNote& note, QString* reason = nullptr);

// For tests: called with the path between the look at a file and the act on it (placeOwn, removeOwn, and the
// copy of a job's file).
void setBetweenCheckAndAct(const std::function<void(const QString& path)>& pause);
// Calls what setBetweenCheckAndAct set, if anything.
void betweenCheckAndAct(const QString& path);

// For tests: makes placeOwn and removeOwn meet a file system that refuses what some do: RENAME_EXCHANGE (CIFS,
// FUSE without rename2), every rename flag (NFS), or every rename flag and hard links too. A refused flag fails
// with EINVAL, a refused link with EPERM, as those file systems fail them.
enum class Refused { Nothing, Exchange, EveryRenameFlag, EveryRenameFlagAndLinks };
void setRefused(Refused refused);

} // namespace SpoolFile
