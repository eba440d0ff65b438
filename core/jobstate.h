#pragma once

// What the service keeps for a job outside the spool directory, in its private state (core/privatestate.h):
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

class Job;

namespace JobState {

// The lock file of the spool directory in the private state; empty with a reason when the private state
// cannot be used.
QString spoolLockPath(const QString& spoolDirectory, QString* reason = nullptr);

// Removes what belongs to no job present in the spool directory: the directories of jobs whose job file is
// gone or was replaced, new page contents left by a rewrite that was interrupted (in the private state and,
// where the private state lies on another file system, hidden beside the pages in the spool directory).
void removeLeftovers(const QString& spoolDirectory);

// Keeps the page's present bytes as its original for the job, unless one is kept already. False with a
// reason when none can be kept.
bool keepOriginal(const Job& job, const QString& pagePath, QString* reason = nullptr);

// Puts the original of every page of the job that has one back in the page's place. Stops at the first one
// that cannot be put back, with an ERROR line, and returns false: the job must not run on its edited pages.
bool restoreOriginals(Job& job);

// Removes everything kept for the job.
void remove(const Job& job);

// The open directory of the job's state (created when missing), or -1 with a reason. The caller closes it.
int openJobDirectory(const Job& job, QString* reason = nullptr);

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
