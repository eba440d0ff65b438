#pragma once

// The look over every job kept in the private state for a spool directory: what belongs to no job present
// there goes. The state of a job whose workflow has not ended outlives a short absence of its job file (an
// operator parks a held job's file elsewhere and puts it back): it is kept for a day from the look that first
// missed the job file (told at WARNING: the job's work never ended), and a job file of its key put back meanwhile
// is the same job; then it goes with a WARNING line naming the job file and its page count. The state of an ended job goes once its job file is gone, and so
// do files that a killed rewrite or removal left under the temporary names it noted.
//
// A job whose job file stands as it stood at the last look is not looked at again (its record and job file are
// not read again), and a state that cannot be removed is told once: the sweep keeps both for the process.

#include "spool/spoolfile.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

class JobSweep {
public:
    // The sweep of the process: its caches hold for the process's life.
    static JobSweep& instance();

    // Removes what belongs to no job present in the spool directory. The state of the jobs whose keys are in
    // `inUse' (a suspended job) stays whole. Returns the keys of the jobs whose state went.
    QSet<QString> removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse = {});
    // How long the state of a job whose job file is gone is kept; tests shorten it (0: not kept).
    static constexpr qint64 aDayMs = 24LL * 60 * 60 * 1000;
    void setKeptWhileAbsent(qint64 milliseconds) { keptWhileAbsentMs_ = milliseconds; }
    // Removes what is kept for the spool directory of that key (its lock and its jobs), but the jobs in use.
    static void removeSpoolState(const QString& spoolKey, const QSet<QString>& inUse);

private:
    // A job whose job file had its key at the last look: the job file's name and its identity then.
    struct WatchedJob {
        QByteArray name;
        FileIdentity jobFile;
    };

    bool stillWatched(const QString& spoolDirectory, const QString& watchKey, bool held);
    bool sweepJob(int jobs, const QByteArray& name, const QString& spoolDirectory, const QString& spoolKey,
                  const QString& watchKey);
    bool keptWhileAbsent(int state, const QString& jobFile, int pages) const;
    bool removeJobState(int jobs, const QByteArray& name, const QString& key, const QString& statePath);
    void forgetUnlisted(const QString& spoolKey, const QSet<QString>& listed);

    // By "<spool key>/<job key>".
    QHash<QString, WatchedJob> watched_;
    // The keys whose state could not be removed, told once each.
    QSet<QString> unremoved_;
    qint64 keptWhileAbsentMs_ = aDayMs;
};
