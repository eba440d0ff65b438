#pragma once

// The record a job keeps in its private state: what the job's first parse found (each file's path and identity),
// what the job itself put in the spool directory, which copies are not whole yet, and where the job's life
// stands. Every later run of the job takes its files from it, never from the names.
//
// It is read in one place (read) and written in two: whole (write, anew under a temporary name), or its head
// alone in place (writeHead: whether every copy is whole and the phase, a few bytes of one block). A checksum of
// everything but those two words is written with it: a record that still parses but was changed (a digit of an
// inode) is damaged, not believed. It names the job's key, the name of the directory it lies in: a record found
// in the directory of another key is another job's.

#include "spool/spoolfile.h"

#include <QByteArray>
#include <QList>
#include <QString>

class JobRecord {
public:
    // Where a job's life stands, kept before the first act of each phase, so that a job runs once whatever kills
    // or retries come between: a job whose workflow ended (finished, discarded or expired) only finishes its
    // clean-up at a later run, and never sends anything again.
    enum class Phase { Taken, Done, Cleaned };

    // What the record keeps of one of the job's files (each of its lines in one place).
    struct File {
        bool isContentsFile = false;
        // Below the spool directory.
        QString relativePath;
        // The file as the job's first parse found it.
        FileIdentity parsed;
        // Every file the job itself put at the path.
        QList<FileIdentity> placed;
        // A file still being written: its copy is not the job's yet, and the job waits. `lastSeen' is what the
        // service saw of it last, first at `seenNs' (the service's clock, not the file's own times); `cut' tells
        // that its copy then ended before its picture (it is not copied again until it changes or has stood
        // unchanged for the quiet period).
        bool unsettled = false;
        FileIdentity lastSeen;
        qint64 seenNs = 0;
        bool cut = false;
        // A digest of the file's first bytes when it was seen so: a file that its driver goes on writing keeps
        // them, and grows; one written over in place by another job does not.
        QByteArray head;
        // The job's run could not read its copy: until the job reads the page, a copy is made again when the
        // spool's file goes on being written (the same file, grown, its first bytes kept).
        bool unreadable = false;
        // The job has looked at the file and waits for its writer no more: its copy is taken (every file of a
        // complete record), or could not be made (the job was held). A file not looked at yet is still its
        // writer's (FileCheck): a later run of the job waits for it as its first run would have. Every file of a
        // record of a build before version 5 counts as looked at.
        bool looked = false;
    };

    // OtherJob: a sound record that names another job's key.
    enum class Result { Read, Missing, Damaged, OtherJob };

    // The names of the record and of the temporaries' notes in a job's state.
    static const QByteArray fileName;
    static const QByteArray temporariesName;

    // Reads the record of the state of the job of `key'; `reason' says what is wrong with one that is not Read.
    // A record names the key of its job; one that names another key is another job's, and nothing of it is the
    // job's. One of a build before keys were named names none: it is read as the job's only where it was written
    // no earlier than the job file the key was made from was (its birth time), and is another job's otherwise.
    static Result read(int state, const QString& key, JobRecord* record, QString* reason = nullptr);
    // Writes the whole record anew (synced to the disk when `sync' is set).
    bool write(int state, QString* reason, bool sync = false) const;
    // Writes the head over the old one in place, where the old one is a head of this version for the same job
    // file (its length is the same whatever it says); false otherwise, and nothing is written then.
    bool writeHead(int state) const;

    // True when a job's state holds anything kept (copies, rewrites, UIDs, noted temporaries) besides the record
    // and unfinished new files, or cannot be listed.
    static bool keptBesides(int state);

    // The job's pages (its files but the contents file).
    int pages() const;
    bool ended() const { return phase != Phase::Taken; }

    // The job file's name in the spool directory, and the job's key (JobFiles::jobKey), which names its state.
    QString jobName;
    QString jobKey;
    // Every copy is whole.
    bool complete = false;
    Phase phase = Phase::Taken;
    QList<File> files;

private:
    QByteArray namingHead() const;
    QByteArray head() const;
    QByteArray body() const;
};
