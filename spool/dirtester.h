#pragma once

#include "spool/fileidentity.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// Watches the spool directory into which the printer driver writes its job description files. Each
// check() lists the `*.dxi' entries (letter case ignored, hidden ones left out) by the bytes of their names, in
// name order (letter case ignored), and signals a job file once it has stood unchanged (FileCheck: the same file,
// its size and times, change time included) from one check to the next: a job file that the driver is still writing is not taken
// half-written. A file is signalled once in that state, so a job file that stays in the directory (held, or
// failed to parse) is signalled again only when it changes, or at the next process start; one moved in with an
// older creation time is still found. An entry that cannot be a job (a name that is not valid UTF-8, which no
// later step could open by its name; a directory; a FIFO, a socket, a device) is told once with its name's bytes
// shown, and again only when it comes back after it was gone or became another kind of entry. The watcher never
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
    // What a check sees of a job file; a link is looked at itself, not at its target.
    // What a check sees of a job file (inode, birth time, size, times, change time included; a link is looked at
    // itself, not at its target): a file unchanged by FileCheck's verdict from one check to the next is offered.
    using FileState = FileIdentity;
    struct Seen {
        FileState state;
        bool signalled = false;
        bool offeredAgain = false;
    };

    // What an entry named like a job file is. A link counts as what it leads to.
    enum class Kind { Gone, JobFile, NotUtf8, Directory, Irregular };
    struct Entry {
        QByteArray name;
        QString text;         // the name read as UTF-8
        unsigned char type;   // as the listing gives it (DT_*)
    };

    // The entries of the open directory named like job files, in name order; false when it cannot be listed whole.
    static bool list(int directory, QList<Entry>* entries);
    static Kind kindOf(int directory, const Entry& entry);
    static bool readState(int directory, const QByteArray& name, FileState* state);
    // Offers the job file once it stands unchanged since the last check.
    void offer(int directory, const Entry& entry, QSet<QString>* listed);
    // Logs once an entry that cannot be a job (its kind not JobFile nor Gone). It is never offered: opening a
    // FIFO would block, and a name that is not valid UTF-8 cannot be carried to the parse.
    void report(const QByteArray& name, Kind kind);

    QDir directory_;
    // Set while the spool directory's path names another directory than the one held since the start.
    bool displaced_ = false;
    std::function<bool()> takeReplacement_;
    // The job files of the directory as the last check saw them, and whether they were signalled so.
    QHash<QString, Seen> seen_;
    // The entries of the directory (by the bytes of their names) that were reported as no job, while they stay so.
    QHash<QByteArray, Kind> refused_;
};
