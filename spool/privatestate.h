#pragma once

// The service's private state: a directory that only the service creates and writes, outside the spool
// directory, so that nobody who can write the spool can plant, change or remove what the service keeps for
// itself (the lock of a spool directory, the originals of rewritten pages, the identifiers a job has sent).
//
// It is "orvello" under $XDG_STATE_HOME, or under ~/.local/state when that variable is not set. Every level of
// it is created with mode 0700 and checked at every use: a directory, not a symbolic link, owned by the
// service's user, with no access for group or others. It should lie on the spool directory's file system:
// originals are then kept as hard links and rewritten pages take their place by a rename; elsewhere
// originals are copies and new page contents are written beside the page.

#include "core/filedescriptor.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace PrivateState {

// The path of the private state directory.
QString rootPath();

// Opens the directory below the private state directory named by `relative' ('/'-separated names; empty: the
// private state directory itself), creating missing levels when `create' is set. Returns the open directory,
// or an empty descriptor with a reason (a level that is missing when `create' is not set gives ENOENT in errno
// and the reason "missing").
FileDescriptor openDirectory(const QString& relative, bool create, QString* reason = nullptr);

// Opens the directory `name' in an open private directory as openDirectory opens each level: made first when
// `create' is set, never through a link, and checked.
FileDescriptor openSubdirectory(int parent, const QByteArray& name, bool create, QString* reason = nullptr);

// True when the descriptor is a directory fit to hold private state (owner and mode as above).
bool isPrivateDirectory(int descriptor, QString* reason = nullptr);

// Every entry name of an open directory (the descriptor stays open and keeps its place). `listed' tells whether
// the whole directory was read: a listing that failed (no descriptor left, a read error) is not an empty one.
QList<QByteArray> entries(int directory, bool* listed = nullptr);

// Removes a directory below an open private directory with every regular file in it (one level: the job
// directories hold files only); the file `last' goes after every other one, and stays while any other stays.
// Anything else in it stays, and so does the directory then. True when the directory is gone.
bool removeDirectory(int parent, const QByteArray& name, const QByteArray& last = QByteArray());

// The name of the one empty directory that a spool's jobs directory keeps for its next job (retireDirectory,
// makeSubdirectory): a directory made and removed for each job costs the file system several times what one
// renamed costs. A name no job's key has.
extern const QByteArray spareName;

// Makes the directory `name' in an open private directory and opens it as openSubdirectory does: the spare
// directory takes the name where it is an empty private directory (checked before it is renamed), else a new
// directory is made, and a spare that holds anything is removed. The directory is empty; where something stands
// under the name already, nothing is opened.
FileDescriptor makeSubdirectory(int parent, const QByteArray& name, QString* reason = nullptr);

// Removes the directory's files as removeDirectory does; the emptied directory then becomes the spare one where
// there is none yet, and is removed otherwise. True when nothing is left under its name.
bool retireDirectory(int parent, const QByteArray& name, const QByteArray& last = QByteArray());

// For tests: called with "<directory>/<file>" before removeDirectory removes each file.
void setBeforeRemoving(const std::function<void(const QByteArray& file)>& pause);

} // namespace PrivateState
