#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A tmpfs file system mounted for the life of the object, for tests that need a full or a read-only disk.
// Mounting needs root: mounted() is false elsewhere (error() says why), and such tests skip.
class SmallFileSystem {
public:
    // 256 KiB mounted on a temporary directory of its own.
    SmallFileSystem();
    // Mounts at the path (created when missing) with the given mount options, e.g. "size=64k" or "ro".
    SmallFileSystem(const QString& path, const QByteArray& options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const QString& error() const { return error_; }
    // The canonical path of its root.
    QString path() const;

    // Writes the file until the file system is full; true when no byte is left.
    static bool fill(const QString& file);
    // The same with a file of its own in its root.
    bool fill() { return fill(path() + QStringLiteral("/filler")); }

private:
    void mount(const QString& path, const QByteArray& options);

    QTemporaryDir directory_;
    QByteArray path_;
    bool mounted_ = false;
    QString error_;
};
