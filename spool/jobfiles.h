#pragma once

// The files a job names (its pages and its contents file), owned by one object from the parse to the job's end.
//
// A name in the spool directory is no identity: a driver reuses page names, and a page can be written over in
// place, renamed over or deleted at any moment. So once the service has parsed a job, it copies every file the
// job names into the job's private state (spool/privatestate.h), checking before and after each copy that the
// file is still the one the parse found, and from then on the job reads only its copies and its own rewrites
// of them. Whether a file found at a job's name is the job's (the same, still being written by its writer,
// another, or gone) is FileCheck's verdict (spool/filecheck.h), asked with what the job knows of the file. What the job parsed (each file's path and identity) and what it put in the spool directory itself
// is written to a record there before the workflow starts; every later run of the same job (after a stop, a
// kill, a hold, a suspension or a retry) uses that record and those copies, and never learns its files afresh
// from the names.
//
// The job's state lies below "<spool directory's inode>-<birth time>/jobs/<job key>", where the job key is the
// job file's inode, birth time and a digest of its contents: touching a job file (to run a held job again)
// keeps its key; a job file with other contents, or another file under the name, is another job. No device
// number is part of a key: the same file system mounted again under another number keeps its jobs.
//
// The record also tells the job's phase (taken, done, cleaned), written before each phase's first act, so that
// a job whose workflow ended only finishes its clean-up at a later run; its state goes only once its job file
// is gone from the spool directory.
//
// The spool directory still shows each rewrite of a page (a command that a job runs reads its pages by path):
// a rewrite takes a page's place, and the job's clean-up removes a page, only while the name holds the job's
// own file, by an act that is itself checked (spool/spoolfile.h, placeOwn and removeOwn). The temporary names
// used for that are noted in the job's state first; what a kill leaves under them is judged at the next start
// by what it holds (the job's own file goes, any other goes back to its name or stays under a visible one).

#include "spool/filecheck.h"
#include "spool/jobrecord.h"
#include "spool/spoolfile.h"

#include "core/filedescriptor.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class Job;
class QFile;
class QIODevice;

class JobFiles {
public:
    // Where a job's life stands (see JobRecord::Phase).
    using Phase = JobRecord::Phase;

    // Takes note of a file the parse found: its canonical path and identity.
    void add(const QString& path, bool isContentsFile, const FileIdentity& identity);

    // Makes the job's record and its copies, or takes those of an earlier run of the same job, and starts the
    // job over from the files it parsed (a page that the job's earlier run rewrote shows the driver's bytes in
    // the spool directory again). False after the ERROR line, with the job held: its state cannot be used, a
    // file is no longer the one the job parsed (or changed while it was copied), or a copy cannot be made. A
    // job never falls back to reading its files by name.
    // `takenBefore': this service took the job before (its state must be there still; a job whose state is gone
    // is held, never run as new).
    // `watchOnly': the job's earlier run could not read a page, and the job is offered again only to see whether
    // its driver has gone on writing that page since: unless a page is copied anew,
    // the job does not run (take() is false, and waiting() tells whether the watch goes on).
    bool take(Job& job, bool takenBefore = false, bool watchOnly = false);
    // After take() failed without holding the job: a page is still being written (it changes, or its copy ends
    // before its picture). The job waits: it is to be offered again, and its next run copies the page again
    // while it is the same file (inode and birth time).
    bool waiting() const { return waiting_; }
    // After a run that held the job: a page that the run could not read was last seen changing within the quiet
    // period. The job is to be offered again (take()'s
    // `watchOnly') so that a page its driver finishes is copied again.
    bool watchesPages() const;

    // Takes note of whether the job's run could read its page at the path. A failure names the job's copy in
    // the reason, which the run's ERROR line gives.
    void noteRead(const Job& job, const QString& path, bool read, QString* reason = nullptr);

    // The job's phase as its record says (Taken for a job just taken).
    Phase phase() const { return phase_; }
    // Writes the phase into the job's record before its first act. False with the ERROR line when the
    // record cannot be written: the phase's acts must not start then.
    bool enterPhase(const Job& job, Phase phase);
    // True while the job file with the job's key stands in the spool directory, or may (it cannot be opened or
    // read now for another reason than its absence).
    bool jobFileIsThere(const Job& job) const;
    // What the state kept for the job of that key says of the file at the path: nothing (no state, or a record
    // that does not name it); that its record names it, for a job whose workflow has not ended or has; or that
    // the state holds kept files but no readable record (which files are the job's cannot be told).
    enum class Recorded { No, Named, NamedForEndedJob, Unreadable };
    static Recorded recorded(const QString& spoolDirectory, const QString& jobKey, const QString& path);
    // True once take() has succeeded. A job handled outside the service's run (a test, a benchmark) has no
    // copies: it reads its files by name, each open checked against the identity it parsed or last wrote.
    bool isTaken() const { return !stateDirectory_.isEmpty(); }

    // The identity the job holds for the file at the path (as parsed, or as it last wrote the file into the
    // spool directory); invalid for a path the job does not name.
    FileIdentity identity(const QString& path) const;
    void setIdentity(const QString& path, const FileIdentity& identity);

    // Opens the job's own bytes of the file at the path for reading: its copy, or its own last rewrite. When
    // that cannot be had, the job is held with an ERROR line that names the file, and the result is null.
    std::unique_ptr<QFile> open(Job& job, const QString& path, QString* reason = nullptr);

    // Replaces the job's file at the path by what the writer writes: the new contents become the job's own
    // bytes, and take the file's place in the spool directory while that place holds the job's file; where
    // another file stands there now, it stays, with a WARNING, and the job goes on with its own. False with a
    // reason when nothing was replaced.
    bool rewrite(Job& job, const QString& path, const std::function<bool(QIODevice&)>& writer,
                 QString* reason = nullptr);

    // After an outside command had the paths: a WARNING for each file at a job's path that is not the job's
    // (the command's edits are not taken; the job goes on with its own files).
    void warnAboutFilesNotTheJobs(const Job& job) const;

    // Removes the job's own file at the path from the spool directory (see SpoolFile::removeOwn); the job file
    // itself while it has the job's key (JobFileOwnership).
    SpoolFile::RemoveResult removeFromSpool(const Job& job, const QString& path, QString* reason) const;

    // Removes everything kept for the job; false with a reason when something of it stays.
    bool removeState(QString* reason = nullptr) const;
    // Where the job's state lies (for the log).
    QString statePath() const;

    // The job's state directory, opened (created when asked); empty with a reason when it cannot be used or the
    // job has none (it was not taken).
    FileDescriptor openState(bool create, QString* reason = nullptr) const;

    // Reads or writes (anew, synced) a small file of the job's own in its state; false when there is none.
    bool readStateFile(const QByteArray& name, qint64 limit, QByteArray* contents) const;
    bool writeStateFile(const QByteArray& name, const QByteArray& contents, QString* reason = nullptr) const;

    // The key of a job file: its inode, birth time and a digest of its bytes (no device number: the key survives
    // the file system mounted again under another one).
    static QString jobKey(const FileIdentity& identity, const QByteArray& bytes);

    // Removes what belongs to no job present in the spool directory: the state of jobs whose job file is gone or
    // was replaced (with a WARNING naming the job file and its page count), and files that a killed rewrite or
    // removal left under the temporary names it noted. The state of the jobs whose keys are in `inUse' (a
    // suspended job) stays whole.
    // Returns the keys of the jobs whose state went (see JobSweep: a job whose job file is gone keeps its state
    // for a day).
    static QSet<QString> removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse = {});
    // Removes what is kept for the spool directory of that key (its lock and its jobs), but the jobs in use.
    static void removeSpoolState(const QString& spoolKey, const QSet<QString>& inUse);

    // The job's key below its spool directory's state, once taken.
    const QString& stateDirectory() const { return stateDirectory_; }

    // What a job knows of one of its files, as its record keeps it (see FileCheck): the identities it parsed and
    // last saw the file with, the rewrites it made for it, whether it still waits for its writer (from its first
    // look at the file until its copy is taken, and again while the copy it took could not be read), and its own
    // bytes in the job's state directory `state' (its copy and its rewrite, under the names that start with
    // `stateBase', StateFile::keptName of the file's path; none where `state' is -1). The one builder of what a
    // job knows of its files: for its runs and for the recovery after a kill alike.
    static KnownFile knownOf(const JobRecord::File& file, int state, const QByteArray& stateBase);

private:
    // A file of the job: what its record keeps of it, and what this run holds of it.
    struct Entry : JobRecord::File {
        QString path;
        // The file the job holds at the path now (as parsed, or its last placed rewrite).
        FileIdentity current;
        // The job's bytes are its own rewrite (in its state), not the copy of the parsed file.
        bool rewritten = false;
        // The start of the names of what the state keeps of the file (see stateName).
        QByteArray stateBase;
    };

    enum class CopyStep { Kept, Copied, Wait, Hold };

    void nameEntries();
    QByteArray stateName(const Entry& entry, const char* suffix) const;
    Entry* find(const QString& path);
    const Entry* find(const QString& path) const;
    // What the job knows of the entry's file (knownOf), with the file as the job holds it now; no bytes of its
    // own for a job that is not taken.
    KnownFile known(const Entry& entry) const;
    JobRecord::Result readRecord(int state, const Job& job, bool* complete, QString* reason);
    bool writeRecord(int state, bool complete, const Job& job, QString* reason, bool sync = false) const;
    JobRecord record(const Job& job, bool complete) const;
    bool writeRecordHead(int state, const Job& job, bool complete) const;
    bool holdUntaken(Job& job, const QString& error, const QString& reason);
    // Leaves a job that waits for its pages (no ERROR, not held): false, for take()'s return.
    bool stopWaiting();
    FileDescriptor openJobState(const Job& job, bool takenBefore, bool* made, QString* error, QString* reason);
    bool noteComplete(int state, const Job& job, bool complete, bool unsettled, QString* reason) const;
    bool copyFiles(Job& job, int state, bool* copied);
    CopyStep copyEntry(Job& job, int state, Entry& entry, qint64 now);
    CopyStep judgeCopy(Job& job, int state, Entry& entry, QFile& file, const FileIdentity& identity, qint64 now);
    CopyStep waitFor(Job& job, int state, Entry& entry, const FileIdentity& seen, qint64 now, bool cut,
                     const QString& why);
    bool keepsCopy(Entry& entry, qint64 now, bool* replaced) const;
    bool startOver(Job& job, int state);
    bool place(Job& job, int state, Entry& entry, const QByteArray& source, QString* reason);
    bool noteTemporary(const QByteArray& relativeName) const;

    QList<Entry> entries_;
    Phase phase_ = Phase::Taken;
    bool waiting_ = false;
    // A page was copied anew in the last take().
    bool copiedAnew_ = false;
    QString spoolDirectory_;
    QString stateDirectory_;
    // The job's state directory, open from take() on (shared by the copies of a job).
    std::shared_ptr<const FileDescriptor> stateFd_;
};
