#pragma once

// One answer to "is the file found at a job's name still the file the job knows?", for a job file and a page
// alike. The copy of a job's files and its wait, the spool watcher, the clean-up, a page's rewrite, the recovery
// after a kill and the sweep of kept jobs all ask it, each with the one value that says what is known of the file
// (KnownFile, kept with the job), and nothing else decides it: nobody who asks chooses how the file is judged.
//
// What is known of a file:
//   - the identities it was found with (FileIdentity): as the job parsed it, as the job last saw it while it
//     waited for it, as the job holds it now; the identity of a job file's key (its inode and birth time);
//   - the files the job made for the name: each rewrite it put there (as made), and the new file under one of
//     its temporary names, known by the inode noted for it (an identity of no size), or, under a name noted for a
//     new file before any inode was, by being empty and the service's own;
//   - whether the job still waits for the file's writer: from the job's first look at the file until its copy is
//     taken (in any run of the job: the record says which files the job has looked at), and again while the copy
//     it took could not be read. While it waits, whatever the writer does to that same file (grows it, patches
//     its header in place, puts an older time on it) is the file still being written;
//   - the job's own bytes of the file (OwnBytes): its copy of the parsed file (while it has the parsed file's
//     size: a copy of another size was cut short in the state, and holds none of the job's bytes), its own last
//     rewrite, or the bytes that make a job file's key.
//
// What was found at the name (FoundFile): the identity of the regular file that stands there and the file opened
// for reading, or why nothing could be looked at.
//
// The rules, in order; the first that applies gives the verdict:
//
//   found at the name                                                                        verdict
//   nothing, or no regular file (the look failed with ENOENT or ENOTDIR)                      Gone
//   nothing could be looked at for another reason (EMFILE, ENFILE, EIO, EACCES...)            Unknown
//   the new file of a temporary: the inode noted for it (and its birth time, where noted)     Same
//   an empty file of the service's user, under a name noted for a new file before any inode  Same
//   the same file (inode, birth time) as one the job made, of the size and modification
//     time it was made with, whatever its change time (the service's renames and links
//     move that)                                                                             Same
//   not the same file (inode, birth time where both know one) as any identity known or
//     file the job made                                                                      Other
//   the same file as one found, its size, modification and change time as found             Same
//   the same file as one found, its size and modification time as found, its change time
//     unknown (-1: moved by the service's own rename since), and no bytes of the job's to
//     tell                                                                                   Same
//   the same file as one found, changed, while the job waits for its writer                  Written
//   the same file changed, and the job holds no bytes of its own                             Other
//   the same file changed, and it could not be opened, or the file opened is not the one
//     looked at (another inode or device: the name changed in between), or its bytes or
//     the job's could not be read                                                            Unknown
//   the same file changed, holding the job's own bytes (its whole copy, its rewrite, the
//     bytes of its key)                                                                      Same
//   the same file changed, holding other bytes                                               Other
//
// The bytes are read only where the times cannot tell: a file unchanged since it was last found the job's costs
// one stat.

#include "spool/fileidentity.h"

#include <QByteArray>
#include <QVarLengthArray>

class JobKey;

enum class FileVerdict {
    // The file the job knows, unchanged, or changed only in what leaves its bytes the job's own (a touch).
    Same,
    // The file the job knows, changed by its writer while the job still waits for it.
    Written,
    // Another file under the name, or the job's file written over with other bytes.
    Other,
    // Nothing stands at the name, or no regular file.
    Gone,
    // Nothing can be told: the look at the name, or the read that had to decide, failed for another reason than
    // the file's absence (no descriptor left, an I/O error, a denied access). Never taken for Gone or Other: the
    // job waits, or is held with the system's error text.
    Unknown,
};

// Where the job's own bytes of a file are.
struct OwnBytes {
    // The job's state directory (open, not owned), and the names there of its copy of the parsed file and of its
    // own last rewrite; `copySize' is the parsed file's size.
    int state = -1;
    QByteArray copy;
    qint64 copySize = -1;
    QByteArray rewrite;
    // A job file: the bytes that make its key.
    const JobKey* key = nullptr;

    bool any() const { return state >= 0 || key != nullptr; }
    // The copy, whole (of the parsed file's size); false where it is missing or of another size.
    bool copyIsWhole() const;
};

// What is known of one file (see above).
struct KnownFile {
    QVarLengthArray<FileIdentity, 3> found;
    QVarLengthArray<FileIdentity, 2> made;
    bool madeUnnoted = false;
    bool waits = false;
    OwnBytes own;

    // A file known by one identity alone: no bytes, not waited for.
    static KnownFile of(const FileIdentity& identity);
};

// What a look at a name found.
struct FoundFile {
    // The regular file standing there; invalid where nothing was found.
    FileIdentity identity;
    // Open for reading; -1 where it could not be opened (its bytes then tell nothing).
    int fd = -1;
    // Why nothing was found (identity invalid): the system's error of the look.
    int error = 0;

    static FoundFile of(const FileIdentity& identity, int fd = -1);
    static FoundFile missing(int error);
};

namespace FileCheck {

// How a file judged Same is the job's: as it was found, or as the job made it.
enum class Match { Found, Made };

// The verdict on the file found, given what is known of it. `match' gets how a Same file is the job's.
FileVerdict judge(const FoundFile& found, const KnownFile& known, Match* match = nullptr);

// The verdict of a look that found `now' on a file known by one identity: Same (unchanged), Other or Gone.
FileVerdict judge(const FileIdentity& now, const FileIdentity& known);

// True for the system's error of a look that found nothing at the name: no such file (ENOENT), or a directory on
// its way that is none (ENOTDIR). Any other failure tells nothing of the file.
bool isAbsence(int error);

// The same file (inode, and birth time where both know one), whatever it holds now: what a file keeps through
// every write. Only for what needs no verdict: a name's entry seen again in a listing.
bool isSameFile(const FileIdentity& a, const FileIdentity& b);

// The identity as known after the service's own rename of the file: its change time no longer tells.
FileIdentity movedByService(FileIdentity identity);

} // namespace FileCheck
