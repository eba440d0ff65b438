#include "spool/dirtester.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/stopsignal.h"
#include "spool/drivertext.h"
#include "spool/filecheck.h"
#include "spool/spoolfile.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DirTester::DirTester()
    // A path that never exists: the spool directory is missing until setSpoolDirectory has succeeded.
    : directory_(QStringLiteral("//////////some_bogus_unexisting_directory!@#$%^&*.doc :)"))
{
}

bool DirTester::setSpoolDirectory(const QString& path)
{
    const auto unableToSet = [](const QString& directory) {
        return QStringLiteral("Unable to set spool directory to `%1'.").arg(QDir::toNativeSeparators(directory));
    };
    LogStep step(QStringLiteral("Setting spool directory to: `%1'.").arg(QDir::toNativeSeparators(path)),
                 unableToSet(path));
    directory_.setPath(path);
    const QString canonical = directory_.canonicalPath();
    // An empty path would stand for the working directory: keep the missing path instead.
    if (!canonical.isEmpty())
        directory_.setPath(canonical);

    if (!canonical.isEmpty() && directory_.exists() && directory_.isReadable()) {
        step.end(QStringLiteral("Spool directory properly set to `%1'.").arg(QDir::toNativeSeparators(canonical)));
        return true;
    }
    logError(QStringLiteral("Spool directory does not exist or isn't readable."));
    step.fail(unableToSet(canonical.isEmpty() ? path : canonical), LogLevel::Error);
    return false;
}

namespace {

qint64 nanoseconds(const struct statx_timestamp& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A name of a job file: one that ends in ".dxi", letter case ignored. Hidden names (a leading full stop) are
// left out, as they always were.
bool namedLikeJobFile(const QByteArray& name)
{
    return !name.startsWith('.') && name.toLower().endsWith(".dxi");
}

} // namespace

bool DirTester::list(int directory, QList<Entry>* entries)
{
    // The listing has a descriptor of its own: reading it moves its position.
    FileDescriptor own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = own.valid() ? ::fdopendir(own.get()) : nullptr;
    if (listing == nullptr)
        return false;
    own.release();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        const QByteArray name(entry->d_name);
        if (namedLikeJobFile(name))
            entries->append(Entry{name, QFile::decodeName(name), entry->d_type});
    }
    const bool whole = errno == 0;
    ::closedir(listing);
    // In name order, letter case ignored; a name that is no UTF-8 sorts by its text too, its bytes telling ties.
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
        const int byText = a.text.compare(b.text, Qt::CaseInsensitive);
        return byText != 0 ? byText < 0 : a.name < b.name;
    });
    return whole;
}

DirTester::Kind DirTester::kindOf(int directory, const Entry& entry)
{
    const char* name = entry.name.constData();
    unsigned char type = entry.type;
    struct stat status {};
    // Where the listing does not tell (a link, a file system that gives no type), the entry is looked at. A link
    // to a regular file counts as a job file (the parse refuses it, naming it); a link to anything else is
    // irregular, a link to a directory too.
    if (type != DT_REG && type != DT_DIR) {
        if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::Gone;
        type = S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        if (S_ISREG(status.st_mode) || (S_ISLNK(status.st_mode) && ::fstatat(directory, name, &status, 0) == 0
                                        && S_ISREG(status.st_mode)))
            type = DT_REG;
    }
    if (type == DT_DIR)
        return Kind::Directory;
    if (type != DT_REG)
        return Kind::Irregular;
    return isValidUtf8(entry.name) ? Kind::JobFile : Kind::NotUtf8;
}

bool DirTester::readState(int directory, const QByteArray& name, FileState* state)
{
    struct statx status {};
    if (::statx(directory, name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
        return false;
    *state = FileState();
    state->inode = quint64(status.stx_ino);
    state->bornNs = (status.stx_mask & STATX_BTIME) != 0 ? nanoseconds(status.stx_btime) : 0;
    state->size = qint64(status.stx_size);
    state->modifiedNs = nanoseconds(status.stx_mtime);
    // Written over in place with its old time put back, a job file is still told changed: nobody sets this one.
    state->changedNs = nanoseconds(status.stx_ctime);
    return true;
}

void DirTester::check()
{
    // The path must still name the directory the service started with: jobs are never taken from another one
    // put in its place, unless it is taken as the spool directory (a link never is). Told once, until the
    // directory is back or another is taken.
    if (!SpoolFile::heldSpoolDirectoryIsAtItsPath()) {
        if (!displaced_)
            logError(QStringLiteral("Spool directory: `%1' no longer names the directory the service started with.")
                         .arg(QDir::toNativeSeparators(directory_.path())));
        displaced_ = true;
        if (!takeReplacement_ || !takeReplacement_())
            return;
        // What was seen in the old directory says nothing about the files of the new one.
        seen_.clear();
        refused_.clear();
    }
    displaced_ = false;
    // Listed by the bytes of the names: a name that is no UTF-8 is seen as it is, never as another name.
    const FileDescriptor directory(::open(QFile::encodeName(directory_.path()).constData(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QList<Entry> entries;
    const bool whole = directory.valid() && list(directory.get(), &entries);

    QSet<QString> listed;
    QSet<QByteArray> refused;
    for (const Entry& entry : std::as_const(entries)) {
        // Once a stop is asked for no further job starts; the rest are offered at the next start.
        if (StopSignal::requested())
            return;
        const Kind kind = kindOf(directory.get(), entry);
        if (kind == Kind::JobFile) {
            offer(directory.get(), entry, &listed);
        } else if (kind != Kind::Gone) {
            refused.insert(entry.name);
            report(entry.name, kind);
        }
    }

    // Forget the files that are gone, so that the record stays as small as the directory. Only a directory that
    // could be listed tells which files are gone: one that is missing or unreadable for a moment must not make
    // held and failed jobs look new.
    if (!whole)
        return;
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = seen_.erase(it);
    }
    for (auto it = refused_.begin(); it != refused_.end();) {
        if (refused.contains(it.key()))
            ++it;
        else
            it = refused_.erase(it);
    }
}

void DirTester::offer(int directory, const Entry& listedEntry, QSet<QString>* listed)
{
    const QFileInfo entry(directory_.filePath(listedEntry.text));
    const QString path = entry.absoluteFilePath();
    listed->insert(path);
    refused_.remove(listedEntry.name);
    // A file removed since the listing (by an earlier job of this scan) is no job any more.
    FileState state;
    if (!readState(directory, listedEntry.name, &state))
        return;
    // A new or changed file waits for the next check: the driver may still be writing it.
    const auto known = seen_.find(path);
    if (known == seen_.end() || FileCheck::judge(state, known->state) != FileVerdict::Same) {
        seen_.insert(path, Seen{state, false});
        return;
    }
    if (known->signalled)
        return;
    // Recorded before the job runs: a job whose processing ends by an exception is not offered again.
    known->signalled = true;
    // A job file offered again (its job waits for its pages) is no new one: whoever offered it tells.
    if (!known->offeredAgain)
        logInfo(QStringLiteral("New job file found: `%1'.").arg(QDir::toNativeSeparators(entry.filePath())));
    known->offeredAgain = false;
    emit fileFound(entry);
}

void DirTester::offerAgain(const QString& path)
{
    const auto known = seen_.find(QFileInfo(path).absoluteFilePath());
    if (known != seen_.end()) {
        known->signalled = false;
        known->offeredAgain = true;
    }
}

void DirTester::report(const QByteArray& name, Kind kind)
{
    const auto told = refused_.constFind(name);
    if (told != refused_.cend() && *told == kind)
        return;
    refused_.insert(name, kind);
    const QString shown = outsideText(QDir::toNativeSeparators(directory_.filePath(nameShown(name))));
    switch (kind) {
    case Kind::NotUtf8:
        logError(QStringLiteral("Job file: `%1' has a name that is not valid UTF-8. It is skipped.").arg(shown),
                 QStringLiteral("rename it to a name in UTF-8 to run its job"));
        break;
    case Kind::Directory:
        logWarning(QStringLiteral("Job file: `%1' is a directory. It is skipped.").arg(shown));
        break;
    case Kind::Irregular:
        logError(QStringLiteral("Job file: `%1' is not a regular file. It is skipped.").arg(shown));
        break;
    case Kind::JobFile:
    case Kind::Gone:
        break;
    }
}
