#pragma once

#include <QtGlobal>

// What the file system tells of one file: inode, size, modification and change times (in nanoseconds), birth
// time where the file system keeps one, owner. The device is told beside them and is no part of what tells one
// file from another: the same file system mounted again (after a reboot that numbers devices anew, a btrfs
// subvolume, NFS) shows the same files under another device number.
//
// Whether a file found is still a file the job knows is answered in one place, FileCheck (spool/filecheck.h); this
// record only carries what it is told.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = -1;
    // Moves with every write, and also with a rename, a link, or a change of owner or mode; no user can set it.
    // -1 where unknown, or where the service's own act (a rename) has moved it since the file was identified.
    qint64 changedNs = -1;
    // 0 where the file system keeps no birth time (not compared then).
    qint64 bornNs = 0;
    quint32 owner = 0;

    bool isValid() const { return size >= 0; }
};
