#pragma once

// What the service keeps for itself in its private state (spool/privatestate.h) beside a job's files
// (spool/jobfiles.h): the lock of the spool directory, and the Study, Series and SOP Instance UIDs each page of
// a job was sent with by each Store the job's workflow performed, with what named the patient and the study in
// those instances, so that a job run again sends the same instances and not a second study, and a page of
// another patient or study goes into no study of theirs.

#include <QByteArray>
#include <QList>
#include <QString>

class Job;

namespace JobState {

// The lock file of the spool directory in the private state; empty with a reason when the private state
// cannot be used.
QString spoolLockPath(const QString& spoolDirectory, QString* reason = nullptr);

// What a Store of a run of the job sent one page (numbered from 1) with: the page's study and series, and each
// SOP Instance UID it sent the page under with a digest of the instance that went out under it (what it said:
// its attributes and pixels, storequery/picturedigest.h), oldest first. A UID carries one instance only: a page
// whose instance differs from every one kept goes out under a new UID, kept beside the others.
struct SentPicture {
    QString sopInstance;
    // Empty for a UID kept without a digest (by a build before digests): it matches no instance.
    QByteArray digest;
};

// A text of the instances that names their patient or their study (a Patient ID, an Accession Number), kept
// with their UIDs: its name, and of its value the length, the SHA-256 of its UTF-8 (which tell one value from
// another) and the UTF-8 of its beginning, at most keptTextHead bytes, for a line that shows it.
struct KeptText {
    QByteArray name;
    qint64 length = 0;
    QByteArray digest;
    QByteArray head;

    static KeptText of(const QByteArray& name, const QString& value);
    bool sameValue(const KeptText& other) const { return length == other.length && digest == other.digest; }
};

struct InstanceUids {
    QString study;
    QString series;
    // What named the patient and the study of the instances sent under these UIDs; empty for UIDs kept by a
    // build before it, which cannot tell.
    QList<KeptText> identity;
    QList<SentPicture> pictures;

    // The SOP Instance UID that the instance of the digest went out under, or empty.
    QString instanceOf(const QByteArray& digest) const;
    // Adds an instance sent; beyond `keptPictures' the oldest after the first goes (the first is the likeliest
    // to come back, as when a branch taken on a retry is left again).
    void add(const SentPicture& picture);
};

// The most instances kept for one page at one Store.
constexpr int keptPictures = 8;
// The most texts kept with them, and the most bytes kept of each text's beginning.
constexpr int keptTexts = 8;
constexpr int keptTextHead = 256;
// The length of an instance's digest, in hexadecimal digits.
constexpr int pictureDigestLength = 64;

// True when an earlier run of the job kept the UIDs of the page for the Store being performed: the same action
// at the same pass of the run (Job::performedAction, Job::performedPass). Both functions serve only the job
// whose run is active (ActiveJob below): a job handled outside the service's run keeps nothing.
bool readInstanceUids(const Job& job, int page, InstanceUids* uids);
// Keeps the UIDs of the page before it is sent, in place of those kept before. False with a reason when they
// cannot be kept.
bool keepInstanceUids(const Job& job, int page, const InstanceUids& uids, QString* reason = nullptr);

// The job whose workflow runs now, while an object of this class lives (one job at a time). Each object is one
// run of the workflow: the job's count of the Perform nodes passed starts anew.
class ActiveJob {
public:
    explicit ActiveJob(Job& job);
    ~ActiveJob();
    ActiveJob(const ActiveJob&) = delete;
    ActiveJob& operator=(const ActiveJob&) = delete;

    // The running job, or null.
    static Job* job();

private:
    Job* previous_;
};

} // namespace JobState
