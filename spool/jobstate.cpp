#include "spool/jobstate.h"

#include "spool/job.h"
#include "core/filedescriptor.h"
#include "core/log.h"
#include "core/platform.h"
#include "spool/privatestate.h"
#include "spool/spoolfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>

namespace JobState {

namespace {

Job* activeJob = nullptr;

// The UIDs of a page as sent by the Store being performed: its action (hashed to a name of fixed length, as
// action names are free text) and the pass of the run at which it is performed.
QByteArray uidsName(const Job& job, int page)
{
    return QCryptographicHash::hash(job.performedAction().toUtf8(), QCryptographicHash::Sha1).toHex() + '-'
        + QByteArray::number(job.performedPass()) + "-page-" + QByteArray::number(page) + ".uids";
}

// The longest kept file: two UIDs, and the pictures with their UIDs and digests, each on a line.
constexpr qint64 keptFileLimit = 2 * 65 + keptPictures * (65 + pictureDigestLength + 1);

bool isUid(const QByteArray& text)
{
    static const QRegularExpression uid(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return text.size() <= 64 && uid.match(QString::fromLatin1(text)).hasMatch();
}

bool isDigest(const QByteArray& text)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{%1}$").arg(pictureDigestLength));
    return digest.match(QString::fromLatin1(text)).hasMatch();
}

} // namespace

QString spoolLockPath(const QString& spoolDirectory, QString* reason)
{
    const QString key = SpoolFile::directoryKey(spoolDirectory);
    if (key.isEmpty()) {
        setReason(reason, systemErrorText(errno));
        return QString();
    }
    FileDescriptor root(PrivateState::openDirectory(QString(), true, reason));
    if (!root.valid())
        return QString();
    return PrivateState::rootPath() + QLatin1Char('/') + key + QStringLiteral(".lock");
}

QString InstanceUids::instanceOf(const QByteArray& digest) const
{
    for (const SentPicture& picture : pictures) {
        if (!picture.digest.isEmpty() && picture.digest == digest)
            return picture.sopInstance;
    }
    return QString();
}

void InstanceUids::add(const SentPicture& picture)
{
    pictures.append(picture);
    if (pictures.size() > keptPictures)
        pictures.removeAt(1);
}

// A kept file holds the study's and the series' UID on a line each, then one line for each picture sent: its
// SOP Instance UID, a space and its digest. A file kept before digests has the SOP Instance UID alone there.
bool readInstanceUids(const Job& job, int page, InstanceUids* uids)
{
    if (ActiveJob::job() != &job)
        return false;
    QByteArray contents;
    if (!job.files().readStateFile(uidsName(job, page), keptFileLimit, &contents) || !contents.endsWith('\n'))
        return false;
    QList<QByteArray> lines = contents.split('\n');
    lines.removeLast();
    if (lines.size() < 3 || lines.size() > 2 + keptPictures || !isUid(lines.at(0)) || !isUid(lines.at(1)))
        return false;
    InstanceUids read{QString::fromLatin1(lines.at(0)), QString::fromLatin1(lines.at(1)), {}};
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (fields.size() > 2 || !isUid(fields.at(0)) || (fields.size() == 2 && !isDigest(fields.at(1))))
            return false;
        read.pictures.append({QString::fromLatin1(fields.at(0)), fields.value(1)});
    }
    *uids = read;
    return true;
}

bool keepInstanceUids(const Job& job, int page, const InstanceUids& uids, QString* reason)
{
    if (ActiveJob::job() != &job || !job.files().isTaken())
        return true;
    QByteArray contents = uids.study.toLatin1() + '\n' + uids.series.toLatin1() + '\n';
    for (const SentPicture& picture : uids.pictures) {
        contents += picture.sopInstance.toLatin1();
        if (!picture.digest.isEmpty())
            contents += ' ' + picture.digest;
        contents += '\n';
    }
    return job.files().writeStateFile(uidsName(job, page), contents, reason);
}

ActiveJob::ActiveJob(Job& job)
    : previous_(activeJob)
{
    job.startRun();
    activeJob = &job;
}

ActiveJob::~ActiveJob()
{
    activeJob = previous_;
}

Job* ActiveJob::job()
{
    return activeJob;
}

} // namespace JobState
