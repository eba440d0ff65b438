#include "spool/dirtester.h"

#include "core/log.h"
#include "core/platform.h"
#include "spool/filecheck.h"
#include "spool/spoolfile.h"
#include "core/stopsignal.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>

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

bool DirTester::readState(const QFileInfo& file, FileState* state)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(file.absoluteFilePath()).constData(), &status) != 0)
        return false;
    const QDateTime born = QFileInfo(file.absoluteFilePath()).birthTime();
    *state = FileState();
    state->inode = quint64(status.st_ino);
    state->bornNs = born.isValid() ? born.toMSecsSinceEpoch() * 1000000 : 0;
    state->size = status.st_size;
    state->modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    // Written over in place with its old time put back, a job file is still told changed: nobody sets this one.
    state->changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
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
        irregular_.clear();
    }
    displaced_ = false;
    // System entries (FIFOs, sockets, devices, dangling links) are listed too, only to be reported.
    const QFileInfoList entries = directory_.entryInfoList(QStringList{QStringLiteral("*.dxi")},
                                                           directory_.filter() | QDir::System);

    QSet<QString> listed;
    for (const QFileInfo& entry : entries) {
        // Once a stop is asked for no further job starts; the rest are offered at the next start.
        if (StopSignal::requested())
            return;
        const QString path = entry.absoluteFilePath();
        if (!entry.isFile()) {
            reportIrregular(entry, &listed);
            continue;
        }
        listed.insert(path);
        irregular_.remove(path);
        // A file removed since the listing (by an earlier job of this scan) is no job any more.
        FileState state;
        if (!readState(entry, &state))
            continue;
        // A new or changed file waits for the next check: the driver may still be writing it.
        const auto known = seen_.find(path);
        if (known == seen_.end() || FileCheck::judge(&state, -1, known->state) != FileVerdict::Same) {
            seen_.insert(path, Seen{state, false});
            continue;
        }
        if (known->signalled)
            continue;
        // Recorded before the job runs: a job whose processing ends by an exception is not offered again.
        known->signalled = true;
        // A job file offered again (its job waits for its pages) is no new one: whoever offered it tells.
        if (!known->offeredAgain)
            logInfo(QStringLiteral("New job file found: `%1'.").arg(QDir::toNativeSeparators(entry.filePath())));
        known->offeredAgain = false;
        emit fileFound(entry);
    }

    // Forget the files that are gone, so that the record stays as small as the directory. Only a directory that
    // could be listed tells which files are gone: one that is missing or unreadable for a moment must not make
    // held and failed jobs look new.
    if (!directory_.exists() || !directory_.isReadable())
        return;
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = seen_.erase(it);
    }
    irregular_.intersect(listed);
}

void DirTester::offerAgain(const QString& path)
{
    const auto known = seen_.find(QFileInfo(path).absoluteFilePath());
    if (known != seen_.end()) {
        known->signalled = false;
        known->offeredAgain = true;
    }
}

void DirTester::reportIrregular(const QFileInfo& entry, QSet<QString>* listed)
{
    // A directory named like a job file is no job and no fault either; an entry gone since the listing is
    // nothing at all.
    struct stat status {};
    const QString path = entry.absoluteFilePath();
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISDIR(status.st_mode))
        return;
    listed->insert(path);
    if (irregular_.contains(path))
        return;
    irregular_.insert(path);
    logError(QStringLiteral("Job file: `%1' is not a regular file. It is skipped.")
                 .arg(outsideText(QDir::toNativeSeparators(entry.filePath()))));
}
