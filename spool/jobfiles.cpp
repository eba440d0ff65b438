#include "spool/jobfiles.h"

#include "core/log.h"
#include "core/platform.h"
#include "pages/pagecompleteness.h"
#include "spool/filecheck.h"
#include "spool/job.h"
#include "spool/jobkey.h"
#include "spool/jobsweep.h"
#include "spool/privatestate.h"
#include "spool/statefile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QVarLengthArray>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using StateFile::copyInto;
using StateFile::temporaryName;

namespace {

// How long a page that is still being written may stand unchanged before the job goes on with it as it is.
constexpr qint64 pageQuietPeriodNs = 60LL * 1000000000;


QString fileLine(bool isContentsFile, const QString& path, const QString& text)
{
    return QStringLiteral("%1: `%2' %3")
        .arg(isContentsFile ? QStringLiteral("Contents file") : QStringLiteral("Image file"), QDir::toNativeSeparators(path),
             text);
}

const QString notTheJobsFile = QStringLiteral("it is not the file the job read");

void holdJob(Job& job, bool isContentsFile, const QString& path, const QString& text, const QString& detail,
             QString* reason)
{
    logError(fileLine(isContentsFile, path, text), detail);
    job.setHeld(true);
    setReason(reason, detail.isEmpty() ? notTheJobsFile : detail);
}


} // namespace


void JobFiles::add(const QString& path, bool isContentsFile, const FileIdentity& identity)
{
    Entry entry;
    entry.path = path;
    entry.isContentsFile = isContentsFile;
    entry.parsed = identity;
    entry.current = identity;
    entries_.append(entry);
}

JobFiles::Entry* JobFiles::find(const QString& path)
{
    for (Entry& entry : entries_) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

const JobFiles::Entry* JobFiles::find(const QString& path) const
{
    return const_cast<JobFiles*>(this)->find(path);
}

void JobFiles::nameEntries()
{
    for (Entry& entry : entries_) {
        entry.relativePath = SpoolFile::relativePath(spoolDirectory_, entry.path);
        entry.stateBase = StateFile::keptName(entry.relativePath, "");
    }
}

// What the state keeps of one of the job's files: the file's path below the spool directory, hashed to a name
// of fixed length (worked out once, when the job is taken), and a suffix for what it is: the copy of the parsed
// file, or the job's own rewrite.
QByteArray JobFiles::stateName(const Entry& entry, const char* suffix) const
{
    return entry.stateBase + suffix;
}

FileIdentity JobFiles::identity(const QString& path) const
{
    const Entry* entry = find(path);
    return entry != nullptr ? entry->current : FileIdentity();
}

void JobFiles::setIdentity(const QString& path, const FileIdentity& identity)
{
    if (Entry* entry = find(path))
        entry->current = identity;
}

KnownFile JobFiles::knownOf(const JobRecord::File& file, int state, const QByteArray& stateBase)
{
    KnownFile known;
    if (file.unsettled)
        known.found.append(file.lastSeen);
    known.found.append(file.parsed);
    for (const FileIdentity& placed : file.placed)
        known.made.append(placed);
    known.waits = file.unsettled || file.unreadable || !file.looked;
    if (state >= 0) {
        known.own.state = state;
        known.own.copy = stateBase + ".copy";
        known.own.copySize = file.parsed.size;
        known.own.rewrite = stateBase + ".rewrite";
    }
    return known;
}

KnownFile JobFiles::known(const Entry& entry) const
{
    // A job outside the service's run keeps no bytes of its own: its files are known by their identities alone.
    KnownFile known = knownOf(entry, isTaken() && stateFd_ != nullptr ? stateFd_->get() : -1, entry.stateBase);
    if (entry.current.inode != entry.parsed.inode || entry.current.changedNs != entry.parsed.changedNs)
        known.found.append(entry.current);
    return known;
}

QString JobFiles::jobKey(const FileIdentity& identity, const QByteArray& bytes)
{
    return JobKey::of(identity, bytes).text();
}

FileDescriptor JobFiles::openState(bool create, QString* reason) const
{
    if (stateDirectory_.isEmpty()) {
        setReason(reason, QStringLiteral("the job has no state"));
        return FileDescriptor();
    }
    // The directory that take() opened and checked, held for the job's life: not walked and checked again from
    // the private state's root at every use. One removed meanwhile stays removed: nothing is made in it.
    if (!create && stateFd_ != nullptr && stateFd_->valid()) {
        FileDescriptor state(::fcntl(stateFd_->get(), F_DUPFD_CLOEXEC, 0));
        if (!state.valid())
            setReason(reason, systemErrorText(errno));
        return state;
    }
    return PrivateState::openDirectory(stateDirectory_, create, reason);
}

bool JobFiles::readStateFile(const QByteArray& name, qint64 limit, QByteArray* contents) const
{
    const FileDescriptor state = openState(false);
    return state.valid() && StateFile::readSmallFile(state.get(), name, limit, contents);
}

bool JobFiles::writeStateFile(const QByteArray& name, const QByteArray& contents, QString* reason) const
{
    const FileDescriptor state = openState(false, reason);
    return state.valid() && StateFile::writeFileAt(state.get(), name, contents, reason);
}

bool JobFiles::noteTemporary(const QByteArray& relativeName) const
{
    if (!isTaken())
        return true;
    const FileDescriptor state = openState(false);
    return state.valid() && StateFile::appendLine(state.get(), JobRecord::temporariesName, relativeName.toPercentEncoding());
}


JobRecord JobFiles::record(const Job& job, bool complete) const
{
    JobRecord record;
    record.jobName = job.jobFile().fileName();
    record.jobKey = job.jobKey();
    record.complete = complete;
    record.phase = phase_;
    for (const Entry& entry : entries_) {
        record.files.append(entry);
        if (entry.relativePath.isEmpty())
            record.files.last().relativePath = SpoolFile::relativePath(job.spoolDirectory(), entry.path);
    }
    return record;
}

bool JobFiles::writeRecordHead(int state, const Job& job, bool complete) const
{
    // The head alone: its lines of files are not written.
    JobRecord head;
    head.jobName = job.jobFile().fileName();
    head.jobKey = job.jobKey();
    head.complete = complete;
    head.phase = phase_;
    return head.writeHead(state);
}

bool JobFiles::writeRecord(int state, bool complete, const Job& job, QString* reason, bool sync) const
{
    // Not synced but where asked (a phase): like the copies, a record that a power failure damaged holds the
    // job, and a copy cut short is made again while the spool's file is the one the record names.
    return record(job, complete).write(state, reason, sync);
}

// Takes the parsed identities and the job's own placements from the record of an earlier run: they, not what
// the names show now, say which files are the job's. Not Read when the record does not describe this job's
// files; OtherJob when it is another job's (it names another key, or, written before records named keys,
// another job file).
JobRecord::Result JobFiles::readRecord(int state, const Job& job, bool* complete, QString* reason)
{
    JobRecord recorded;
    const JobRecord::Result result = JobRecord::read(state, job.jobKey(), &recorded, reason);
    if (result != JobRecord::Result::Read)
        return result;
    if (recorded.jobKey.isEmpty() && recorded.jobName != job.jobFile().fileName()) {
        setReason(reason, QStringLiteral("the record is of job file: `%1'").arg(outsideText(recorded.jobName)));
        return JobRecord::Result::OtherJob;
    }
    bool matches = recorded.files.size() == entries_.size();
    for (int i = 0; matches && i < entries_.size(); ++i)
        matches = recorded.files.at(i).relativePath == entries_.at(i).relativePath;
    if (!matches) {
        setReason(reason, QStringLiteral("the job's record names other files"));
        return JobRecord::Result::Damaged;
    }
    for (int i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        const bool isContentsFile = entry.isContentsFile;
        static_cast<JobRecord::File&>(entry) = recorded.files.at(i);
        entry.isContentsFile = isContentsFile;
        entry.current = entry.parsed;
    }
    *complete = recorded.complete;
    phase_ = recorded.phase;
    return JobRecord::Result::Read;
}


namespace {

// The service's own clock in nanoseconds (the log's clock, which tests can move).
qint64 serviceClockNs()
{
    return currentDateTime().toMSecsSinceEpoch() * 1000000;
}

} // namespace

// Copies every file that has no copy of the job's yet, while it is still the file the record names (checked
// before and after the copy, through the one open file that is copied). A file that changes while it stays the
// same file is still being written: the job waits for it (waiting_). `copied' tells whether a copy was made.
bool JobFiles::copyFiles(Job& job, int state, bool* copied)
{
    const qint64 now = serviceClockNs();
    bool waits = false;
    for (Entry& entry : entries_) {
        switch (copyEntry(job, state, entry, now)) {
        case CopyStep::Kept:
            break;
        case CopyStep::Copied:
            *copied = true;
            break;
        case CopyStep::Wait:
            waits = true;
            break;
        case CopyStep::Hold:
            return false;
        }
    }
    waiting_ = waits;
    return !waits;
}

// True when the copy kept for the entry stands as the job's. A copy that the job could not read is given up when
// the spool's file has been written since (FileCheck's Written: the job read nothing of it, so the file is still
// its writer's, who may have finished it).
bool JobFiles::keepsCopy(Entry& entry, qint64 now, bool* replaced) const
{
    *replaced = false;
    if (entry.unsettled)
        return false;
    const KnownFile known = this->known(entry);
    if (!known.own.copyIsWhole())
        return false;
    entry.looked = true;
    if (!entry.unreadable)
        return true;
    FileIdentity present;
    if (!SpoolFile::identify(spoolDirectory_, entry.path, &present))
        return true;
    // The job waits for the writer of a page it could not read.
    const FileVerdict verdict = FileCheck::judge(FoundFile::of(present), known);
    // Another file under the name: not the file the job read, whichever format the page has.
    *replaced = verdict == FileVerdict::Other;
    if (verdict != FileVerdict::Written)
        return true;
    entry.unreadable = false;
    entry.unsettled = true;
    entry.cut = false;
    entry.lastSeen = entry.parsed;
    entry.seenNs = now;
    return false;
}

// Copies one file (see copyFiles) and judges a page's copy by its structure: a whole page is the job's; one
// that ends before its picture is waited for until it has stood unchanged for the quiet period, and is then
// taken as it is; one whose format tells nothing is taken once it stood unchanged from one check to the next.
// The page reader decides about a page taken without being found whole. Until its copy is taken, the file is
// its writer's (FileCheck): any change of the same file is waited for; another file under the name holds the job.
JobFiles::CopyStep JobFiles::copyEntry(Job& job, int state, Entry& entry, qint64 now)
{
    bool replaced = false;
    if (keepsCopy(entry, now, &replaced) && !replaced)
        return CopyStep::Kept;
    if (replaced) {
        holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                QString(), nullptr);
        return CopyStep::Hold;
    }
    QString reason;
    FoundFile found;
    const std::unique_ptr<QFile> file = SpoolFile::openToJudge(spoolDirectory_, entry.path, &found, &reason);
    // The job waits for the file from its first look until its copy is taken, in this run or a later one; a file
    // that an earlier run looked at and did not wait for (its copy could not be made) is the file it read then,
    // or another. The file to copy is the one the job parsed, never one the job made (a rewrite it shows).
    FileCheck::Match match = FileCheck::Match::Found;
    FileVerdict verdict = FileCheck::judge(found, known(entry), &match);
    if (verdict == FileVerdict::Same && match == FileCheck::Match::Made)
        verdict = FileVerdict::Other;
    // A file that cannot be opened or looked at for another reason than its absence (no descriptor left, an I/O
    // error, a denied access) is neither gone nor another file: the job is held with the system's error, and the
    // file is not looked at yet.
    if (verdict == FileVerdict::Unknown) {
        holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("cannot be copied for the job. Holding job."),
                reason.isEmpty() ? systemErrorText(found.error) : reason, nullptr);
        return CopyStep::Hold;
    }
    if (verdict == FileVerdict::Gone || verdict == FileVerdict::Other) {
        holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                file == nullptr ? reason : QString(), nullptr);
        return CopyStep::Hold;
    }
    const int fd = found.fd;
    const FileIdentity& identity = found.identity;
    if (verdict == FileVerdict::Written)
        return waitFor(job, state, entry, identity, now, false, QStringLiteral("it changes"));
    const bool quiet = now - entry.seenNs >= pageQuietPeriodNs;
    if (entry.unsettled && entry.cut && !quiet)
        return waitFor(job, state, entry, identity, now, true, QString());
    const QByteArray copy = stateName(entry, ".copy");
    SpoolFile::betweenCheckAndAct(entry.path);
    if (!copyInto(fd, identity.size, state, copy, &reason)) {
        holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("cannot be copied for the job. Holding job."),
                reason, nullptr);
        // Looked at, and waited for no more: a later run takes it while it is this file, unchanged (noted where
        // the record can be written; otherwise a later run waits for it as this one did).
        entry.looked = true;
        QString why;
        writeRecord(state, false, job, &why);
        return CopyStep::Hold;
    }
    // Written while it was copied: the copy may hold bytes of both, and the file is still being written.
    FileIdentity copied;
    if (!SpoolFile::identifyOpen(fd, &copied) || FileCheck::judge(copied, identity) != FileVerdict::Same) {
        ::unlinkat(state, copy.constData(), 0);
        return waitFor(job, state, entry, copied, now, false, QStringLiteral("it changes"));
    }
    return judgeCopy(job, state, entry, *file, identity, now);
}

// Judges the copy just made of the entry's file (open as `file', unchanged throughout the copy) by the copy's own
// bytes, which are what the job will read (the spool's file may have grown since): taken, or given up while the
// job waits.
JobFiles::CopyStep JobFiles::judgeCopy(Job& job, int state, Entry& entry, QFile& file, const FileIdentity& identity,
                                       qint64 now)
{
    QString reason;
    const QByteArray copy = stateName(entry, ".copy");
    const std::unique_ptr<QFile> made = entry.isContentsFile ? nullptr : SpoolFile::openForReadingAt(state, copy);
    const PageShape shape = entry.isContentsFile ? PageShape::Whole : pageShape(made != nullptr ? *made : file, &reason);
    const bool seenUnchanged = entry.unsettled && !entry.cut;
    const bool quiet = now - entry.seenNs >= pageQuietPeriodNs;
    if (shape == PageShape::Cut && !(entry.unsettled && entry.cut && quiet)) {
        ::unlinkat(state, copy.constData(), 0);
        return waitFor(job, state, entry, identity, now, true, reason);
    }
    if (shape == PageShape::Unknown && !seenUnchanged) {
        ::unlinkat(state, copy.constData(), 0);
        return waitFor(job, state, entry, identity, now, false, QString());
    }
    // Taken: the quiet period of a page that the reader then cannot read is counted from its last change.
    if (!entry.unsettled)
        entry.seenNs = now;
    entry.parsed = identity;
    entry.unsettled = false;
    entry.looked = true;
    return CopyStep::Copied;
}

// The entry waits: what the service saw of the file now, and since when it has seen it so (the quiet period is
// counted from the first time, not from the file's own times), go into the record.
JobFiles::CopyStep JobFiles::waitFor(Job& job, int state, Entry& entry, const FileIdentity& seen, qint64 now, bool cut,
                                     const QString& why)
{
    const bool changed = !entry.unsettled || FileCheck::judge(seen, entry.lastSeen) != FileVerdict::Same
        || now < entry.seenNs;
    const bool unchangedState = !changed && entry.cut == cut;
    entry.unsettled = true;
    entry.unreadable = false;
    entry.cut = cut;
    if (changed) {
        entry.lastSeen = seen;
        entry.seenNs = now;
    }
    QString reason;
    if (!unchangedState && !writeRecord(state, false, job, &reason)) {
        holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("cannot be copied for the job. Holding job."),
                reason, nullptr);
        return CopyStep::Hold;
    }
    if (!why.isEmpty())
        logInfo(fileLine(entry.isContentsFile, entry.path, QStringLiteral("is not complete yet (%1). The job waits for it.").arg(why)));
    return CopyStep::Wait;
}

bool JobFiles::watchesPages() const
{
    const qint64 now = serviceClockNs();
    return std::any_of(entries_.cbegin(), entries_.cend(), [now](const Entry& entry) {
        return entry.unreadable && now - entry.seenNs < pageQuietPeriodNs;
    });
}

void JobFiles::noteRead(const Job& job, const QString& path, bool read, QString* reason)
{
    Entry* entry = find(path);
    if (read || entry == nullptr || !isTaken())
        return;
    const QByteArray own = stateName(*entry, entry->rewritten ? ".rewrite" : ".copy");
    const QString copy = PrivateState::rootPath() + QLatin1Char('/') + stateDirectory_ + QLatin1Char('/') + QFile::decodeName(own);
    if (reason != nullptr)
        *reason = QStringLiteral("%1 (read from the job's copy: `%2')")
                      .arg(reason->isEmpty() ? QStringLiteral("it cannot be read") : *reason, QDir::toNativeSeparators(copy));
    if (entry->rewritten || entry->unreadable)
        return;
    // Noted in the record: a retry copies the page again once its writer has written it since (keepsCopy).
    const FileDescriptor state = openState(false);
    entry->unreadable = true;
    QString why;
    if (!state.valid() || !writeRecord(state.get(), true, job, &why))
        logWarning(fileLine(entry->isContentsFile, path, QStringLiteral("cannot be noted as unreadable in the job's record.")),
                   why);
}

bool JobFiles::stopWaiting()
{
    stateDirectory_.clear();
    stateFd_.reset();
    return false;
}

bool JobFiles::holdUntaken(Job& job, const QString& error, const QString& reason)
{
    if (!job.isHeld()) {
        logError(error, reason);
        job.setHeld(true);
    }
    stateDirectory_.clear();
    stateFd_.reset();
    return false;
}

// Opens the job's state, made where the job is new (`made' tells, and the directory is empty then); `error' and
// `reason' say why not.
FileDescriptor JobFiles::openJobState(const Job& job, bool takenBefore, bool* made, QString* error, QString* reason)
{
    error->clear();
    *made = false;
    const QString spoolKey = SpoolFile::directoryKey(spoolDirectory_);
    if (spoolKey.isEmpty() || job.jobKey().isEmpty()) {
        *reason = QStringLiteral("the job has no identity");
        return FileDescriptor();
    }
    const QString jobs = spoolKey + QStringLiteral("/jobs");
    const QString directory = jobs + QLatin1Char('/') + job.jobKey();
    // The job's directory from the open directory of the spool's jobs (the levels above walked once); where that
    // is missing, level by level from the private state's root.
    const FileDescriptor parent = PrivateState::openDirectory(jobs, false, reason);
    const QByteArray name = QFile::encodeName(job.jobKey());
    FileDescriptor state = parent.valid() ? PrivateState::openSubdirectory(parent.get(), name, false, reason)
                                          : PrivateState::openDirectory(directory, false, reason);
    if (!state.valid() && errno == ENOENT) {
        // What this service kept for a job it took is gone (removed by hand, or the whole private state): the
        // job's earlier run may have sent it and rewritten its pages in the spool directory.
        if (takenBefore) {
            *error = QStringLiteral("Job file: `%1' was taken before, but what was kept for it is gone: `%2'. Holding job.")
                         .arg(QDir::toNativeSeparators(job.jobFile().filePath()),
                              QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + directory));
            reason->clear();
            return FileDescriptor();
        }
        state = parent.valid() ? PrivateState::makeSubdirectory(parent.get(), name, reason)
                               : PrivateState::openDirectory(directory, true, reason);
        *made = state.valid();
    }
    if (state.valid()) {
        stateDirectory_ = directory;
        stateFd_ = std::make_shared<FileDescriptor>(::fcntl(state.get(), F_DUPFD_CLOEXEC, 0));
    }
    return state;
}

bool JobFiles::take(Job& job, bool takenBefore, bool watchOnly)
{
    spoolDirectory_ = job.spoolDirectory();
    nameEntries();
    // Every way out but success holds the job, after the ERROR line (copyFiles and startOver write their own).
    const auto hold = [&](const QString& error, const QString& reason) { return holdUntaken(job, error, reason); };
    QString error;
    QString reason;
    bool made = false;
    const FileDescriptor state = openJobState(job, takenBefore, &made, &error, &reason);
    // The texts of the ERROR lines are made only for a line that is written.
    const auto unusableState = [] {
        return QStringLiteral("Unable to use private state directory: `%1'. Holding job.").arg(PrivateState::rootPath());
    };
    if (!state.valid())
        return hold(error.isEmpty() ? unusableState() : error, reason);
    const QString jobFile = QDir::toNativeSeparators(job.jobFile().filePath());
    bool complete = false;
    waiting_ = false;
    const bool recorded = StateFile::regularAt(state.get(), JobRecord::fileName);
    const auto recordPath = [this] {
        return QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + stateDirectory_ + QLatin1Char('/')
                                        + QFile::decodeName(JobRecord::fileName));
    };
    // Kept files without their record (a record lost with a power failure, or removed): which files are the
    // job's cannot be told any more, and the names are no answer.
    if ((!recorded && !made && JobRecord::keptBesides(state.get())) || (!recorded && takenBefore))
        return hold(QStringLiteral("Job file: `%1' has files kept for it but no record: `%2'. Holding job.")
                        .arg(jobFile, recordPath()),
                    QString());
    const JobRecord::Result read = recorded ? readRecord(state.get(), job, &complete, &reason) : JobRecord::Result::Read;
    if (read == JobRecord::Result::OtherJob)
        return hold(QStringLiteral("Job file: `%1' has the record of another job in its state: `%2'. Holding job.")
                        .arg(jobFile, recordPath()),
                    reason);
    if (read != JobRecord::Result::Read)
        return hold(QStringLiteral("Job file: `%1' does not match the record kept for it. Holding job.").arg(jobFile),
                    QStringLiteral("%1: %2").arg(recordPath(), reason));
    // A job whose workflow ended only finishes its clean-up: its copies and the spool are not looked at again.
    if (phase_ != Phase::Taken)
        return true;
    // The record comes first: a run killed while it copies finds what the job parsed, not what the names hold
    // at its next start.
    if (!recorded && !writeRecord(state.get(), false, job, &reason))
        return hold(unusableState(), reason);
    const auto pending = [this] {
        return std::any_of(entries_.cbegin(), entries_.cend(),
                           [](const Entry& entry) { return entry.unsettled || entry.unreadable; });
    };
    const bool pendingBefore = pending();
    bool copied = false;
    if (!copyFiles(job, state.get(), &copied))
        return waiting_ ? stopWaiting() : hold(unusableState(), reason);
    // Offered again only to see whether a page that the job could not read has changed: it has not.
    if (watchOnly && !copied) {
        waiting_ = watchesPages();
        return stopWaiting();
    }
    // Complete: every copy is made (a page that waited, or that the job could not read, is noted as it stands
    // now, in a record anew).
    if (!noteComplete(state.get(), job, complete, pendingBefore || pending(), &reason))
        return hold(unusableState(), reason);
    if (!startOver(job, state.get()))
        return hold(QString(), QString());
    return true;
}

bool JobFiles::noteComplete(int state, const Job& job, bool complete, bool unsettled, QString* reason) const
{
    // A record whose copies were whole already stays as it is; one whose head says so now is written over in
    // place; a record that gains or loses lines is written anew.
    if (complete && !unsettled)
        return true;
    if (!unsettled && writeRecordHead(state, job, true))
        return true;
    return writeRecord(state, true, job, reason);
}

bool JobFiles::enterPhase(const Job& job, Phase phase)
{
    if (!isTaken() || phase_ == phase)
        return true;
    const Phase before = phase_;
    phase_ = phase;
    QString reason;
    const FileDescriptor state = openState(false, &reason);
    // Written over the old head in place (writeRecordHead), else as a whole record anew. Not synced: a sync took
    // about 0.9 ms, a fifth of a one-page job. A power failure before the file system writes it finds the job as
    // a kill just before the phase would (a job that had sent sends again, under the same UIDs); a head that it
    // damaged holds the job.
    bool written = false;
    if (state.valid())
        written = writeRecordHead(state.get(), job, true);
    if (state.valid() && !written)
        written = writeRecord(state.get(), true, job, &reason);
    if (written)
        return true;
    phase_ = before;
    logError(QStringLiteral("Unable to write the record of job file: `%1'. Keeping job's files.")
                 .arg(QDir::toNativeSeparators(job.jobFile().filePath())),
             reason);
    return false;
}

JobFiles::Recorded JobFiles::recorded(const QString& spoolDirectory, const QString& jobKey, const QString& path)
{
    const QString relative = SpoolFile::relativePath(spoolDirectory, path);
    const QString spoolKey = SpoolFile::directoryKey(spoolDirectory);
    if (relative.isEmpty() || spoolKey.isEmpty() || jobKey.isEmpty())
        return Recorded::No;
    const FileDescriptor state =
        PrivateState::openDirectory(spoolKey + QStringLiteral("/jobs/") + jobKey, false, nullptr);
    JobRecord record;
    if (!state.valid())
        return Recorded::No;
    if (JobRecord::read(state.get(), jobKey, &record) != JobRecord::Result::Read)
        return JobRecord::keptBesides(state.get()) ? Recorded::Unreadable : Recorded::No;
    if (std::none_of(record.files.cbegin(), record.files.cend(),
                     [&relative](const JobRecord::File& file) { return file.relativePath == relative; }))
        return Recorded::No;
    return record.ended() ? Recorded::NamedForEndedJob : Recorded::Named;
}

bool JobFiles::jobFileIsThere(const Job& job) const
{
    // A job file that cannot be opened or read now (no descriptor left) may well be there.
    JobFileOwnership jobFile(JobKey::fromText(job.jobKey()));
    const FileVerdict verdict =
        jobFile.judgeFileAt(job.spoolDirectory(), job.spoolDirectory() + QLatin1Char('/') + job.jobFile().fileName());
    return verdict == FileVerdict::Same || verdict == FileVerdict::Unknown;
}

// A job run from its job file starts from the files it parsed: its own rewrites go, and where the spool
// directory shows one of them (its bytes are the job's last rewrite, not those it parsed), the parsed file's bytes
// take its place again.
bool JobFiles::startOver(Job& job, int state)
{
    for (Entry& entry : entries_) {
        entry.rewritten = false;
        entry.current = entry.parsed;
        FoundFile present;
        const std::unique_ptr<QFile> file = SpoolFile::openToJudge(spoolDirectory_, entry.path, &present);
        // The name shows a file that the job made: its rewrite, not the parsed file.
        FileCheck::Match match = FileCheck::Match::Found;
        const bool showsRewrite = !entry.placed.isEmpty() && FileCheck::judge(present, known(entry), &match) == FileVerdict::Same
            && match == FileCheck::Match::Made;
        if (showsRewrite) {
            entry.current = present.identity;
            QString reason;
            if (!place(job, state, entry, stateName(entry, ".copy"), &reason)) {
                logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                             .arg(QDir::toNativeSeparators(entry.path)),
                         reason);
                job.setHeld(true);
                return false;
            }
        }
        // Gone once the spool no longer shows it: until then it tells the job's rewrite by its bytes.
        ::unlinkat(state, stateName(entry, ".rewrite").constData(), 0);
    }
    return true;
}

// Puts a copy of the state's file `source' in the spool directory at the entry's path, while the path holds the
// job's file. A path that holds another file is left alone with a WARNING; true then too.
bool JobFiles::place(Job& job, int state, Entry& entry, const QByteArray& source, QString* reason)
{
    const std::unique_ptr<QFile> bytes = SpoolFile::openForReadingAt(state, source, reason);
    if (bytes == nullptr)
        return false;
    const auto writer = [&bytes](QIODevice& device) {
        if (!bytes->seek(0))
            return false;
        while (!bytes->atEnd()) {
            const QByteArray chunk = bytes->read(1 << 20);
            if (bytes->error() != QFileDevice::NoError || device.write(chunk) != chunk.size())
                return false;
        }
        return true;
    };
    const auto beforePlacing = [&](const FileIdentity& written) {
        entry.placed.append(written);
        QString why;
        return writeRecord(state, true, job, &why);
    };
    FileIdentity placed;
    const SpoolFile::PlaceResult result = SpoolFile::placeOwn(
        spoolDirectory_, entry.path, known(entry), writer, [this](const QByteArray& name) { return noteTemporary(name); },
        beforePlacing, &placed, reason);
    if (result == SpoolFile::PlaceResult::Failed)
        return false;
    if (result == SpoolFile::PlaceResult::NotOwn) {
        logWarning(fileLine(entry.isContentsFile, entry.path,
                            QStringLiteral("has been replaced in the spool directory. The job goes on with its own file.")));
        return true;
    }
    if (result == SpoolFile::PlaceResult::Refused) {
        // The spool directory keeps its file (a sticky one and a page of the driver's user, say); the job's own is
        // in its state.
        logWarning(fileLine(entry.isContentsFile, entry.path,
                            QStringLiteral("cannot be replaced in the spool directory. The job goes on with its own file.")),
                   reason != nullptr ? *reason : QString());
        return true;
    }
    entry.current = placed;
    return true;
}

std::unique_ptr<QFile> JobFiles::open(Job& job, const QString& path, QString* reason)
{
    Entry* entry = find(path);
    if (entry == nullptr) {
        setReason(reason, QStringLiteral("it is not one of the job's files"));
        return nullptr;
    }
    QString why;
    if (!isTaken()) {
        FoundFile opened;
        std::unique_ptr<QFile> file = SpoolFile::openToJudge(job.spoolDirectory(), path, &opened, reason);
        if (file != nullptr && FileCheck::judge(opened, known(*entry)) != FileVerdict::Same) {
            holdJob(job, entry->isContentsFile, path, QStringLiteral("is not the file the job read. Holding job."),
                    QString(), reason);
            return nullptr;
        }
        return file;
    }
    const FileDescriptor state = openState(false, &why);
    const QByteArray own = stateName(*entry, entry->rewritten ? ".rewrite" : ".copy");
    std::unique_ptr<QFile> file;
    if (state.valid())
        file = SpoolFile::openForReadingAt(state.get(), own, &why);
    // A copy that is not as long as the file it copies was damaged in the state (cut short by a power failure):
    // it holds none of the job's bytes (FileCheck).
    if (file != nullptr && !entry->rewritten && !known(*entry).own.copyIsWhole()) {
        why = QStringLiteral("it holds %1 bytes, the file it copies %2").arg(file->size()).arg(entry->parsed.size);
        file.reset();
    }
    if (file == nullptr) {
        // The job's own bytes are gone from its state or damaged there: the spool's file is not at fault, the
        // state is.
        logError(fileLine(entry->isContentsFile, path,
                          QStringLiteral("cannot be read from the job's own copy: `%1'. Holding job.")
                              .arg(QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + stateDirectory_
                                                            + QLatin1Char('/') + QFile::decodeName(own)))),
                 why);
        job.setHeld(true);
        setReason(reason, why);
    }
    return file;
}

bool JobFiles::rewrite(Job& job, const QString& path, const std::function<bool(QIODevice&)>& writer, QString* reason)
{
    Entry* entry = find(path);
    if (entry == nullptr) {
        setReason(reason, notTheJobsFile);
        return false;
    }
    if (!isTaken()) {
        // A job outside the service's run: its file is rewritten through its name, while that holds its file.
        FileIdentity placed;
        const SpoolFile::PlaceResult result = SpoolFile::placeOwn(
            job.spoolDirectory(), path, known(*entry), writer, [](const QByteArray&) { return true; },
            [](const FileIdentity&) { return true; }, &placed, reason);
        if (result == SpoolFile::PlaceResult::NotOwn)
            holdJob(job, entry->isContentsFile, path, QStringLiteral("is not the file the job read. Holding job."),
                    QString(), reason);
        if (result != SpoolFile::PlaceResult::Placed)
            return false;
        entry->current = placed;
        return true;
    }

    QString why;
    const FileDescriptor state = openState(false, &why);
    if (!state.valid()) {
        holdJob(job, entry->isContentsFile, path, QStringLiteral("is not the file the job read. Holding job."), why, reason);
        return false;
    }
    // The new contents are written in the job's state and synced; a copy of them takes the page's place in the
    // spool directory; then they become the job's own bytes.
    const QByteArray rewrite = stateName(*entry, ".rewrite");
    const QByteArray temporary = temporaryName(rewrite);
    FileDescriptor fd(::openat(state.get(), temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        setReason(reason, systemErrorText(errno));
        return false;
    }
    const auto discard = [&](const QString& text) {
        ::unlinkat(state.get(), temporary.constData(), 0);
        setReason(reason, text);
        return false;
    };
    if (!SpoolFile::writeSynced(fd.get(), writer, &why))
        return discard(why);
    if (fd.close() != 0)
        return discard(systemErrorText(errno));
    if (!place(job, state.get(), *entry, temporary, &why))
        return discard(why);
    if (::renameat(state.get(), temporary.constData(), state.get(), rewrite.constData()) != 0)
        return discard(systemErrorText(errno));
    entry->rewritten = true;
    return true;
}

void JobFiles::warnAboutFilesNotTheJobs(const Job& job) const
{
    for (const Entry& entry : entries_) {
        FoundFile present;
        const std::unique_ptr<QFile> file = SpoolFile::openToJudge(job.spoolDirectory(), entry.path, &present);
        const FileVerdict verdict = FileCheck::judge(present, known(entry));
        if (verdict == FileVerdict::Other || verdict == FileVerdict::Written)
            logWarning(fileLine(entry.isContentsFile, entry.path,
                                QStringLiteral("is not the file the job read. The job goes on with its own file.")));
    }
}

SpoolFile::RemoveResult JobFiles::removeFromSpool(const Job& job, const QString& path, QString* reason) const
{
    const Entry* entry = find(path);
    // The job file is the job's while it has the job's key (touched to run the job again, it still has); written
    // over in place with other bytes, whatever its times say, it is another job's.
    JobFileOwnership jobFile(JobKey::fromText(job.jobKey()));
    return SpoolFile::removeOwn(job.spoolDirectory(), path, entry != nullptr ? known(*entry) : jobFile.known(),
                                [this](const QByteArray& name) { return noteTemporary(name); }, reason);
}

bool JobFiles::removeState(QString* reason) const
{
    if (stateDirectory_.isEmpty())
        return true;
    const int slash = int(stateDirectory_.lastIndexOf(QLatin1Char('/')));
    FileDescriptor jobs(PrivateState::openDirectory(stateDirectory_.left(slash), false, reason));
    if (!jobs.valid())
        return false;
    // The record goes last: a kill in between leaves a state that still says whose it is.
    if (PrivateState::retireDirectory(jobs.get(), QFile::encodeName(stateDirectory_.mid(slash + 1)), JobRecord::fileName))
        return true;
    setReason(reason, systemErrorText(errno));
    return false;
}

QString JobFiles::statePath() const
{
    return QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + stateDirectory_);
}

QSet<QString> JobFiles::removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse)
{
    return JobSweep::instance().removeLeftovers(spoolDirectory, inUse);
}

void JobFiles::removeSpoolState(const QString& spoolKey, const QSet<QString>& inUse)
{
    JobSweep::removeSpoolState(spoolKey, inUse);
}
