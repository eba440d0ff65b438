#pragma once

// What the service keeps for a job outside the spool directory, in its private state (spool/privatestate.h):
// one directory per job, named after the job's identity (the job file's device, inode and modification time)
// below a directory named after the spool directory's device and inode. It holds
//
// - the originals of the job's pages: page actions rewrite pages in place, so that a job run again from its
//   job file (the service was stopped in the middle of the job, or the job was held and the service started
//   again) edits the driver's pages and not the results of its earlier run, the first rewrite of a page keeps
//   the page's bytes here; a job that starts from its job file puts them back first. A job resumed after a
//   suspension keeps its edits: it goes on from where it stopped;
// - the new contents of a page being rewritten, until they take the page's place;
// - the Study, Series and SOP Instance UIDs each page was sent with, so that a job run again sends the same
//   instances and not a second study.
//
// Only the job that made an original gets it back: a job file put in another's place (or the same name
// written again) is another job. The job's clean-up removes its directory; at start, directories of jobs
// whose job file is gone are removed unused.

#include <QString>

#include <functional>
#include <memory>

class Job;
class QFile;
class QIODevice;

namespace JobState {

// The lock file of the spool directory in the private state; empty with a reason when the private state
// cannot be used.
QString spoolLockPath(const QString& spoolDirectory, QString* reason = nullptr);

// Removes what belongs to no job present in the spool directory: the directories of jobs whose job file is
// gone or was replaced, new page contents left by a rewrite that was interrupted (in the private state and,
// where the private state lies on another file system, hidden beside the pages in the spool directory).
void removeLeftovers(const QString& spoolDirectory);

// Pins every file the job names (its pages and its contents file) when the job has been parsed: a hard link
// in the job's state to the very file that was parsed, so that the job goes on reading its own files whatever
// is put under their names later. A file pinned by an earlier run of the same job (run again after a stop or a
// hold) stays the job's file. False with an ERROR line when a file is no longer the one that was parsed: the
// job must not run. Where the private state lies on another file system no pin can be had; the job then
// reads its files by name, and each open checks that it is still the job's file.
bool pinFiles(Job& job);

// Opens the job's file at the path for reading: its pin, or the file at the path where there is none. The
// file must be the one the job recorded (device, inode, size, modification time: as parsed, or as the job
// itself last wrote it). When it is not (the page was rewritten in place, or another file stands under its
// name), the job is held with an ERROR line that names the file, and the result is null with that reason.
std::unique_ptr<QFile> openFile(Job& job, const QString& path, QString* reason = nullptr);

// Replaces the job's file at the path by what the writer writes, as the job's own rewrite: the new contents
// become the job's file (its pin and its recorded identity) and take the file's place in the spool directory
// while that place still holds the job's file; where another file stands there now, it is left alone with a
// WARNING and the job goes on with its own. When the job's file is no longer the one it recorded, the job is
// held as by openFile. False with a reason when nothing was replaced.
bool rewriteFile(Job& job, const QString& path, const std::function<bool(QIODevice&)>& writer,
                 QString* reason = nullptr);

// Keeps the page's present bytes as its original for the job, unless one is kept already. False with a
// reason when none can be kept.
bool keepOriginal(const Job& job, const QString& pagePath, QString* reason = nullptr);

// Puts the original of every page of the job that has one back in the page's place. Stops at the first one
// that cannot be put back, with an ERROR line, and returns false: the job must not run on its edited pages.
bool restoreOriginals(Job& job);

// Removes everything kept for the job.
void remove(const Job& job);

// The instance UIDs of one page (numbered from 1) as a run of the job sent them.
struct InstanceUids {
    QString study;
    QString series;
    QString sopInstance;
};

// True when an earlier run of the job kept the UIDs of the page. Both functions serve only the job whose run
// is active (ActiveJob below): a job handled outside the service's run keeps nothing.
bool readInstanceUids(const Job& job, int page, InstanceUids* uids);
// Keeps the UIDs of the page before it is sent. False with a reason when they cannot be kept.
bool keepInstanceUids(const Job& job, int page, const InstanceUids& uids, QString* reason = nullptr);

// The job whose workflow runs now, while an object of this class lives (one job at a time): page rewrites
// keep their originals and write their new contents in its state, and take note of the pages' new identities.
class ActiveJob {
public:
    explicit ActiveJob(Job& job);
    ~ActiveJob();
    ActiveJob(const ActiveJob&) = delete;
    ActiveJob& operator=(const ActiveJob&) = delete;

    // The running job, or null.
    static Job* job();

private:
    Job* previous_;
};

} // namespace JobState
