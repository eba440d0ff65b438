#include "spool/jobfiles.h"

#include "core/log.h"
#include "core/platform.h"
#include "spool/job.h"
#include "spool/privatestate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray recordName = "record";
const QByteArray temporariesName = "temporaries";
const QByteArray recordHeader = "orvello job record 1";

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

// Copies the open file into a new file `name' of the directory (a clone where the file system offers one, else
// its bytes). False with a reason; nothing is left under the name then. The copy is not synced to the disk (a
// sync per job would halve the service's rate): a copy that a power failure cut short is found by its size at
// the job's next run and made again while the spool's file is still the job's.
bool copyInto(int source, int directory, const QByteArray& name, QString* reason)
{
    return writeNewFileAt(
        directory, name,
        [source](int target) {
            if (::ioctl(target, FICLONE, source) == 0)
                return true;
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

QByteArray identityText(const FileIdentity& identity)
{
    return QByteArray::number(identity.device) + ' ' + QByteArray::number(identity.inode) + ' '
        + QByteArray::number(identity.size) + ' ' + QByteArray::number(identity.modifiedNs);
}

bool readIdentity(const QList<QByteArray>& fields, int first, FileIdentity* identity)
{
    if (fields.size() < first + 4)
        return false;
    bool ok[4] = {};
    identity->device = fields.at(first).toULongLong(&ok[0]);
    identity->inode = fields.at(first + 1).toULongLong(&ok[1]);
    identity->size = fields.at(first + 2).toLongLong(&ok[2]);
    identity->modifiedNs = fields.at(first + 3).toLongLong(&ok[3]);
    return ok[0] && ok[1] && ok[2] && ok[3] && identity->size >= 0;
}

// True when the job file now at the name in the spool directory has the key. Another file (device, inode or
// birth time differ) is told without reading it; the same file is read (within the job file's bound) for the
// digest of its contents.
bool jobFileHasKey(const QString& spoolDirectory, const QString& name, const QString& key)
{
    const QString path = spoolDirectory + QLatin1Char('/') + name;
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path);
    FileIdentity identity;
    if (file == nullptr || !SpoolFile::identifyOpen(int(file->handle()), &identity))
        return false;
    const qint64 birthTimeNs = SpoolFile::birthTimeOpen(int(file->handle()));
    const QString sameFile = JobFiles::jobKey(identity, birthTimeNs, QByteArray()).section(QLatin1Char('-'), 0, 2);
    QByteArray bytes;
    return key.section(QLatin1Char('-'), 0, 2) == sameFile && SpoolFile::readAll(*file, jobFileSizeLimit, &bytes)
        && JobFiles::jobKey(identity, birthTimeNs, bytes) == key;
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

// Removes the files that killed rewrites and removals of the job left under the temporary names it noted, where
// they are still the service's own regular files, and the job's own unfinished new files.
void removeTemporaries(int state, const QString& spoolDirectory)
{
    QByteArray noted;
    if (readSmallFile(state, temporariesName, 16 << 20, &noted)) {
        for (const QByteArray& line : noted.split('\n')) {
            const QString relative = QFile::decodeName(QByteArray::fromPercentEncoding(line));
            if (relative.isEmpty())
                continue;
            // Removed by the same checked removal as the job's files: only a regular file of the service's user.
            const quint32 service = quint32(::geteuid());
            SpoolFile::removeOwn(
                spoolDirectory, spoolDirectory + QLatin1Char('/') + relative,
                [service](const FileIdentity& found) { return found.owner == service; },
                [state](const QByteArray& name) { return noteTemporaryAt(state, name); });
        }
        // Every name noted is dealt with, those of this clean-up included.
        ::unlinkat(state, temporariesName.constData(), 0);
    }
    for (const QByteArray& name : PrivateState::entries(state)) {
        if (name.endsWith(".tmp") && regularAt(state, name))
            ::unlinkat(state, name.constData(), 0);
    }
}

// The job file's name and its page count from a job's record; false when there is no record.
bool recordSummary(int state, QString* jobName, int* pages)
{
    QByteArray record;
    if (!readSmallFile(state, recordName, 64 << 20, &record))
        return false;
    const QList<QByteArray> lines = record.split('\n');
    if (lines.size() < 2 || lines.at(0) != recordHeader || !lines.at(1).startsWith("job "))
        return false;
    *jobName = QFile::decodeName(QByteArray::fromPercentEncoding(lines.at(1).mid(4)));
    *pages = 0;
    for (const QByteArray& line : lines) {
        if (line.startsWith("file ") && line.split(' ').value(2) == "p")
            ++*pages;
    }
    return true;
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

QString JobFiles::jobKey(const FileIdentity& identity, qint64 birthTimeNs, const QByteArray& bytes)
{
    return QStringLiteral("%1-%2-%3-%4")
        .arg(identity.device)
        .arg(identity.inode)
        .arg(birthTimeNs)
        .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32)));
}

FileDescriptor JobFiles::openState(bool create, QString* reason) const
{
    if (stateDirectory_.isEmpty()) {
        setReason(reason, QStringLiteral("the job has no state"));
        return FileDescriptor();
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

bool JobFiles::writeRecord(int state, bool complete, const Job& job, QString* reason) const
{
    QByteArray record = recordHeader + '\n';
    record += "job " + QFile::encodeName(job.jobFile().fileName()).toPercentEncoding() + '\n';
    record += complete ? "complete\n" : "incomplete\n";
    for (int i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_.at(i);
        record += "file " + QByteArray::number(i) + (entry.isContentsFile ? " c " : " p ") + identityText(entry.parsed)
            + ' ' + SpoolFile::relativePath(job.spoolDirectory(), entry.path).toUtf8().toPercentEncoding() + '\n';
        for (const FileIdentity& placed : entry.placed)
            record += "placed " + QByteArray::number(i) + ' ' + identityText(placed) + '\n';
    }
    // Not synced, like the copies: after a power failure a damaged record holds the job, and a copy cut short is
    // made again while the spool's file is the one the record names.
    return writeFileAt(state, recordName, record, reason, false);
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
    if (lines.size() < 3 || lines.at(0) != recordHeader || (lines.at(2) != "complete" && lines.at(2) != "incomplete")) {
        setReason(reason, QStringLiteral("the job's record is damaged"));
        return false;
    }
    *complete = lines.at(2) == "complete";
    QList<Entry> recorded = entries_;
    int files = 0;
    for (int i = 3; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (fields.size() == 1 && fields.at(0).isEmpty())
            continue;
        bool ok = false;
        const int index = fields.value(1).toInt(&ok);
        FileIdentity identity;
        if (!ok || index < 0 || index >= recorded.size()) {
            setReason(reason, QStringLiteral("the job's record names other files"));
            return false;
        }
        Entry& entry = recorded[index];
        if (fields.at(0) == "file" && fields.size() == 8 && index == files && readIdentity(fields, 3, &identity)
            && QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(7)))
                   == SpoolFile::relativePath(spoolDirectory_, entry.path)) {
            entry.parsed = identity;
            entry.current = identity;
            entry.placed.clear();
            ++files;
        } else if (fields.at(0) == "placed" && index < files && readIdentity(fields, 2, &identity)) {
            entry.placed.append(identity);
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
    return true;
}

// Copies every file that has no whole copy yet, while it is still the file the record names: checked before
// and after the copy, through the one open file that is copied.
bool JobFiles::copyFiles(Job& job, int state)
{
    for (const Entry& entry : std::as_const(entries_)) {
        const QByteArray copy = stateName(spoolDirectory_, entry.path, ".copy");
        struct stat kept {};
        if (::fstatat(state, copy.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(kept.st_mode)
            && kept.st_size == entry.parsed.size)
            continue;
        QString reason;
        const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory_, entry.path, &reason);
        struct stat before {};
        struct stat after {};
        FileIdentity identity;
        if (file == nullptr || ::fstat(int(file->handle()), &before) != 0
            || !SpoolFile::identifyOpen(int(file->handle()), &identity) || identity != entry.parsed) {
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                    file == nullptr ? reason : QString(), nullptr);
            return false;
        }
        SpoolFile::betweenCheckAndAct(entry.path);
        if (!copyInto(int(file->handle()), state, copy, &reason)) {
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("cannot be copied for the job. Holding job."),
                    reason, nullptr);
            return false;
        }
        // Written over in place while it was copied: the copy may hold bytes of both.
        if (::fstat(int(file->handle()), &after) != 0 || !SpoolFile::identifyOpen(int(file->handle()), &identity)
            || identity != entry.parsed || after.st_ctim.tv_sec != before.st_ctim.tv_sec
            || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            ::unlinkat(state, copy.constData(), 0);
            holdJob(job, entry.isContentsFile, entry.path, QStringLiteral("is not the file the job read. Holding job."),
                    QString(), nullptr);
            return false;
        }
    }
    return true;
}

bool JobFiles::take(Job& job)
{
    spoolDirectory_ = job.spoolDirectory();
    // Every way out but success holds the job, after the ERROR line (copyFiles and startOver write their own).
    const auto hold = [&](const QString& error, const QString& reason) {
        if (!job.isHeld()) {
            logError(error, reason);
            job.setHeld(true);
        }
        stateDirectory_.clear();
        return false;
    };
    const QString unusableState =
        QStringLiteral("Unable to use private state directory: `%1'. Holding job.").arg(PrivateState::rootPath());
    const QString spoolKey = SpoolFile::directoryKey(spoolDirectory_);
    if (spoolKey.isEmpty() || job.jobKey().isEmpty())
        return hold(unusableState, QStringLiteral("the job has no identity"));
    QString reason;
    const QString directory = spoolKey + QStringLiteral("/jobs/") + job.jobKey();
    const FileDescriptor state = PrivateState::openDirectory(directory, true, &reason);
    if (!state.valid())
        return hold(unusableState, reason);
    stateDirectory_ = directory;

    bool complete = false;
    const bool recorded = regularAt(state.get(), recordName);
    if (recorded && !readRecord(state.get(), &complete, &reason))
        return hold(QStringLiteral("Job file: `%1' does not match the record kept for it. Holding job.")
                        .arg(QDir::toNativeSeparators(job.jobFile().filePath())),
                    reason);
    // The record comes first: a run killed while it copies finds what the job parsed, not what the names hold
    // at its next start. Copies without a record are of no run that recorded them: they go.
    if (!recorded) {
        for (const Entry& entry : std::as_const(entries_))
            ::unlinkat(state.get(), stateName(spoolDirectory_, entry.path, ".copy").constData(), 0);
        if (!writeRecord(state.get(), false, job, &reason))
            return hold(unusableState, reason);
    }
    if (!copyFiles(job, state.get()) || (!complete && !writeRecord(state.get(), true, job, &reason)))
        return hold(unusableState, reason);
    if (!startOver(job, state.get()))
        return hold(QString(), QString());
    return true;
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
    std::unique_ptr<QFile> file;
    if (state.valid())
        file = SpoolFile::openForReadingAt(state.get(),
                                           stateName(spoolDirectory_, path, entry->rewritten ? ".rewrite" : ".copy"), &why);
    if (file == nullptr)
        holdJob(job, entry->isContentsFile, path, QStringLiteral("is not the file the job read. Holding job."), why,
                reason);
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

void JobFiles::removeState() const
{
    if (stateDirectory_.isEmpty())
        return;
    const int slash = int(stateDirectory_.lastIndexOf(QLatin1Char('/')));
    FileDescriptor jobs(PrivateState::openDirectory(stateDirectory_.left(slash), false, nullptr));
    if (jobs.valid())
        PrivateState::removeDirectory(jobs.get(), QFile::encodeName(stateDirectory_.mid(slash + 1)));
}

void JobFiles::removeLeftovers(const QString& spoolDirectory, const QSet<QString>& inUse)
{
    const QString spool = SpoolFile::directoryKey(spoolDirectory);
    if (spool.isEmpty())
        return;
    FileDescriptor jobs(PrivateState::openDirectory(spool + QStringLiteral("/jobs"), false, nullptr));
    if (!jobs.valid())
        return;
    for (const QByteArray& name : PrivateState::entries(jobs.get())) {
        const QString key = QString::fromLatin1(name);
        if (inUse.contains(key))
            continue;
        FileDescriptor job(::openat(jobs.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!job.valid() || !PrivateState::isPrivateDirectory(job.get()))
            continue;
        removeTemporaries(job.get(), spoolDirectory);
        QString jobName;
        int pages = 0;
        const bool recorded = recordSummary(job.get(), &jobName, &pages);
        if (recorded && jobFileHasKey(spoolDirectory, jobName, key))
            continue;
        if (recorded)
            logWarning(QStringLiteral("Job file: `%1' is gone or has been replaced. Removing the %2 page(s) kept for it.")
                           .arg(QDir::toNativeSeparators(outsideText(spoolDirectory + QLatin1Char('/') + jobName)))
                           .arg(pages));
        job.reset();
        PrivateState::removeDirectory(jobs.get(), name);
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
