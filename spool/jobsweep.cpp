#include "spool/jobsweep.h"

#include "core/filedescriptor.h"
#include "core/log.h"
#include "core/platform.h"
#include "spool/filecheck.h"
#include "spool/jobfiles.h"
#include "spool/jobkey.h"
#include "spool/jobrecord.h"
#include "spool/privatestate.h"
#include "spool/statefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The note of when the sweep first missed a job's job file.
const QByteArray absentName = "absent";

// The file a temporary name (".<name>.<random>.tmp", relative to the spool directory) was made for.
QByteArray nameOfTemporary(const QByteArray& temporary)
{
    const int slash = int(temporary.lastIndexOf('/'));
    QByteArray base = temporary.mid(slash + 2);
    base.chop(int(sizeof(".tmp")) - 1);
    base.truncate(base.lastIndexOf('.'));
    return temporary.left(slash + 1) + base;
}

// The temporary names noted in a job's state, each once in the order noted, with the inode and birth time of the
// new file made under it (if any: an identity of no size, known by them alone).
struct NotedTemporaries {
    QList<QByteArray> names;
    QHash<QByteArray, FileIdentity> made;
    // Names noted for new files before they were made.
    QSet<QByteArray> fresh;
};

NotedTemporaries notedTemporaries(const QByteArray& noted)
{
    NotedTemporaries temporaries;
    for (const QByteArray& line : noted.split('\n')) {
        const QList<QByteArray> parts = QByteArray::fromPercentEncoding(line).split('\0');
        if (parts.at(0).isEmpty())
            continue;
        if (!temporaries.names.contains(parts.at(0)))
            temporaries.names.append(parts.at(0));
        if (parts.size() == 2 && parts.at(1).startsWith("made ")) {
            // "made <inode> <birth time>"; a build before noted the inode alone.
            const QList<QByteArray> words = parts.at(1).mid(5).split(' ');
            FileIdentity made;
            made.inode = words.at(0).toULongLong();
            made.bornNs = words.value(1).toLongLong();
            if (made.inode != 0)
                temporaries.made[parts.at(0)] = made;
        }
        if (parts.size() == 2 && parts.at(1) == "new")
            temporaries.fresh.insert(parts.at(0));
    }
    return temporaries;
}

void logRecovered(SpoolFile::Recovered recovered, const QString& spoolDirectory, const QByteArray& temporary,
                  const QByteArray& name, const QString& kept, const QString& reason)
{
    const QString shown = QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + QFile::decodeName(temporary)));
    const QString named = QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + QFile::decodeName(name)));
    switch (recovered) {
    case SpoolFile::Recovered::Nothing:
        break;
    case SpoolFile::Recovered::RemovedOwn:
        logInfo(QStringLiteral("Removed: `%1'. It is the job's own file, left by an interrupted step.").arg(shown));
        break;
    case SpoolFile::Recovered::PutBack:
        logWarning(QStringLiteral("File: `%1' left by an interrupted step is not the job's. It goes back to its name: `%2'.")
                       .arg(shown, named));
        break;
    case SpoolFile::Recovered::KeptVisible:
        logWarning(QStringLiteral("File: `%1' left by an interrupted step is not the job's, and its name: `%2' holds "
                                  "another file. It is kept as: `%3'.")
                       .arg(shown, named, QDir::toNativeSeparators(outsideText(kept))));
        break;
    case SpoolFile::Recovered::Failed:
    case SpoolFile::Recovered::Untold:
        logError(QStringLiteral("Unable to deal with: `%1', left by an interrupted step.").arg(shown), reason);
        break;
    }
}

// Deals with what killed rewrites and removals of the job left under the temporary names it noted: the job's own
// file (as parsed, as it placed it, or a new file it made; the job file itself) goes, any other file goes back to
// its name or stays under a visible one, each with a line. Where the job's record cannot be read, nothing is
// touched: what is the job's cannot be told.
void recoverNoted(int state, const QString& spoolDirectory, const QString& key)
{
    QByteArray noted;
    JobRecord record;
    if (!StateFile::readSmallFile(state, JobRecord::temporariesName, 16 << 20, &noted)
        || JobRecord::read(state, key, &record) != JobRecord::Result::Read)
        return;
    QHash<QString, const JobRecord::File*> files;
    for (const JobRecord::File& file : std::as_const(record.files))
        files.insert(file.relativePath, &file);
    const NotedTemporaries temporaries = notedTemporaries(noted);
    JobFileOwnership jobFile(JobKey::fromText(key));
    bool dealtWith = true;
    for (const QByteArray& temporary : temporaries.names) {
        const QByteArray name = nameOfTemporary(temporary);
        const QString relative = QFile::decodeName(name);
        // What the job knows of the file at the name (a page or its contents file as its record keeps it, the job
        // file by its key), and under the temporary name the new file it made there too: by the inode noted for
        // it, or, noted for a new file before any inode was, by being empty.
        const JobRecord::File* file = files.value(relative);
        const KnownFile atName = file != nullptr ? JobFiles::knownOf(*file, state, StateFile::keptName(relative, ""))
            : relative == record.jobName         ? jobFile.known()
                                                 : KnownFile();
        KnownFile atTemporary = atName;
        const auto made = temporaries.made.constFind(temporary);
        if (made != temporaries.made.cend())
            atTemporary.made.append(*made);
        atTemporary.madeUnnoted = made == temporaries.made.cend() && temporaries.fresh.contains(temporary);
        QString kept;
        QString reason;
        const SpoolFile::Recovered recovered =
            SpoolFile::recoverTemporary(spoolDirectory, temporary, name, atTemporary, atName, &kept, &reason);
        logRecovered(recovered, spoolDirectory, temporary, name, kept, reason);
        dealtWith = dealtWith && recovered != SpoolFile::Recovered::Untold;
    }
    // Every name noted is dealt with; what could not be told is looked at again at the next sweep.
    if (dealtWith)
        ::unlinkat(state, JobRecord::temporariesName.constData(), 0);
}
// The above, and the state's own unfinished new files go too.
void recoverTemporaries(int state, const QString& spoolDirectory, const QString& key)
{
    recoverNoted(state, spoolDirectory, key);
    for (const QByteArray& name : PrivateState::entries(state)) {
        if (name.endsWith(".tmp") && StateFile::regularAt(state, name))
            ::unlinkat(state, name.constData(), 0);
    }
}

// Whether a job file of the key (JobFileOwnership: the key's file holding the key's bytes) stands in the spool
// directory under any name (Same), none does (Gone), or that cannot be told (Unknown: the directory cannot be
// listed, or a job file cannot be opened or read): a job whose record is unreadable may still be present under
// another name.
FileVerdict jobFileOfKeyPresent(const QString& spoolDirectory, const QString& key)
{
    JobFileOwnership jobFile(JobKey::fromText(key));
    const FileDescriptor directory(::open(QFile::encodeName(spoolDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool listed = false;
    const QList<QByteArray> names = directory.valid() ? PrivateState::entries(directory.get(), &listed) : QList<QByteArray>();
    FileVerdict found = listed ? FileVerdict::Gone : FileVerdict::Unknown;
    for (const QByteArray& name : names) {
        if (!name.endsWith(".dxi"))
            continue;
        const FileVerdict verdict = jobFile.judgeFileAt(spoolDirectory, spoolDirectory + QLatin1Char('/') + QFile::decodeName(name));
        if (verdict == FileVerdict::Same)
            return verdict;
        if (verdict == FileVerdict::Unknown)
            found = verdict;
    }
    return found;
}

} // namespace

JobSweep& JobSweep::instance()
{
    static JobSweep sweep;
    return sweep;
}

bool JobSweep::stillWatched(const QString& spoolDirectory, const QString& watchKey, bool held)
{
    // A job whose job file stands as it stood at the last look (its cheap identity, change and birth time
    // included) is still there: neither its record nor its job file is read again.
    const auto seen = watched_.constFind(watchKey);
    if (seen == watched_.cend())
        return false;
    FileIdentity now;
    if ((held ? SpoolFile::identifyInHeldDirectory(seen->name, &now)
              : SpoolFile::identify(spoolDirectory, spoolDirectory + QLatin1Char('/') + QFile::decodeName(seen->name), &now))
        && FileCheck::judge(now, seen->jobFile) == FileVerdict::Same)
        return true;
    watched_.erase(seen);
    return false;
}

QSet<QString> JobSweep::removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse)
{
    QSet<QString> removed;
    const QString spool = SpoolFile::directoryKey(spoolDirectory);
    if (spool.isEmpty())
        return removed;
    FileDescriptor jobs(PrivateState::openDirectory(spool + QStringLiteral("/jobs"), false, nullptr));
    if (!jobs.valid())
        return removed;
    QSet<QString> listed;
    const bool held = spool == SpoolFile::heldDirectoryKey();
    for (const QByteArray& name : PrivateState::entries(jobs.get())) {
        const QString key = QString::fromLatin1(name);
        // The spare directory is no job's (makeSubdirectory checks it when it is taken).
        if (inUse.contains(key) || name == PrivateState::spareName)
            continue;
        const QString watchKey = spool + QLatin1Char('/') + key;
        listed.insert(watchKey);
        if (!stillWatched(spoolDirectory, watchKey, held) && sweepJob(jobs.get(), name, spoolDirectory, spool, watchKey))
            removed.insert(key);
    }
    forgetUnlisted(spool, listed);
    return removed;
}

// True when the job's state went.
bool JobSweep::sweepJob(int jobs, const QByteArray& name, const QString& spoolDirectory, const QString& spoolKey,
                        const QString& watchKey)
{
    const QString key = QString::fromLatin1(name);
    FileDescriptor job(::openat(jobs, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!job.valid() || !PrivateState::isPrivateDirectory(job.get()))
        return false;
    recoverTemporaries(job.get(), spoolDirectory, key);
    JobRecord record;
    const JobRecord::Result read = JobRecord::read(job.get(), key, &record);
    const bool recorded = read == JobRecord::Result::Read;
    // A record that stands but cannot be read now (no descriptor left, an I/O error) tells nothing: the state
    // stays as it is until a later look can read it.
    if (read == JobRecord::Result::Missing && StateFile::regularAt(job.get(), JobRecord::fileName))
        return false;
    FileIdentity present;
    JobFileOwnership jobFile(JobKey::fromText(key));
    const FileVerdict jobFileFound = recorded ? jobFile.judgeFileAt(spoolDirectory, spoolDirectory + QLatin1Char('/') + record.jobName, &present)
                                              : FileVerdict::Gone;
    if (jobFileFound == FileVerdict::Same) {
        // Back, or never gone: an absence noted before is over.
        ::unlinkat(job.get(), absentName.constData(), 0);
        watched_.insert(watchKey, {QFile::encodeName(record.jobName), present});
        return false;
    }
    // A job file that cannot be opened or read now (no descriptor left, an I/O error, a denied access) is not
    // found absent: its day does not start, and nothing of its state goes.
    if (jobFileFound == FileVerdict::Unknown)
        return false;
    const QString jobFilePath = QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + record.jobName));
    const QString statePath = QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + spoolKey
                                                        + QStringLiteral("/jobs/") + key);
    if (!recorded && JobRecord::keptBesides(job.get())) {
        // No record to say which job file is the job's: the state stays while a job file of its key is
        // there (its run holds it, naming the record), and goes with a line once none is.
        if (jobFileOfKeyPresent(spoolDirectory, key) != FileVerdict::Gone)
            return false;
        if (!unremoved_.contains(key))
            logWarning(QStringLiteral("Files kept in: `%1' have no record, and no job file of theirs is in the spool "
                                      "directory. Removing them.")
                           .arg(statePath));
    } else if (recorded && !record.ended()) {
        if (keptWhileAbsent(job.get(), jobFilePath, record.pages()))
            return false;
        // The job's work never ended (held, suspended, stopped): it is dropped here.
        if (!unremoved_.contains(key))
            logWarning(QStringLiteral("Job file: `%1' is gone or has been replaced. Removing the %2 page(s) kept for it.")
                        .arg(jobFilePath)
                        .arg(record.pages()));
    }
    // A job whose workflow ended and whose job file is gone: the last step of its clean-up.
    job.reset();
    return removeJobState(jobs, name, key, statePath);
}

// True while the state of a job whose job file is gone is kept: from the first look that missed the job file
// (noted in the state, told once) for a day.
bool JobSweep::keptWhileAbsent(int state, const QString& jobFile, int pages) const
{
    if (keptWhileAbsentMs_ <= 0)
        return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QByteArray since;
    if (StateFile::readSmallFile(state, absentName, 64, &since)) {
        bool read = false;
        const qint64 first = since.trimmed().toLongLong(&read);
        if (read)
            return now - first < keptWhileAbsentMs_;
    }
    // A note that a power failure emptied is written anew: the day starts again.
    if (!StateFile::writeFileAt(state, absentName, QByteArray::number(now) + '\n', nullptr, false) || !since.isEmpty())
        return true;
    logWarning(QStringLiteral("Job file: `%1' is gone or has been replaced. The %2 page(s) kept for it stay for a day: "
                              "the job file put back is the same job.")
                .arg(jobFile)
                .arg(pages));
    return true;
}

bool JobSweep::removeJobState(int jobs, const QByteArray& name, const QString& key, const QString& statePath)
{
    if (PrivateState::removeDirectory(jobs, name, JobRecord::fileName)) {
        unremoved_.remove(key);
        return true;
    }
    if (!unremoved_.contains(key)) {
        unremoved_.insert(key);
        logError(QStringLiteral("Unable to remove the files kept in: `%1'.").arg(statePath), systemErrorText(errno));
    }
    return false;
}

void JobSweep::forgetUnlisted(const QString& spoolKey, const QSet<QString>& listed)
{
    // Jobs that ended since, or whose state went otherwise, are watched no more.
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (it.key().startsWith(spoolKey + QLatin1Char('/')) && !listed.contains(it.key()))
            it = watched_.erase(it);
        else
            ++it;
    }
}

void JobSweep::removeSpoolState(const QString& spoolKey, const QSet<QString>& inUse)
{
    if (spoolKey.isEmpty())
        return;
    FileDescriptor spool(PrivateState::openDirectory(spoolKey, false, nullptr));
    if (spool.valid()) {
        FileDescriptor jobs(::openat(spool.get(), "jobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (jobs.valid() && PrivateState::isPrivateDirectory(jobs.get())) {
            for (const QByteArray& name : PrivateState::entries(jobs.get())) {
                if (!inUse.contains(QString::fromLatin1(name)))
                    PrivateState::removeDirectory(jobs.get(), name, JobRecord::fileName);
            }
            jobs.reset();
            ::unlinkat(spool.get(), "jobs", AT_REMOVEDIR);
        }
        spool.reset();
        FileDescriptor root(PrivateState::openDirectory(QString(), false, nullptr));
        if (root.valid())
            ::unlinkat(root.get(), QFile::encodeName(spoolKey).constData(), AT_REMOVEDIR);
    }
    FileDescriptor root(PrivateState::openDirectory(QString(), false, nullptr));
    if (root.valid())
        ::unlinkat(root.get(), QFile::encodeName(spoolKey + QStringLiteral(".lock")).constData(), 0);
}
