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

bool readInstanceUids(const Job& job, int page, InstanceUids* uids)
{
    if (ActiveJob::job() != &job)
        return false;
    QByteArray contents;
    if (!job.files().readStateFile(uidsName(job, page), 1024, &contents))
        return false;
    const QList<QByteArray> lines = contents.split('\n');
    static const QRegularExpression uid(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (lines.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (lines.at(i).size() > 64 || !uid.match(QString::fromLatin1(lines.at(i))).hasMatch())
            return false;
    }
    uids->study = QString::fromLatin1(lines.at(0));
    uids->series = QString::fromLatin1(lines.at(1));
    uids->sopInstance = QString::fromLatin1(lines.at(2));
    return true;
}

bool keepInstanceUids(const Job& job, int page, const InstanceUids& uids, QString* reason)
{
    if (ActiveJob::job() != &job || !job.files().isTaken())
        return true;
    const QByteArray contents = uids.study.toLatin1() + '\n' + uids.series.toLatin1() + '\n' + uids.sopInstance.toLatin1() + '\n';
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
