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

#include <cctype>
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

// A kept text's line: its name (a keyword of at most this length), its length, its digest and its head
// percent-encoded.
constexpr int keptTextNameLength = 64;
constexpr qint64 keptTextLineLimit = keptTextNameLength + 1 + 20 + 1 + 64 + 1 + 3 * keptTextHead + 1;

// The longest kept file: two UIDs, the kept texts, and the pictures with their UIDs and digests, each on a line.
constexpr qint64 keptFileLimit = 2 * 65 + keptTexts * keptTextLineLimit + keptPictures * (65 + pictureDigestLength + 1);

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

// A kept text's name: a keyword, which no UID line starts like.
bool isTextName(const QByteArray& text)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z][A-Za-z0-9]{0,%1}$").arg(keptTextNameLength - 1));
    return name.match(QString::fromLatin1(text)).hasMatch();
}

// A kept text's line: "<name> <length> <digest> <head, percent-encoded>".
QByteArray keptTextLine(const KeptText& text)
{
    return text.name + ' ' + QByteArray::number(text.length) + ' ' + text.digest + ' ' + text.head.toPercentEncoding();
}

bool readKeptText(const QByteArray& line, KeptText* text)
{
    static const QRegularExpression encoded(QStringLiteral("^[A-Za-z0-9%._~-]*$"));
    const QList<QByteArray> fields = line.split(' ');
    bool numeric = false;
    if (fields.size() != 4 || !isTextName(fields.at(0)) || !isDigest(fields.at(2))
        || !encoded.match(QString::fromLatin1(fields.at(3))).hasMatch())
        return false;
    text->name = fields.at(0);
    text->length = fields.at(1).toLongLong(&numeric);
    text->digest = fields.at(2);
    text->head = QByteArray::fromPercentEncoding(fields.at(3));
    return numeric && text->length >= 0 && text->head.size() <= qMin<qint64>(keptTextHead, text->length);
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

KeptText KeptText::of(const QByteArray& name, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    KeptText text{name, utf8.size(), QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex(), utf8};
    if (text.head.size() > keptTextHead) {
        // Cut before a character, not inside one.
        qsizetype end = keptTextHead;
        while (end > 0 && (uchar(utf8.at(end)) & 0xc0) == 0x80)
            --end;
        text.head.truncate(end);
    }
    return text;
}

void InstanceUids::add(const SentPicture& picture)
{
    pictures.append(picture);
    if (pictures.size() > keptPictures)
        pictures.removeAt(1);
}

// A kept file holds the study's and the series' UID on a line each, then a line for each kept text (none in a
// file kept before them), then one line for each picture sent: its SOP Instance UID, a space and its digest. A
// file kept before digests has the SOP Instance UID alone there.
bool readInstanceUids(const Job& job, int page, InstanceUids* uids)
{
    if (ActiveJob::job() != &job)
        return false;
    QByteArray contents;
    if (!job.files().readStateFile(uidsName(job, page), keptFileLimit, &contents) || !contents.endsWith('\n'))
        return false;
    QList<QByteArray> lines = contents.split('\n');
    lines.removeLast();
    if (lines.size() < 3 || !isUid(lines.at(0)) || !isUid(lines.at(1)))
        return false;
    InstanceUids read{QString::fromLatin1(lines.at(0)), QString::fromLatin1(lines.at(1)), {}, {}};
    qsizetype first = 2;
    for (; first < lines.size() && !lines.at(first).isEmpty() && !isdigit(uchar(lines.at(first).at(0))); ++first) {
        KeptText text;
        if (read.identity.size() == keptTexts || !readKeptText(lines.at(first), &text))
            return false;
        read.identity.append(text);
    }
    if (first == lines.size() || lines.size() - first > keptPictures)
        return false;
    for (qsizetype i = first; i < lines.size(); ++i) {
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
    for (const KeptText& text : uids.identity)
        contents += keptTextLine(text) + '\n';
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
