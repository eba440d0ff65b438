#pragma once

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QString>

// Watches the spool directory into which the printer driver writes its job description files. Each
// check() lists the `*.dxi` files in name order (letter case ignored) and signals every job file that this
// watcher has not signalled yet. A file counts as the same job file while its path and its creation time
// stay the same, so a job file that stays in the directory (held, or failed to parse) is signalled once per
// process run, and one moved in with an older creation time is still found. The watcher never changes a file.
class DirTester : public QObject {
    Q_OBJECT

public:
    DirTester();

    // Sets the directory to watch, logging its own block. True when it exists and is readable.
    bool setSpoolDirectory(const QString& path);
    const QDir& directory() const { return directory_; }

signals:
    void fileFound(QFileInfo file);

public slots:
    void check();

private:
    QDir directory_;
    // The job files signalled so far: path to creation time.
    QHash<QString, QDateTime> signalled_;
};
