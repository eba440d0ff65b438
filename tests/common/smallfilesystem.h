#pragma once

#include <QByteArray>
#include <QString>

// A tmpfs file system mounted for the life of the object, for tests that need a full or a read-only disk.
// Mounting needs root: mounted() is false elsewhere, and such tests skip.
class SmallFileSystem {
public:
    // Mounts at the path (created when missing) with the given mount options, e.g. "size=64k" or "ro".
    SmallFileSystem(const QString& path, const QByteArray& options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }

    // Writes the file until the file system is full.
    static void fill(const QString& file);

private:
    QByteArray path_;
    bool mounted_ = false;
};
