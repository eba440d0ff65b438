#include "spool/jobrecord.h"

#include "core/filedescriptor.h"
#include "core/log.h"
#include "core/platform.h"
#include "spool/jobkey.h"
#include "spool/privatestate.h"
#include "spool/statefile.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray JobRecord::fileName = "record";
const QByteArray JobRecord::temporariesName = "temporaries";

namespace {

// Version 5 records tell which files the job has looked at; version 4 records name the job's key after its job
// file; version 3 records end with a checksum; version 2 records (each file's change and birth time, the job's
// phase) and version 1 records (neither) are read too.
const QByteArray header = "orvello job record 5";
const QByteArray headerVersion4 = "orvello job record 4";
const QByteArray headerVersion3 = "orvello job record 3";
const QByteArray headerVersion2 = "orvello job record 2";
const QByteArray headerVersion1 = "orvello job record 1";
// A record is no larger than this (some 100 bytes a file, 10000 files at most, each placed a few times).
constexpr qint64 recordSizeLimit = 64 << 20;

// The phase word takes the same room in every record ("cleaned" is the longest), so that a new phase is written
// over the old one in place; the same for the word that tells whether every copy is whole ("incomplete").
constexpr int phaseWidth = 7;
constexpr int completeWidth = 10;

// Each identity: device, inode, size, modification, change and birth time (version 1: the first four alone).
constexpr int identityFields = 6;
constexpr int identityFieldsVersion1 = 4;

QByteArray phaseText(JobRecord::Phase phase)
{
    switch (phase) {
    case JobRecord::Phase::Done:
        return "done";
    case JobRecord::Phase::Cleaned:
        return "cleaned";
    case JobRecord::Phase::Taken:
        break;
    }
    return "taken";
}

bool readPhase(const QByteArray& text, JobRecord::Phase* phase)
{
    for (const JobRecord::Phase known : {JobRecord::Phase::Taken, JobRecord::Phase::Done, JobRecord::Phase::Cleaned}) {
        if (text == phaseText(known)) {
            *phase = known;
            return true;
        }
    }
    return false;
}

QByteArray identityText(const FileIdentity& identity)
{
    return QByteArray::number(identity.device) + ' ' + QByteArray::number(identity.inode) + ' '
        + QByteArray::number(identity.size) + ' ' + QByteArray::number(identity.modifiedNs) + ' '
        + QByteArray::number(identity.changedNs) + ' ' + QByteArray::number(identity.bornNs);
}

bool readIdentity(const QList<QByteArray>& fields, int first, int count, FileIdentity* identity)
{
    if (fields.size() < first + count)
        return false;
    bool ok[identityFields] = {true, true, true, true, true, true};
    identity->device = fields.at(first).toULongLong(&ok[0]);
    identity->inode = fields.at(first + 1).toULongLong(&ok[1]);
    identity->size = fields.at(first + 2).toLongLong(&ok[2]);
    identity->modifiedNs = fields.at(first + 3).toLongLong(&ok[3]);
    identity->changedNs = count > 4 ? fields.at(first + 4).toLongLong(&ok[4]) : -1;
    identity->bornNs = count > 5 ? fields.at(first + 5).toLongLong(&ok[5]) : 0;
    return ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && identity->size >= 0;
}

// The checksum of a record of version 3 or later: of its lines that name the job (the version's, the job
// file's, and from version 4 the key's) and its body, not of the two words written over in place.
QByteArray checksum(const QByteArray& firstLines, const QByteArray& body)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(firstLines);
    hash.addData(body);
    return hash.result().toHex().left(32);
}

// The digest of a file's first bytes as a word of the record ("-" for none), and back.
QByteArray headText(const QByteArray& head)
{
    return head.isEmpty() ? QByteArray("-") : head;
}

QByteArray headWord(const QByteArray& word)
{
    return word == "-" ? QByteArray() : word;
}

// The rest of an "unsettled" line: since when the service has seen the file so, whether its copy was cut short
// ("cut") or the file changed ("changed"), and the digest of its first bytes then. A line of an earlier version
// has none of them: a cut copy, seen now.
bool readUnsettled(const QList<QByteArray>& words, JobRecord::File* file)
{
    if (words.isEmpty()) {
        file->seenNs = currentDateTime().toMSecsSinceEpoch() * 1000000;
        file->cut = true;
        return true;
    }
    bool ok = false;
    file->seenNs = words.at(0).toLongLong(&ok);
    file->cut = words.value(1) == "cut";
    file->head = headWord(words.value(2));
    return ok && words.size() == 3 && (file->cut || words.at(1) == "changed");
}

// One line of the record's body into the files read so far (`fields' numbers per identity); false when it is
// no line of a record.
bool readFileLine(const QList<QByteArray>& words, int fields, QList<JobRecord::File>* files)
{
    bool ok = false;
    const int index = words.value(1).toInt(&ok);
    FileIdentity identity;
    if (!ok || index < 0 || index > files->size())
        return false;
    if (words.at(0) == "file" && words.size() == 4 + fields && index == files->size()
        && (words.at(2) == "c" || words.at(2) == "p") && readIdentity(words, 3, fields, &identity)) {
        JobRecord::File file;
        file.isContentsFile = words.at(2) == "c";
        file.parsed = identity;
        file.relativePath = QString::fromUtf8(QByteArray::fromPercentEncoding(words.at(3 + fields)));
        files->append(file);
        return true;
    }
    if (index == files->size())
        return false;
    JobRecord::File& file = (*files)[index];
    if (words.at(0) == "looked" && words.size() == 2) {
        file.looked = true;
        return true;
    }
    if (words.at(0) == "unreadable" && words.size() == 4) {
        file.unreadable = true;
        file.seenNs = words.at(2).toLongLong(&ok);
        file.head = headWord(words.at(3));
        return ok;
    }
    if (words.size() < 2 + fields || !readIdentity(words, 2, fields, &identity))
        return false;
    if (words.at(0) == "placed" && words.size() == 2 + fields) {
        file.placed.append(identity);
        return true;
    }
    if (words.at(0) == "unsettled") {
        file.unsettled = true;
        file.lastSeen = identity;
        return readUnsettled(words.mid(2 + fields), &file);
    }
    return false;
}

int versionOf(const QByteArray& line)
{
    const QByteArray headers[] = {headerVersion1, headerVersion2, headerVersion3, headerVersion4, header};
    for (int version = 1; version <= 5; ++version) {
        if (line == headers[version - 1])
            return version;
    }
    return 0;
}

// The lines of the head that name the job: the version's, the job file's, and from version 4 the key's.
int namingLines(int version)
{
    return version >= 4 ? 3 : 2;
}

// The line of the first file after the head.
int firstFileLine(int version)
{
    return namingLines(version) + (version == 1 ? 1 : 2);
}

// The head: its version, the job file, the key (from version 4), whether every copy is whole and the phase
// (from version 2). False when they are no head of a record.
bool readHead(const QList<QByteArray>& lines, int* version, JobRecord* record)
{
    *version = versionOf(lines.value(0));
    if (*version == 0 || lines.size() < firstFileLine(*version) + 1 || !lines.at(1).startsWith("job ")
        || !lines.last().isEmpty())
        return false;
    const int words = namingLines(*version);
    record->jobKey.clear();
    if (*version >= 4) {
        if (!lines.at(2).startsWith("key ") || lines.at(2).size() == 4)
            return false;
        record->jobKey = QString::fromLatin1(lines.at(2).mid(4));
    }
    const QByteArray complete = lines.at(words).trimmed();
    if (complete != "complete" && complete != "incomplete")
        return false;
    record->complete = complete == "complete";
    record->jobName = QFile::decodeName(QByteArray::fromPercentEncoding(lines.at(1).mid(4)));
    record->phase = JobRecord::Phase::Taken;
    return *version == 1
        || (lines.at(words + 1).startsWith("phase ") && readPhase(lines.at(words + 1).mid(6).trimmed(), &record->phase));
}

// A record of a build before records named keys names its job file by name alone, and the driver may give the
// next job the same name. Such a record was written once its job's file had been parsed: it is the record of
// the key's job file only where it was made no earlier than that file (the birth time the key was made from).
// One made before it (an ended job's, which that build's spare directory could bring under the key) is another
// job's, and so is one whose times the file systems do not tell: nothing shows it is the job's.
bool madeForKeyFile(int state, const QString& key)
{
    const qint64 jobFileBorn = JobKey::fromText(key).identity().bornNs;
    struct statx status {};
    if (jobFileBorn <= 0
        || ::statx(state, JobRecord::fileName.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0
        || (status.stx_mask & STATX_BTIME) == 0)
        return false;
    return qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec >= jobFileBorn;
}

} // namespace

JobRecord::Result JobRecord::read(int state, const QString& key, JobRecord* record, QString* reason)
{
    QByteArray text;
    if (!StateFile::readSmallFile(state, fileName, recordSizeLimit, &text)) {
        setReason(reason, QStringLiteral("the job's record cannot be read"));
        return Result::Missing;
    }
    const QList<QByteArray> lines = text.split('\n');
    int version = 0;
    if (!readHead(lines, &version, record)) {
        setReason(reason, QStringLiteral("the job's record is damaged"));
        return Result::Damaged;
    }
    const int bodyStartLine = firstFileLine(version);
    // The body: every line after the head, but the checksum line of a record of version 3 or later (the last one).
    const int bodyEnd = int(lines.size()) - (version >= 3 ? 2 : 1);
    if (version >= 3) {
        qsizetype bodyStart = 0;
        QByteArray naming;
        for (int i = 0; i < bodyStartLine; ++i) {
            bodyStart += lines.at(i).size() + 1;
            if (i < namingLines(version))
                naming += lines.at(i) + '\n';
        }
        const qsizetype sumStart = text.size() - lines.at(bodyEnd).size() - 1;
        if (bodyEnd < bodyStartLine || sumStart < bodyStart
            || lines.at(bodyEnd) != "sum " + checksum(naming, text.mid(bodyStart, sumStart - bodyStart))) {
            setReason(reason, QStringLiteral("the job's record is damaged: its checksum does not match its contents"));
            return Result::Damaged;
        }
    }
    // Whole and sound, but another job's (its state taken for this job's by a kill or a hand): never used.
    if (!record->jobKey.isEmpty() && record->jobKey != key) {
        setReason(reason, QStringLiteral("the record is of job file: `%1', whose key is: `%2'")
                              .arg(outsideText(record->jobName), outsideText(record->jobKey)));
        return Result::OtherJob;
    }
    if (record->jobKey.isEmpty() && !madeForKeyFile(state, key)) {
        setReason(reason, QStringLiteral("the record, of a build before records named their job's key, is of job "
                                         "file: `%1', and not shown to be of the one of key: `%2' (it was written "
                                         "before that file was made, or the file system does not tell when)")
                              .arg(outsideText(record->jobName), key));
        return Result::OtherJob;
    }
    const int fields = version == 1 ? identityFieldsVersion1 : identityFields;
    record->files.clear();
    for (int i = bodyStartLine; i < bodyEnd; ++i) {
        if (!readFileLine(lines.at(i).split(' '), fields, &record->files)) {
            setReason(reason, QStringLiteral("the job's record is damaged"));
            return Result::Damaged;
        }
    }
    // Every copy of a complete record is taken; a build before version 5 told no file it had not looked at.
    for (File& file : record->files)
        file.looked = file.looked || record->complete || version < 5;
    return Result::Read;
}

QByteArray JobRecord::namingHead() const
{
    return header + '\n' + "job " + QFile::encodeName(jobName).toPercentEncoding() + '\n' + "key " + jobKey.toLatin1()
        + '\n';
}

QByteArray JobRecord::head() const
{
    return namingHead() + QByteArray(complete ? "complete" : "incomplete").leftJustified(completeWidth) + '\n'
        + "phase " + phaseText(phase).leftJustified(phaseWidth) + '\n';
}

QByteArray JobRecord::body() const
{
    QByteArray text;
    for (int i = 0; i < files.size(); ++i) {
        const File& file = files.at(i);
        const QByteArray index = QByteArray::number(i);
        text += "file " + index + (file.isContentsFile ? " c " : " p ") + identityText(file.parsed) + ' '
            + file.relativePath.toUtf8().toPercentEncoding() + '\n';
        for (const FileIdentity& placed : file.placed)
            text += "placed " + index + ' ' + identityText(placed) + '\n';
        if (file.unsettled)
            text += "unsettled " + index + ' ' + identityText(file.lastSeen) + ' ' + QByteArray::number(file.seenNs)
                + (file.cut ? " cut " : " changed ") + headText(file.head) + '\n';
        if (file.unreadable)
            text += "unreadable " + index + ' ' + QByteArray::number(file.seenNs) + ' ' + headText(file.head) + '\n';
        // A complete record has looked at every file.
        if (file.looked && !complete)
            text += "looked " + index + '\n';
    }
    return text;
}

bool JobRecord::write(int state, QString* reason, bool sync) const
{
    const QByteArray text = body();
    return StateFile::writeFileAt(state, fileName, head() + text + "sum " + checksum(namingHead(), text) + '\n', reason,
                                  sync);
}

bool JobRecord::writeHead(int state) const
{
    const QByteArray wanted = head();
    FileDescriptor file(::openat(state, fileName.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    QByteArray found(wanted.size(), '\0');
    if (!file.valid() || ::pread(file.get(), found.data(), size_t(found.size()), 0) != found.size())
        return false;
    // The old head: the same version, job file and key, then its two words of the same widths, each on its line.
    const qsizetype wordsStart = namingHead().size();
    const qsizetype phaseStart = wordsStart + completeWidth + 1;
    if (QByteArrayView(found).first(wordsStart) != QByteArrayView(wanted).first(wordsStart)
        || !QByteArrayView(found).sliced(phaseStart).startsWith("phase "))
        return false;
    for (qsizetype i = wordsStart; i < wanted.size(); ++i) {
        if ((found.at(i) == '\n') != (wanted.at(i) == '\n'))
            return false;
    }
    return ::pwrite(file.get(), wanted.constData(), size_t(wanted.size()), 0) == wanted.size() && file.close() == 0;
}

int JobRecord::pages() const
{
    int count = 0;
    for (const File& file : files)
        count += file.isContentsFile ? 0 : 1;
    return count;
}

bool JobRecord::keptBesides(int state)
{
    bool listed = false;
    for (const QByteArray& name : PrivateState::entries(state, &listed)) {
        if (name != fileName && !name.endsWith(".tmp"))
            return true;
    }
    // A state that could not be listed may hold anything.
    return !listed;
}
