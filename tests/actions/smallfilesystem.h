#pragma once

#include <QString>
#include <QTemporaryDir>

// A small file system of its own for one test (a tmpfs of 256 KiB mounted on a temporary directory), which
// the test can fill up so that writing there fails with "No space left on device". Mounting needs root: when
// it fails, mounted() is false and the test skips. Unmounted when the object ends.
class SmallFileSystem {
public:
    SmallFileSystem();
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it is not mounted.
    const QString& error() const { return error_; }
    // The canonical path of its root.
    QString path() const;

    // Takes the whole free space with a file of its own; true when no byte is left.
    bool fill();

private:
    QTemporaryDir directory_;
    bool mounted_ = false;
    QString error_;
};
