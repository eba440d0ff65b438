#include "spool/jobfiles.h"

#include "core/log.h"
#include "core/platform.h"
#include "pages/pagecompleteness.h"
#include "spool/job.h"
#include "spool/privatestate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a page cut short may stand unchanged before the job that waits for it is held.
constexpr qint64 pageQuietPeriodNs = 60LL * 1000000000;

const QByteArray recordName = "record";
const QByteArray temporariesName = "temporaries";
// Version 2 records tell each file's change and birth time and the job's phase; version 1 records are read too.
const QByteArray recordHeader = "orvello job record 2";
const QByteArray recordHeaderVersion1 = "orvello job record 1";

// What the state keeps of one of the job's files: the file's path below the spool directory, hashed to a
// name of fixed length, and a suffix for what it is: the copy of the parsed file, or the job's own rewrite.
QByteArray stateName(const QString& spoolDirectory, const QString& path, const char* suffix)
{
    const QString relative = SpoolFile::relativePath(spoolDirectory, path);
    return QCryptographicHash::hash(relative.toUtf8(), QCryptographicHash::Sha1).toHex() + suffix;
}

QByteArray temporaryName(const QByteArray& name)
{
    return name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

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

bool writeAll(int fd, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

// Writes a new file `name' of the directory: `write' fills it under a temporary name, which it takes only when
// every step succeeded (the file closed without an error); otherwise nothing is left and the reason says why.
bool writeNewFileAt(int directory, const QByteArray& name, const std::function<bool(int fd)>& write, QString* reason)
{
    const QByteArray temporary = temporaryName(name);
    FileDescriptor fd(::openat(directory, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool written = fd.valid() && write(fd.get());
    int error = errno;
    if (fd.valid() && fd.close() != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(directory, temporary.constData(), directory, name.constData()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(directory, temporary.constData(), 0);
        setReason(reason, systemErrorText(error));
    }
    return written;
}

// Writes the file `name' of the directory anew with the bytes (synced to the disk when `sync' is set).
bool writeFileAt(int directory, const QByteArray& name, const QByteArray& bytes, QString* reason, bool sync = true)
{
    return writeNewFileAt(
        directory, name,
        [&](int fd) { return writeAll(fd, bytes.constData(), bytes.size()) && (!sync || ::fsync(fd) == 0); }, reason);
}

// Reads a small regular file of the directory; false when it is missing, no regular file or too large.
bool readSmallFile(int directory, const QByteArray& name, qint64 limit, QByteArray* contents)
{
    const std::unique_ptr<QFile> file = SpoolFile::openForReadingAt(directory, name);
    if (file == nullptr || file->size() > limit)
        return false;
    *contents = file->read(limit + 1);
    return contents->size() <= limit && file->error() == QFileDevice::NoError;
}

// Copies the open file into a new file `name' of the directory: a clone where the file system offers one, else
// a copy inside the kernel (copy_file_range), else its bytes through a buffer. False with a reason; nothing is
// left under the name then. The copy is not synced to the disk (a sync per job would halve the service's rate):
// a copy that a power failure cut short is found by its size at the job's next run and made again while the
// spool's file is still the job's.
bool copyInto(int source, qint64 size, int directory, const QByteArray& name, QString* reason)
{
    return writeNewFileAt(
        directory, name,
        [source, size](int target) {
            if (::ioctl(target, FICLONE, source) == 0)
                return true;
            // In the kernel, from the source's start, until it reports the end; refused (another file system on
            // an old kernel, a file system without it) before any byte was copied: through a buffer.
            loff_t in = 0;
            for (;;) {
                const ssize_t n = ::copy_file_range(source, &in, target, nullptr, size_t(1) << 30, 0);
                // Its known size copied (the check after the copy tells a file that grew meanwhile).
                if (n > 0 && in >= size)
                    return true;
                if (n > 0)
                    continue;
                if (n == 0)
                    return true;
                if (errno == EINTR)
                    continue;
                if (in != 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP
                                && errno != EBADF))
                    return false;
                break;
            }
            QByteArray buffer(1 << 20, Qt::Uninitialized);
            for (off_t offset = 0;;) {
                const ssize_t n = ::pread(source, buffer.data(), size_t(buffer.size()), offset);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return n == 0;
                if (!writeAll(target, buffer.constData(), n))
                    return false;
                offset += n;
            }
        },
        reason);
}

bool regularAt(int directory, const QByteArray& name)
{
    struct stat status {};
    return ::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// Each identity in a record: device, inode, size, modification, change and birth time (version 1: the first
// four alone).
constexpr int identityFields = 6;
constexpr int identityFieldsVersion1 = 4;

QByteArray identityText(const FileIdentity& identity)
{
    return QByteArray::number(identity.device) + ' ' + QByteArray::number(identity.inode) + ' '
        + QByteArray::number(identity.size) + ' ' + QByteArray::number(identity.modifiedNs) + ' '
        + QByteArray::number(identity.changedNs) + ' ' + QByteArray::number(identity.bornNs);
}

bool readIdentity(const QList<QByteArray>& fields, int first, int count, FileIdentity* identity)
{
    if (fields.size() < first + count)
        return false;
    bool ok[identityFields] = {true, true, true, true, true, true};
    identity->device = fields.at(first).toULongLong(&ok[0]);
    identity->inode = fields.at(first + 1).toULongLong(&ok[1]);
    identity->size = fields.at(first + 2).toLongLong(&ok[2]);
    identity->modifiedNs = fields.at(first + 3).toLongLong(&ok[3]);
    identity->changedNs = count > 4 ? fields.at(first + 4).toLongLong(&ok[4]) : -1;
    identity->bornNs = count > 5 ? fields.at(first + 5).toLongLong(&ok[5]) : 0;
    return ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && identity->size >= 0;
}

// True when the job file now at the name in the spool directory has the key. Another file (device, inode or
// birth time differ) is told without reading it; the same file is read (within the job file's bound) for the
// digest of its contents.
bool jobFileHasKey(const QString& spoolDirectory, const QString& name, const QString& key,
                   FileIdentity* present = nullptr)
{
    const QString path = spoolDirectory + QLatin1Char('/') + name;
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path);
    FileIdentity identity;
    if (file == nullptr || !SpoolFile::identifyOpen(int(file->handle()), &identity))
        return false;
    const QString sameFile = JobFiles::jobKey(identity, QByteArray()).section(QLatin1Char('-'), 0, 1);
    QByteArray bytes;
    if (present != nullptr)
        *present = identity;
    return key.section(QLatin1Char('-'), 0, 1) == sameFile && SpoolFile::readAll(*file, jobFileSizeLimit, &bytes)
        && JobFiles::jobKey(identity, bytes) == key;
}

// Notes a temporary name (relative to the spool directory) in the job's state before it is made, so that what
// a killed process leaves under it can be found and removed later. Not synced: a name lost with a power
// failure leaves only a hidden file behind.
bool noteTemporaryAt(int state, const QByteArray& relativeName)
{
    FileDescriptor fd(::openat(state, temporariesName.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    const QByteArray line = relativeName.toPercentEncoding() + '\n';
    return fd.valid() && writeAll(fd.get(), line.constData(), line.size()) && fd.close() == 0;
}

// Every identity the record gives each of the job's files (by its path below the spool directory): as parsed,
// and as the job placed it; and the job file's name. False when there is no readable record.
bool recordedIdentities(int state, QString* jobName, QHash<QString, QList<FileIdentity>>* identities)
{
    QByteArray record;
    if (!readSmallFile(state, recordName, 64 << 20, &record))
        return false;
    const QList<QByteArray> lines = record.split('\n');
    const bool version1 = lines.value(0) == recordHeaderVersion1;
    if (lines.size() < 3 || (lines.at(0) != recordHeader && !version1) || !lines.at(1).startsWith("job ")
        || !lines.last().isEmpty())
        return false;
    *jobName = QFile::decodeName(QByteArray::fromPercentEncoding(lines.at(1).mid(4)));
    const int fields = version1 ? identityFieldsVersion1 : identityFields;
    QList<QString> paths;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.split(' ');
        FileIdentity identity;
        if (words.at(0) == "file" && words.size() == 4 + fields && readIdentity(words, 3, fields, &identity)) {
            paths.append(QString::fromUtf8(QByteArray::fromPercentEncoding(words.at(3 + fields))));
            (*identities)[paths.last()].append(identity);
        } else if (words.at(0) == "placed" && words.size() == 2 + fields && readIdentity(words, 2, fields, &identity)) {
            const int index = words.at(1).toInt();
            if (index >= 0 && index < paths.size())
                (*identities)[paths.at(index)].append(identity);
        }
    }
    return true;
}

// The file a temporary name (".<name>.<random>.tmp", relative to the spool directory) was made for.
QByteArray nameOfTemporary(const QByteArray& temporary)
{
    const int slash = int(temporary.lastIndexOf('/'));
    QByteArray base = temporary.mid(slash + 2);
    base.chop(int(sizeof(".tmp")) - 1);
    base.truncate(base.lastIndexOf('.'));
    return temporary.left(slash + 1) + base;
}

// Deals with what killed rewrites and removals of the job left under the temporary names it noted: the job's own
// file (as parsed, as it placed it, or a new file it made; the job file itself) goes, any other file goes back to
// its name or stays under a visible one, each with a line. Where the job's record cannot be read, nothing is
// touched: what is the job's cannot be told. The state's own unfinished new files go too.
void recoverTemporaries(int state, const QString& spoolDirectory, const QString& key)
{
    QByteArray noted;
    QString jobName;
    QHash<QString, QList<FileIdentity>> identities;
    if (readSmallFile(state, temporariesName, 16 << 20, &noted) && recordedIdentities(state, &jobName, &identities)) {
        // Each name once, in the order noted, with the inode of the new file made under it (if any).
        QList<QByteArray> names;
        QHash<QByteArray, quint64> made;
        for (const QByteArray& line : noted.split('\n')) {
            const QList<QByteArray> parts = QByteArray::fromPercentEncoding(line).split('\0');
            if (parts.at(0).isEmpty())
                continue;
            if (!names.contains(parts.at(0)))
                names.append(parts.at(0));
            if (parts.size() == 2 && parts.at(1).startsWith("made "))
                made[parts.at(0)] = parts.at(1).mid(5).toULongLong();
        }
        const quint64 jobInode = key.section(QLatin1Char('-'), 0, 0).toULongLong();
        for (const QByteArray& temporary : std::as_const(names)) {
            const QByteArray name = nameOfTemporary(temporary);
            const QList<FileIdentity> own = identities.value(QFile::decodeName(name));
            const bool isJobFile = QFile::decodeName(name) == jobName;
            const auto owns = [&](const FileIdentity& found) {
                return own.contains(found) || (isJobFile && found.inode == jobInode);
            };
            const QString shown = QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + QFile::decodeName(temporary)));
            const QString named = QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + QFile::decodeName(name)));
            QString kept;
            QString reason;
            switch (SpoolFile::recoverTemporary(spoolDirectory, temporary, name, owns, made.value(temporary), &kept, &reason)) {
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
                logError(QStringLiteral("Unable to deal with: `%1', left by an interrupted step.").arg(shown), reason);
                break;
            }
        }
        // Every name noted is dealt with.
        ::unlinkat(state, temporariesName.constData(), 0);
    }
    for (const QByteArray& name : PrivateState::entries(state)) {
        if (name.endsWith(".tmp") && regularAt(state, name))
            ::unlinkat(state, name.constData(), 0);
    }
}

// The job file's name, its page count and whether its workflow has ended, from a job's record; false when
// there is no readable record.
bool recordSummary(int state, QString* jobName, int* pages, bool* ended)
{
    QByteArray record;
    if (!readSmallFile(state, recordName, 64 << 20, &record))
        return false;
    const QList<QByteArray> lines = record.split('\n');
    if (lines.size() < 3 || (lines.at(0) != recordHeader && lines.at(0) != recordHeaderVersion1)
        || !lines.at(1).startsWith("job ") || !lines.last().isEmpty())
        return false;
    *jobName = QFile::decodeName(QByteArray::fromPercentEncoding(lines.at(1).mid(4)));
    *ended = lines.value(3).trimmed() == "phase done" || lines.value(3).trimmed() == "phase cleaned";
    *pages = 0;
    for (const QByteArray& line : lines) {
        if (line.startsWith("file ") && line.split(' ').value(2) == "p")
            ++*pages;
    }
    return true;
}

// True when the job's state holds anything kept (copies, rewrites, UIDs, noted temporaries) besides the record
// and unfinished new files.
bool holdsKeptFiles(int state)
{
    for (const QByteArray& name : PrivateState::entries(state)) {
        if (name != recordName && !name.endsWith(".tmp"))
            return true;
    }
    return false;
}

// The job files of the spool directory whose inode and birth time are those of the key: a job whose record is
// unreadable may still be present under any name.
bool jobFileOfKeyPresent(const QString& spoolDirectory, const QString& key)
{
    const QDir directory(spoolDirectory);
    for (const QString& name : directory.entryList({QStringLiteral("*.dxi")}, QDir::Files | QDir::Hidden | QDir::System)) {
        FileIdentity identity;
        if (SpoolFile::identify(spoolDirectory, directory.filePath(name), &identity)
            && JobFiles::jobKey(identity, QByteArray()).section(QLatin1Char('-'), 0, 1)
                == key.section(QLatin1Char('-'), 0, 1))
            return true;
    }
    return false;
}

// The jobs whose job file had their key at the last look at the private state, by "<spool key>/<job key>": the
// job file's name and its identity then.
struct WatchedJob {
    QByteArray name;
    FileIdentity jobFile;
};

QHash<QString, WatchedJob>& watchedJobs()
{
    static QHash<QString, WatchedJob> jobs;
    return jobs;
}

// The keys whose state could not be removed, told once each.
QSet<QString>& unremovedStates()
{
    static QSet<QString> keys;
    return keys;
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

bool JobFiles::owns(const Entry& entry, const FileIdentity& found) const
{
    return found == entry.current || found == entry.parsed || entry.placed.contains(found);
}

QString JobFiles::jobKey(const FileIdentity& identity, const QByteArray& bytes)
{
    return QStringLiteral("%1-%2-%3")
        .arg(identity.inode)
        .arg(identity.bornNs)
        .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32)));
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
    return state.valid() && readSmallFile(state.get(), name, limit, contents);
}

bool JobFiles::writeStateFile(const QByteArray& name, const QByteArray& contents, QString* reason) const
{
    const FileDescriptor state = openState(false, reason);
    return state.valid() && writeFileAt(state.get(), name, contents, reason);
}

bool JobFiles::noteTemporary(const QByteArray& relativeName) const
{
    if (!isTaken())
        return true;
    const FileDescriptor state = openState(false);
    return state.valid() && noteTemporaryAt(state.get(), relativeName);
}

namespace {

// The phase word takes the same room in every record ("cleaned" is the longest), so that a new phase is written
// over the old one in place.
constexpr int phaseWidth = 7;
// The same for the word that tells whether every copy is whole ("incomplete" is the longest).
constexpr int completeWidth = 10;

QByteArray phaseText(JobFiles::Phase phase)
{
    switch (phase) {
    case JobFiles::Phase::Done:
        return "done";
    case JobFiles::Phase::Cleaned:
        return "cleaned";
    case JobFiles::Phase::Taken:
        break;
    }
    return "taken";
}

bool readPhase(const QByteArray& text, JobFiles::Phase* phase)
{
    for (const JobFiles::Phase known : {JobFiles::Phase::Taken, JobFiles::Phase::Done, JobFiles::Phase::Cleaned}) {
        if (text == phaseText(known)) {
            *phase = known;
            return true;
        }
    }
    return false;
}

} // namespace

QByteArray JobFiles::recordHead(const Job& job, bool complete) const
{
    return recordHeader + '\n' + "job " + QFile::encodeName(job.jobFile().fileName()).toPercentEncoding() + '\n'
        + QByteArray(complete ? "complete" : "incomplete").leftJustified(completeWidth) + '\n' + "phase "
        + phaseText(phase_).leftJustified(phaseWidth) + '\n';
}

bool JobFiles::writeRecordHead(int state, const Job& job, bool complete) const
{
    // The head of a record of this version has the same length whatever it says (the job's name is the job's):
    // it is written over the old one in place, a few bytes of one block, where the old one is such a head.
    const QByteArray head = recordHead(job, complete);
    FileDescriptor record(::openat(state, recordName.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    QByteArray found(head.size(), '\0');
    if (!record.valid() || ::pread(record.get(), found.data(), size_t(found.size()), 0) != found.size())
        return false;
    const QList<QByteArray> lines = found.split('\n');
    const QList<QByteArray> wanted = head.split('\n');
    if (lines.size() != wanted.size() || lines.at(0) != wanted.at(0) || lines.at(1) != wanted.at(1)
        || lines.at(2).size() != completeWidth || lines.at(3).size() != wanted.at(3).size()
        || !lines.at(3).startsWith("phase "))
        return false;
    return ::pwrite(record.get(), head.constData(), size_t(head.size()), 0) == head.size() && record.close() == 0;
}

bool JobFiles::writeRecord(int state, bool complete, const Job& job, QString* reason, bool sync) const
{
    QByteArray record = recordHead(job, complete);
    for (int i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_.at(i);
        record += "file " + QByteArray::number(i) + (entry.isContentsFile ? " c " : " p ") + identityText(entry.parsed)
            + ' ' + SpoolFile::relativePath(job.spoolDirectory(), entry.path).toUtf8().toPercentEncoding() + '\n';
        for (const FileIdentity& placed : entry.placed)
            record += "placed " + QByteArray::number(i) + ' ' + identityText(placed) + '\n';
        if (entry.unsettled)
            record += "unsettled " + QByteArray::number(i) + ' ' + identityText(entry.lastSeen) + '\n';
    }
    // Not synced but where asked (a phase): like the copies, a record that a power failure damaged holds the
    // job, and a copy cut short is made again while the spool's file is the one the record names.
    return writeFileAt(state, recordName, record, reason, sync);
}

// Takes the parsed identities and the job's own placements from the record of an earlier run: they, not what
// the names show now, say which files are the job's. False when the record does not describe this job's files.
bool JobFiles::readRecord(int state, bool* complete, QString* reason)
{
    QByteArray record;
    if (!readSmallFile(state, recordName, 64 << 20, &record)) {
        setReason(reason, QStringLiteral("the job's record cannot be read"));
        return false;
    }
    const QList<QByteArray> lines = record.split('\n');
    const bool version1 = lines.value(0) == recordHeaderVersion1;
    const int firstFileLine = version1 ? 3 : 4;
    Phase phase = Phase::Taken;
    if (lines.size() < firstFileLine + 1 || (lines.at(0) != recordHeader && !version1)
        || (lines.at(2).trimmed() != "complete" && lines.at(2).trimmed() != "incomplete")
        || (!version1 && (!lines.at(3).startsWith("phase ") || !readPhase(lines.at(3).mid(6).trimmed(), &phase)))
        || !lines.last().isEmpty()) {
        setReason(reason, QStringLiteral("the job's record is damaged"));
        return false;
    }
    *complete = lines.at(2).trimmed() == "complete";
    const int fields = version1 ? identityFieldsVersion1 : identityFields;
    QList<Entry> recorded = entries_;
    int files = 0;
    for (int i = firstFileLine; i < lines.size(); ++i) {
        const QList<QByteArray> words = lines.at(i).split(' ');
        if (words.size() == 1 && words.at(0).isEmpty())
            continue;
        bool ok = false;
        const int index = words.value(1).toInt(&ok);
        FileIdentity identity;
        if (!ok || index < 0 || index >= recorded.size()) {
            setReason(reason, QStringLiteral("the job's record names other files"));
            return false;
        }
        Entry& entry = recorded[index];
        if (words.at(0) == "file" && words.size() == 4 + fields && index == files
            && readIdentity(words, 3, fields, &identity)
            && QString::fromUtf8(QByteArray::fromPercentEncoding(words.at(3 + fields)))
                   == SpoolFile::relativePath(spoolDirectory_, entry.path)) {
            entry.parsed = identity;
            entry.current = identity;
            entry.placed.clear();
            ++files;
        } else if (words.at(0) == "placed" && index < files && words.size() == 2 + fields
                   && readIdentity(words, 2, fields, &identity)) {
            entry.placed.append(identity);
        } else if (words.at(0) == "unsettled" && index < files && words.size() == 2 + fields
                   && readIdentity(words, 2, fields, &identity)) {
            entry.unsettled = true;
            entry.lastSeen = identity;
        } else {
            setReason(reason, QStringLiteral("the job's record names other files"));
            return false;
        }
    }
    if (files != recorded.size()) {
        setReason(reason, QStringLiteral("the job's record names other files"));
        return false;
    }
    entries_ = recorded;
    phase_ = phase;
    return true;
}

// Copies every file that has no whole copy yet, while it is still the file the record names: checked before
// and after the copy, through the one open file that is copied. A page whose copy is no whole image is not
// kept: the job waits for it (waiting_), or is held once it stopped changing.
bool JobFiles::copyFiles(Job& job, int state)
{
    for (Entry& entry : entries_) {
        const QByteArray copy = stateName(spoolDirectory_, entry.path, ".copy");
        struct stat kept {};
        if (!entry.unsettled && ::fstatat(state, copy.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(kept.st_mode) && kept.st_size == entry.parsed.size)
            continue;
        QString reason;
        const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory_, entry.path, &reason);
        struct stat before {};
        struct stat after {};
        FileIdentity identity;
        const bool opened = file != nullptr && ::fstat(int(file->handle()), &before) == 0
            && SpoolFile::identifyOpen(int(file->handle()), &identity);
        // A page still being written is the same file (inode, birth time) with more bytes each time.
        const bool sameFile = opened && identity.inode == entry.parsed.inode
            && (identity.bornNs == 0 || entry.parsed.bornNs == 0 || identity.bornNs == entry.parsed.bornNs);
        if (!opened || (entry.unsettled ? !sameFile : !identity.unchangedSince(entry.parsed))) {
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                    file == nullptr ? reason : QString(), nullptr);
            return false;
        }
        if (entry.unsettled && identity.unchangedSince(entry.lastSeen)) {
            // Not changed since its copy was found cut short: the driver may pause between its writes, but a page
            // left as it is for a while is not being written any more.
            const qint64 quietNs = QDateTime::currentMSecsSinceEpoch() * 1000000 - identity.modifiedNs;
            if (quietNs < pageQuietPeriodNs) {
                waiting_ = true;
                return false;
            }
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not a complete image. Holding job."),
                    QString(), nullptr);
            return false;
        }
        if (entry.unsettled)
            entry.parsed = identity;
        SpoolFile::betweenCheckAndAct(entry.path);
        if (!copyInto(int(file->handle()), identity.size, state, copy, &reason)) {
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("cannot be copied for the job. Holding job."),
                    reason, nullptr);
            return false;
        }
        // Written over in place while it was copied: the copy may hold bytes of both.
        if (::fstat(int(file->handle()), &after) != 0 || !SpoolFile::identifyOpen(int(file->handle()), &identity)
            || !identity.unchangedSince(entry.parsed) || after.st_ctim.tv_sec != before.st_ctim.tv_sec
            || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            ::unlinkat(state, copy.constData(), 0);
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                    QString(), nullptr);
            return false;
        }
        // The copy holds what the open file held throughout (checked just above): the file's own bytes tell
        // whether the copy is a whole page.
        if (!entry.isContentsFile) {
            if (pageShape(*file, &reason) == PageShape::Cut) {
                ::unlinkat(state, copy.constData(), 0);
                entry.unsettled = true;
                entry.lastSeen = identity;
                QString why;
                if (!writeRecord(state, false, job, &why)) {
                    holdJob(job, false, entry.path, QStringLiteral("cannot be copied for the job. Holding job."), why,
                            nullptr);
                    return false;
                }
                logInfo(fileLine(false, entry.path, QStringLiteral("is not complete yet (%1). The job waits for it.")
                                                         .arg(reason)));
                waiting_ = true;
                return false;
            }
        }
        entry.unsettled = false;
    }
    return true;
}

bool JobFiles::take(Job& job, bool takenBefore)
{
    spoolDirectory_ = job.spoolDirectory();
    // Every way out but success holds the job, after the ERROR line (copyFiles and startOver write their own).
    const auto hold = [&](const QString& error, const QString& reason) {
        if (!job.isHeld()) {
            logError(error, reason);
            job.setHeld(true);
        }
        stateDirectory_.clear();
        stateFd_.reset();
        return false;
    };
    const QString unusableState =
        QStringLiteral("Unable to use private state directory: `%1'. Holding job.").arg(PrivateState::rootPath());
    const QString jobFile = QDir::toNativeSeparators(job.jobFile().filePath());
    const QString spoolKey = SpoolFile::directoryKey(spoolDirectory_);
    if (spoolKey.isEmpty() || job.jobKey().isEmpty())
        return hold(unusableState, QStringLiteral("the job has no identity"));
    QString reason;
    const QString directory = spoolKey + QStringLiteral("/jobs/") + job.jobKey();
    const QString statePath = PrivateState::rootPath() + QLatin1Char('/') + directory;
    FileDescriptor state = PrivateState::openDirectory(directory, false, &reason);
    if (!state.valid()) {
        if (errno != ENOENT)
            return hold(unusableState, reason);
        // What this service kept for a job it took is gone (removed by hand, or the whole private state): the
        // job's earlier run may have sent it and rewritten its pages in the spool directory.
        if (takenBefore)
            return hold(QStringLiteral("Job file: `%1' was taken before, but what was kept for it is gone: `%2'. Holding job.")
                            .arg(jobFile, QDir::toNativeSeparators(statePath)),
                        QString());
        state = PrivateState::openDirectory(directory, true, &reason);
        if (!state.valid())
            return hold(unusableState, reason);
    }
    stateDirectory_ = directory;
    stateFd_ = std::make_shared<FileDescriptor>(::fcntl(state.get(), F_DUPFD_CLOEXEC, 0));

    bool complete = false;
    waiting_ = false;
    const bool recorded = regularAt(state.get(), recordName);
    const QString recordPath = QDir::toNativeSeparators(statePath + QLatin1Char('/') + QFile::decodeName(recordName));
    // Kept files without their record (a record lost with a power failure, or removed): which files are the
    // job's cannot be told any more, and the names are no answer.
    if ((!recorded && holdsKeptFiles(state.get())) || (!recorded && takenBefore))
        return hold(QStringLiteral("Job file: `%1' has files kept for it but no record: `%2'. Holding job.")
                        .arg(jobFile, recordPath),
                    QString());
    if (recorded && !readRecord(state.get(), &complete, &reason))
        return hold(QStringLiteral("Job file: `%1' does not match the record kept for it. Holding job.").arg(jobFile),
                    QStringLiteral("%1: %2").arg(recordPath, reason));
    // A job whose workflow ended only finishes its clean-up: its copies and the spool are not looked at again.
    if (phase_ != Phase::Taken)
        return true;
    // The record comes first: a run killed while it copies finds what the job parsed, not what the names hold
    // at its next start.
    if (!recorded && !writeRecord(state.get(), false, job, &reason))
        return hold(unusableState, reason);
    const bool unsettled = std::any_of(entries_.cbegin(), entries_.cend(), [](const Entry& entry) { return entry.unsettled; });
    if (!copyFiles(job, state.get())) {
        if (waiting_) {
            stateDirectory_.clear();
            stateFd_.reset();
            return false;
        }
        return hold(unusableState, reason);
    }
    // Complete: every copy is whole (an unsettled page taken now is noted as settled, in a record anew).
    if ((unsettled || (!complete && !writeRecordHead(state.get(), job, true)))
        && !writeRecord(state.get(), true, job, &reason))
        return hold(unusableState, reason);
    if (!startOver(job, state.get()))
        return hold(QString(), QString());
    return true;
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
    if (state.valid() && (writeRecordHead(state.get(), job, true) || writeRecord(state.get(), true, job, &reason)))
        return true;
    phase_ = before;
    logError(QStringLiteral("Unable to write the record of job file: `%1'. Keeping job's files.")
                 .arg(QDir::toNativeSeparators(job.jobFile().filePath())),
             reason);
    return false;
}

bool JobFiles::recordNames(const QString& spoolDirectory, const QString& jobKey, const QString& path)
{
    const QString relative = SpoolFile::relativePath(spoolDirectory, path);
    const QString spoolKey = SpoolFile::directoryKey(spoolDirectory);
    if (relative.isEmpty() || spoolKey.isEmpty() || jobKey.isEmpty())
        return false;
    const FileDescriptor state =
        PrivateState::openDirectory(spoolKey + QStringLiteral("/jobs/") + jobKey, false, nullptr);
    QByteArray record;
    if (!state.valid() || !readSmallFile(state.get(), recordName, 64 << 20, &record))
        return false;
    for (const QByteArray& line : record.split('\n')) {
        if (line.startsWith("file ")
            && QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(line.lastIndexOf(' ') + 1))) == relative)
            return true;
    }
    return false;
}

FileIdentity JobFiles::jobFileNow(const Job& job) const
{
    FileIdentity present;
    if (jobFileHasKey(job.spoolDirectory(), job.jobFile().fileName(), job.jobKey(), &present))
        return present;
    return job.jobFileIdentity();
}

bool JobFiles::jobFileIsThere(const Job& job) const
{
    return jobFileHasKey(job.spoolDirectory(), job.jobFile().fileName(), job.jobKey());
}

// A job run from its job file starts from the files it parsed: its own rewrites go, and where the spool
// directory shows one of them, the parsed file's bytes take its place again.
bool JobFiles::startOver(Job& job, int state)
{
    for (Entry& entry : entries_) {
        ::unlinkat(state, stateName(spoolDirectory_, entry.path, ".rewrite").constData(), 0);
        entry.rewritten = false;
        FileIdentity present;
        const bool showsRewrite = SpoolFile::identify(spoolDirectory_, entry.path, &present)
            && present != entry.parsed && entry.placed.contains(present);
        entry.current = showsRewrite ? present : entry.parsed;
        if (!showsRewrite)
            continue;
        QString reason;
        if (!place(job, state, entry, stateName(spoolDirectory_, entry.path, ".copy"), &reason)) {
            logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                         .arg(QDir::toNativeSeparators(entry.path)),
                     reason);
            job.setHeld(true);
            return false;
        }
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
        spoolDirectory_, entry.path, [&](const FileIdentity& found) { return owns(entry, found); }, writer,
        [this](const QByteArray& name) { return noteTemporary(name); }, beforePlacing, &placed, reason);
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
        std::unique_ptr<QFile> file = SpoolFile::openForReading(job.spoolDirectory(), path, reason);
        FileIdentity opened;
        if (file != nullptr && (!SpoolFile::identifyOpen(int(file->handle()), &opened) || opened != entry->current)) {
            holdJob(job, entry->isContentsFile, path, QStringLiteral("is not the file the job read. Holding job."),
                    QString(), reason);
            return nullptr;
        }
        return file;
    }
    const FileDescriptor state = openState(false, &why);
    const QByteArray own = stateName(spoolDirectory_, path, entry->rewritten ? ".rewrite" : ".copy");
    std::unique_ptr<QFile> file;
    if (state.valid())
        file = SpoolFile::openForReadingAt(state.get(), own, &why);
    if (file == nullptr) {
        // The job's own bytes are gone from its state: the spool's file is not at fault, the state is.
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
            job.spoolDirectory(), path, [entry](const FileIdentity& found) { return found == entry->current; }, writer,
            [](const QByteArray&) { return true; }, [](const FileIdentity&) { return true; }, &placed, reason);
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
    const QByteArray rewrite = stateName(spoolDirectory_, path, ".rewrite");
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
        FileIdentity present;
        if (SpoolFile::identify(job.spoolDirectory(), entry.path, &present)
            && present != entry.current)
            logWarning(fileLine(entry.isContentsFile, entry.path,
                                QStringLiteral("is not the file the job read. The job goes on with its own file.")));
    }
}

SpoolFile::RemoveResult JobFiles::removeFromSpool(const Job& job, const QString& path, const FileIdentity& own,
                                                  QString* reason) const
{
    const Entry* entry = find(path);
    return SpoolFile::removeOwn(
        job.spoolDirectory(), path,
        [&](const FileIdentity& found) { return entry != nullptr ? owns(*entry, found) : found == own; },
        [this](const QByteArray& name) { return noteTemporary(name); }, reason);
}

bool JobFiles::removeState() const
{
    if (stateDirectory_.isEmpty())
        return true;
    const int slash = int(stateDirectory_.lastIndexOf(QLatin1Char('/')));
    FileDescriptor jobs(PrivateState::openDirectory(stateDirectory_.left(slash), false, nullptr));
    return jobs.valid() && PrivateState::removeDirectory(jobs.get(), QFile::encodeName(stateDirectory_.mid(slash + 1)));
}

void JobFiles::removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse)
{
    const QString spool = SpoolFile::directoryKey(spoolDirectory);
    if (spool.isEmpty())
        return;
    FileDescriptor jobs(PrivateState::openDirectory(spool + QStringLiteral("/jobs"), false, nullptr));
    if (!jobs.valid())
        return;
    QSet<QString> listed;
    const bool held = spool == SpoolFile::heldDirectoryKey();
    for (const QByteArray& name : PrivateState::entries(jobs.get())) {
        const QString key = QString::fromLatin1(name);
        if (inUse.contains(key))
            continue;
        // A job whose job file stands as it stood at the last look (its cheap identity, change and birth time
        // included) is still there: neither its record nor its job file is read again.
        const QString watchKey = spool + QLatin1Char('/') + key;
        listed.insert(watchKey);
        const auto seen = watchedJobs().constFind(watchKey);
        if (seen != watchedJobs().cend()) {
            FileIdentity now;
            if ((held ? SpoolFile::identifyInHeldDirectory(seen->name, &now)
                      : SpoolFile::identify(spoolDirectory, spoolDirectory + QLatin1Char('/') + QFile::decodeName(seen->name), &now))
                && now.unchangedSince(seen->jobFile) && now.bornNs == seen->jobFile.bornNs)
                continue;
            watchedJobs().erase(seen);
        }
        FileDescriptor job(::openat(jobs.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!job.valid() || !PrivateState::isPrivateDirectory(job.get()))
            continue;
        recoverTemporaries(job.get(), spoolDirectory, key);
        QString jobName;
        int pages = 0;
        bool ended = false;
        const bool recorded = recordSummary(job.get(), &jobName, &pages, &ended);
        FileIdentity present;
        if (recorded && jobFileHasKey(spoolDirectory, jobName, key, &present)) {
            watchedJobs().insert(watchKey, {QFile::encodeName(jobName), present});
            continue;
        }
        const QString statePath = QDir::toNativeSeparators(PrivateState::rootPath() + QLatin1Char('/') + spool
                                                            + QStringLiteral("/jobs/") + key);
        if (!recorded && holdsKeptFiles(job.get())) {
            // No record to say which job file is the job's: the state stays while a job file of its key is
            // there (its run holds it, naming the record), and goes with a line once none is.
            if (jobFileOfKeyPresent(spoolDirectory, key))
                continue;
            if (!unremovedStates().contains(key))
                logWarning(QStringLiteral("Files kept in: `%1' have no record, and no job file of theirs is in the spool "
                                          "directory. Removing them.")
                               .arg(statePath));
        } else if (recorded && !ended && !unremovedStates().contains(key)) {
            logWarning(QStringLiteral("Job file: `%1' is gone or has been replaced. Removing the %2 page(s) kept for it.")
                           .arg(QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + jobName)))
                           .arg(pages));
        }
        // A job whose workflow ended and whose job file is gone: the last step of its clean-up.
        job.reset();
        if (PrivateState::removeDirectory(jobs.get(), name)) {
            unremovedStates().remove(key);
        } else if (!unremovedStates().contains(key)) {
            unremovedStates().insert(key);
            logError(QStringLiteral("Unable to remove the files kept in: `%1'.").arg(statePath),
                     systemErrorText(errno));
        }
    }
    // Jobs that ended since, or whose state went otherwise, are watched no more.
    for (auto it = watchedJobs().begin(); it != watchedJobs().end();) {
        if (it.key().startsWith(spool + QLatin1Char('/')) && !listed.contains(it.key()))
            it = watchedJobs().erase(it);
        else
            ++it;
    }
}

void JobFiles::removeSpoolState(const QString& spoolKey, const QSet<QString>& inUse)
{
    if (spoolKey.isEmpty())
        return;
    FileDescriptor spool(PrivateState::openDirectory(spoolKey, false, nullptr));
    if (spool.valid()) {
        FileDescriptor jobs(::openat(spool.get(), "jobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (jobs.valid() && PrivateState::isPrivateDirectory(jobs.get())) {
            for (const QByteArray& name : PrivateState::entries(jobs.get())) {
                if (!inUse.contains(QString::fromLatin1(name)))
                    PrivateState::removeDirectory(jobs.get(), name);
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
