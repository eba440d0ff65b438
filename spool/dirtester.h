#pragma once

#include "spool/fileidentity.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// Watches the spool directory into which the printer driver writes its job description files. Each
// check() lists the `*.dxi` files in name order (letter case ignored) and signals a job file once it has
// stood unchanged (FileCheck: the same file, its size and times, change time included) from one check to the
// next: a job file
// that the driver is still writing is not taken half-written. A file is signalled once in that state, so a
// job file that stays in the directory (held, or failed to parse) is signalled again only when it changes,
// or at the next process start; one moved in with an older creation time is still found. The watcher never
// changes a file.
class DirTester : public QObject {
    Q_OBJECT

public:
    DirTester();

    // Sets the directory to watch, logging its own block. True when it exists and is readable.
    bool setSpoolDirectory(const QString& path);
    const QDir& directory() const { return directory_; }
    // Called at every check while the spool directory's path names another directory than the one held (or
    // nothing); true when it took the directory now at the path as the spool directory.
    void setReplacementTaker(std::function<bool()> take) { takeReplacement_ = std::move(take); }

    // Offers the job file again at the next check where it still stands unchanged (a job that waits for a page
    // its driver still writes).
    void offerAgain(const QString& path);

signals:
    void fileFound(QFileInfo file);

public slots:
    void check();

private:
    // What a check sees of a job file (inode, size, times, change time included; a link is looked at itself,
    // not at its target): a file unchanged by FileCheck's verdict from one check to the next is offered.
    using FileState = FileIdentity;
    struct Seen {
        FileState state;
        bool signalled = false;
        bool offeredAgain = false;
    };

    static bool readState(const QFileInfo& file, FileState* state);
    // Logs once an entry that is neither a regular file (nor a link to one) nor a directory: a FIFO, a socket,
    // a device or a link to one of them. Such an entry is never offered: opening a FIFO would block.
    void reportIrregular(const QFileInfo& entry, QSet<QString>* listed);

    QDir directory_;
    // Set while the spool directory's path names another directory than the one held since the start.
    bool displaced_ = false;
    std::function<bool()> takeReplacement_;
    // The job files of the directory as the last check saw them, and whether they were signalled so.
    QHash<QString, Seen> seen_;
    // The entries of the directory that were reported as no regular file, while they stay so.
    QSet<QString> irregular_;
};
