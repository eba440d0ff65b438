#pragma once

// One answer to "is the file found at a job's name still the file the job knows?", for a job file and a page
// alike. The copy of a job's files and its wait, the spool watcher, the clean-up, the recovery after a kill and
// the sweep of kept jobs all ask it, and nothing else decides it.
//
// What the job knows of a file: one or more identities it found or made the file with (FileIdentity), and,
// from the moment it holds bytes of its own for it (its copy of a page, its own rewrite, the digest of a job
// file that is its key), a way to compare a file's bytes with them. While the job still waits for a page to be
// written (from its first look at the page until its copy is taken) and holds no bytes of it, the file is its
// writer's: whatever the writer does to that same file (grows it, patches its header in place, puts an older
// time on it) is the file still being written. Once the job has stopped waiting without a copy (a copy that
// could not be made held it), a change makes it another file.
//
//   found at the name            same inode and   size, modification and     the job's own bytes    verdict
//                                birth time        change time as known
//   nothing, or no regular file        -                   -                       -                   Gone
//   a file                             no                  -                       -                   Other
//   a file                             yes                 yes                     -                   Same
//   a file                             yes                 no                      none: it waits      Written
//   a file                             yes                 no                      the same            Same
//   a file                             yes                 no                      others, or none     Other
//                                                                                  and it waits no more
//
// "As known" is to one of the identities known. A change time unknown in the identity known (-1: the service's
// own rename moved it) is not compared: size and modification time are, and where the job holds bytes of its
// own, the bytes decide too (an in-place write that puts the old size and time back is told by its bytes). A
// birth time is compared where both identities have one. The bytes are read only where the times cannot
// tell: a file unchanged since it was last found the job's costs one stat.

#include "spool/fileidentity.h"

#include <QList>

#include <functional>

enum class FileVerdict {
    // The file the job knows, unchanged, or changed only in what leaves its bytes the job's own (a touch).
    Same,
    // The file the job knows, changed by its writer while the job holds no bytes of its own yet.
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

namespace FileCheck {

// Compares the bytes of the file open as `fd' (identified as `found') with the job's own bytes of it. Empty: the
// job holds none and still waits for the file to be written. noOwnBytes: it holds none and waits no more.
using SameBytes = std::function<bool(int fd, const FileIdentity& found)>;
extern const SameBytes noOwnBytes;

// The verdict on the file found (null or invalid: nothing found), open as `fd' for reading (-1 where it cannot
// be opened: then the bytes tell nothing, and a file whose times moved is Other once the job holds bytes).
FileVerdict judge(const FileIdentity* found, int fd, const FileIdentity* known, qsizetype count,
                  const SameBytes& sameBytes = {});
FileVerdict judge(const FileIdentity* found, int fd, const QList<FileIdentity>& known, const SameBytes& sameBytes = {});
FileVerdict judge(const FileIdentity* found, int fd, const FileIdentity& known, const SameBytes& sameBytes = {});

// True for the system's error of a look that found nothing at the name: no such file (ENOENT), or a directory on
// its way that is none (ENOTDIR). Any other failure (EMFILE, ENFILE, EIO, EACCES...) tells nothing of the file.
bool isAbsence(int error);

// The same file (inode, and birth time where both know one), whatever it holds now: what a file keeps through
// every write. Only for what needs no verdict: a name's entry seen again in a listing.
bool isSameFile(const FileIdentity& a, const FileIdentity& b);

// The identity as known after the service's own rename of the file: its change time no longer tells.
FileIdentity movedByService(FileIdentity identity);

} // namespace FileCheck
