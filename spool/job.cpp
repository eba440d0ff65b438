#include "spool/job.h"

#include "spool/drivertext.h"
#include "core/log.h"
#include "spool/spoolfile.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QPair>

#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>
#include <set>
#include <utility>

#include <sys/stat.h>

Job::Job()
    : dataset_(std::make_unique<DcmDataset>())
{
}

// Every member is copied here; the datasets deeply. The members are built in order, so when a copy throws the
// ones already built are freed with it.
Job::Job(const Job& other)
    : clientHostName_(other.clientHostName_)
    , clientUserName_(other.clientUserName_)
    , contentsFile_(other.contentsFile_)
    , colorModeName_(other.colorModeName_)
    , dateTime_(other.dateTime_)
    , dataset_(copyDataset(*other.dataset_))
    , printedFileName_(other.printedFileName_)
    , horizontalResolution_(other.horizontalResolution_)
    , imageFiles_(other.imageFiles_)
    , files_(other.files_)
    , jobFile_(other.jobFile_)
    , jobFileIdentity_(other.jobFileIdentity_)
    , jobKey_(other.jobKey_)
    , paperName_(other.paperName_)
    , performNodePasses_(other.performNodePasses_)
    , performedAction_(other.performedAction_)
    , printerHostName_(other.printerHostName_)
    , printerUserName_(other.printerUserName_)
    , resumeActionName_(other.resumeActionName_)
    , spoolDirectory_(other.spoolDirectory_)
    , flags_(other.flags_)
    , performedPass_(other.performedPass_)
    , verticalResolution_(other.verticalResolution_)
    , timeValid_(other.timeValid_)
{
    imageDatasets_.reserve(other.imageDatasets_.size());
    for (const std::unique_ptr<DcmDataset>& imageDataset : other.imageDatasets_)
        imageDatasets_.push_back(copyDataset(*imageDataset));
}

// One deep copy, made before anything of this job changes.
Job& Job::operator=(const Job& other)
{
    if (this != &other)
        *this = Job(other);
    return *this;
}

Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

std::unique_ptr<DcmDataset> Job::copyDataset(const DcmDataset& dataset)
{
    return std::make_unique<DcmDataset>(dataset);
}

void Job::setFlag(int mask, bool on)
{
    if (on)
        flags_ |= mask;
    else
        flags_ &= ~mask;
}

bool Job::testFlag(int mask) const
{
    return (flags_ & mask) != 0;
}

void Job::startRun()
{
    performNodePasses_.clear();
    performedAction_.clear();
    performedPass_ = 0;
}

void Job::passPerformNode(const QString& action)
{
    performedAction_ = action;
    performedPass_ = ++performNodePasses_[action];
}

void Job::setQueryResult(bool found, bool partial)
{
    setFlag(JobFlag::QueryFound, found);
    if (found)
        setFlag(JobFlag::QueryPartial, partial);
}

namespace {

// True when something stands at the path, a dangling link included.
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// True when the canonical form of an existing file lies inside the canonical spool directory.
bool insideDirectory(const QFileInfo& file, const QString& canonicalDirectory)
{
    const QString canonical = file.canonicalFilePath();
    return !canonical.isEmpty() && !canonicalDirectory.isEmpty()
        && canonical.startsWith(canonicalDirectory + QLatin1Char('/'));
}

// The path as written, cleaned, with the part that leads to the spool directory replaced by the spool
// directory's canonical path: the spool directory may be named through a link, nothing below it may.
QString pathBelowSpool(const QString& absolutePath, const QString& spoolDirectory)
{
    const QString cleaned = QDir::cleanPath(absolutePath);
    if (!SpoolFile::relativePath(spoolDirectory, cleaned).isEmpty())
        return cleaned;
    const QStringList parts = cleaned.split(QLatin1Char('/'));
    for (int i = 1; i < parts.size(); ++i) {
        const QString ancestor = parts.mid(0, i).join(QLatin1Char('/'));
        if (!ancestor.isEmpty() && QFileInfo(ancestor).canonicalFilePath() == spoolDirectory)
            return spoolDirectory + QLatin1Char('/') + parts.mid(i).join(QLatin1Char('/'));
    }
    return cleaned;
}

// The number (counted from 1) of the first line longer than the limit, its line end not counted; 0 when
// there is none.
int firstLongLine(const QByteArray& bytes)
{
    qsizetype start = 0;
    for (int number = 1;; ++number) {
        qsizetype end = bytes.indexOf('\n', start);
        const bool last = end < 0;
        if (last)
            end = bytes.size();
        const qsizetype length = end - start - (end > start && bytes.at(end - 1) == '\r' ? 1 : 0);
        if (length > jobFileLineLimit)
            return number;
        if (last)
            return 0;
        start = end + 1;
    }
}

// The lines of the file's text, or of its bytes. A line ends at LF or at CR LF, a lone CR stays part of its line,
// and the line end of the last line starts no further (empty) line.
template <typename Text>
QList<Text> jobFileLines(const Text& text)
{
    QList<Text> lines = text.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    for (Text& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// The local date-time of a job. A wall-clock time that the clock skips (the hour left out when daylight
// saving time begins) stands for the first valid time after it, so that such a job keeps a readable date.
QDateTime localDateTime(const QDate& date, const QTime& time)
{
    const QDateTime dateTime(date, time);
    if (dateTime.isValid() || !date.isValid() || !time.isValid())
        return dateTime;
    // The wall-clock reading counted as UTC, which has no gaps. Gaps end on a whole minute: the first valid
    // whole minute is found first, then the seconds before it that are valid too.
    const QDateTime wall(date, time, Qt::UTC);
    const QDateTime wallMinute(date, QTime(time.hour(), time.minute()), Qt::UTC);
    constexpr int minutesSought = 2 * 24 * 60;
    for (int minute = 1; minute <= minutesSought; ++minute) {
        const QDateTime candidate = wallMinute.addSecs(60 * minute);
        QDateTime found(candidate.date(), candidate.time());
        if (!found.isValid())
            continue;
        for (int second = 1; second < 60; ++second) {
            const QDateTime earlierWall = candidate.addSecs(-second);
            const QDateTime earlier(earlierWall.date(), earlierWall.time());
            if (earlierWall <= wall || !earlier.isValid())
                break;
            found = earlier;
        }
        return found;
    }
    return dateTime;
}

} // namespace

bool Job::removeFiles()
{
    logBegin(QStringLiteral("Deleting files."), LogLevel::Info);

    // Each file as logged and as reached from the spool directory (the job file by its name there).
    struct File {
        QString shown;
        QString path;
    };
    QList<File> files;
    for (const QFileInfo& image : std::as_const(imageFiles_))
        files.append({image.filePath(), image.filePath()});
    if (!contentsFile_.filePath().isEmpty())
        files.append({contentsFile_.filePath(), contentsFile_.filePath()});
    const QString jobPath = spoolDirectory_ + QLatin1Char('/') + jobFile_.fileName();
    files.append({jobFile_.filePath(), jobPath});

    bool jobFileGone = false;
    for (int i = 0; i < files.size(); ++i) {
        const File& file = files.at(i);
        const bool isJobFile = i + 1 == files.size();
        // The pages are gone (or kept for good): from here on a later run only removes the job file.
        if (isJobFile && !files_.enterPhase(*this, JobFiles::Phase::Cleaned))
            break;
        const QString native = QDir::toNativeSeparators(file.shown);
        QString reason;
        // The job file touched to run the job again is still the job's: its key (inode, birth time, bytes)
        // says so, not its modification time.
        switch (files_.removeFromSpool(*this, file.path, &reason)) {
        case SpoolFile::RemoveResult::Removed:
            logInfo(QStringLiteral("Removed: `%1'.").arg(native));
            jobFileGone = isJobFile;
            break;
        case SpoolFile::RemoveResult::Gone:
            logInfo(QStringLiteral("Not removed: `%1'. It is gone already.").arg(native));
            jobFileGone = isJobFile;
            break;
        case SpoolFile::RemoveResult::NotOwn:
            logWarning(QStringLiteral("Not removed: `%1'. It is not the file the job read.").arg(native), reason);
            // Another job's file under the name: this job's file is gone from the spool.
            jobFileGone = isJobFile;
            break;
        case SpoolFile::RemoveResult::Failed:
            // Refused: a link, a FIFO, a directory in its place, or a spool the service may not write. Only in
            // the last case is the job file still there.
            logError(QStringLiteral("Unable to remove: `%1'.").arg(native), reason);
            jobFileGone = isJobFile && !files_.jobFileIsThere(*this);
            break;
        }
    }
    // What was kept for the job (its record, its UIDs) goes only once its job file is gone from the spool:
    // while the job file stays, a later start finds the job ended and finishes its clean-up, never sends it
    // again.
    if (!jobFileGone) {
        logEnd(QStringLiteral("Keeping the job's record until its job file is removed."), LogLevel::Warning);
        return false;
    }
    QString reason;
    if (!files_.removeState(&reason)) {
        logEndFailure(QStringLiteral("Unable to remove the files kept for the job: `%1'.").arg(files_.statePath()),
                      LogLevel::Error, reason);
        return false;
    }
    logEnd(QStringLiteral("Done."), LogLevel::Success);
    return true;
}

void Job::refreshImageIdentity(const QString& path)
{
    FileIdentity identity;
    if (SpoolFile::identify(spoolDirectory_, path, &identity))
        files_.setIdentity(path, identity);
}

namespace {

// The job file's bytes. The job file is read only as a regular file in its own directory, never through a link
// (which could name any readable file and bring its lines into the log), and only up to the size limit; its
// identity first: a job file replaced after this moment is another job's. False after the ERROR line.
bool readJobFile(const QFileInfo& file, const QString& spoolDirectory, FileIdentity* identity, QByteArray* bytes)
{
    const QString jobPath = spoolDirectory + QLatin1Char('/') + file.fileName();
    if (spoolDirectory.isEmpty() || !present(jobPath)) {
        logError(QStringLiteral("Unable to open job file."));
        return false;
    }
    QString reason;
    if (!SpoolFile::isRegularFile(spoolDirectory, jobPath, &reason)) {
        logError(QStringLiteral("Job file: `%1' is not a regular file inside the spool directory.")
                     .arg(QDir::toNativeSeparators(file.filePath())),
                 reason);
        return false;
    }
    // Identified and read through one open: the bytes are those of the file whose identity the job keeps.
    const std::unique_ptr<QFile> opened = SpoolFile::openForReading(spoolDirectory, jobPath, &reason);
    if (opened == nullptr || !SpoolFile::identifyOpen(int(opened->handle()), identity)
        || !SpoolFile::readAll(*opened, jobFileSizeLimit, bytes, &reason)) {
        if (opened != nullptr && opened->size() > jobFileSizeLimit)
            logError(QStringLiteral("Job file is larger than %1 bytes.").arg(jobFileSizeLimit));
        else
            logError(QStringLiteral("Unable to open job file."), reason);
        return false;
    }
    return true;
}

// The lines of the job file's text, within the bounds on a line and on the files named; of a file that is not
// valid UTF-8 (read as Windows-1252), the lines' bytes too, for its paths. False after the ERROR line.
bool splitJobFile(const QByteArray& bytes, QStringList* lines, QList<QByteArray>* rawLines)
{
    if (const int longLine = firstLongLine(bytes)) {
        logError(QStringLiteral("Line %1 of the job file is longer than %2 bytes.").arg(longLine).arg(jobFileLineLimit));
        return false;
    }
    *lines = jobFileLines(decodeDriverText(bytes));
    // Windows-1252 turns every byte into one character and a LF only into a LF: the lines stand line for line.
    if (!isValidUtf8(bytes))
        *rawLines = jobFileLines(bytes);
    constexpr int headerLines = 10;
    if (lines->size() - headerLines > jobFilePathLimit) {
        logError(QStringLiteral("Job file names more than %1 files.").arg(jobFilePathLimit));
        return false;
    }
    return true;
}

// Every file the job names, by device and inode: a file named twice, by whatever path, would be edited and sent
// twice.
using NamedFiles = std::set<std::pair<dev_t, ino_t>>;

// Whether a file that the job file names and that exists may be the job's: a regular file inside the spool
// directory, reached without links, named once. False after the ERROR line.
bool usableNamedFile(const QFileInfo& entry, const QString& path, const QString& spoolDirectory, NamedFiles& named)
{
    if (!insideDirectory(entry, spoolDirectory)) {
        logError(QStringLiteral("File: `%1' lies outside the spool directory. Job file is corrupted.").arg(path));
        return false;
    }
    const QString canonical = entry.canonicalFilePath();
    const QString written = pathBelowSpool(entry.absoluteFilePath(), spoolDirectory);
    QString reason;
    bool regular = SpoolFile::isRegularFile(spoolDirectory, written, &reason);
    if (regular && written != canonical) {
        regular = false;
        reason = QStringLiteral("it is reached through a symbolic link");
    }
    if (!regular) {
        logError(QStringLiteral("File: `%1' is not a regular file inside the spool directory. Job file is corrupted.")
                     .arg(path),
                 reason);
        return false;
    }
    struct stat status {};
    if (::stat(QFile::encodeName(canonical).constData(), &status) == 0
        && !named.insert({status.st_dev, status.st_ino}).second) {
        logError(QStringLiteral("File: `%1' is named twice in the job file. Job file is corrupted.").arg(path));
        return false;
    }
    return true;
}

} // namespace

// The lines of a job file, taken one after the other; past the last one, every line is empty.
class Job::Lines {
public:
    // `raw': the lines' bytes, where the file is not valid UTF-8 (empty otherwise).
    Lines(const QStringList& lines, const QList<QByteArray>& raw) : lines_(lines), raw_(raw) {}
    bool atEnd() const { return next_ >= lines_.size(); }
    QString next() { return atEnd() ? QString() : lines_.at(next_++); }
    // The next line as a path. A path is a file's name in bytes, which UTF-8 carries as they are: a line that is
    // valid UTF-8 by itself is read so, even in a file read as Windows-1252. Another line is read as the file is,
    // and `notUtf8' gets its bytes (it is cleared otherwise).
    QString nextPath(QByteArray* notUtf8)
    {
        notUtf8->clear();
        const int index = next_;
        const QString line = next();
        if (index >= raw_.size())
            return line;
        if (isValidUtf8(raw_.at(index)))
            return QString::fromUtf8(raw_.at(index));
        *notUtf8 = raw_.at(index);
        return line;
    }

private:
    const QStringList& lines_;
    const QList<QByteArray>& raw_;
    int next_ = 0;
};

bool Job::parse(const QFileInfo& file)
{
    LogStep step(QStringLiteral("Parsing job file contents."), QStringLiteral("Parsing job file failed."));
    const QString spoolDirectory = file.absoluteDir().canonicalPath();
    FileIdentity identity;
    QByteArray bytes;
    QStringList text;
    QList<QByteArray> rawText;
    if (!readJobFile(file, spoolDirectory, &identity, &bytes) || !splitJobFile(bytes, &text, &rawText))
        return false;
    Lines lines(text, rawText);
    jobFile_ = file;
    jobFileIdentity_ = identity;
    jobKey_ = JobFiles::jobKey(identity, bytes);

    readDocument(lines);
    readSender(lines);
    if (!readPrintSettings(lines))
        return false;
    if (lines.atEnd())
        return step.failWith(QStringLiteral("Unexpected end of file."));
    spoolDirectory_ = spoolDirectory;
    if (!readNamedFiles(lines))
        return false;
    step.end(QStringLiteral("Parsing job file finished."));
    return true;
}

// The printed file's name and when it was printed.
void Job::readDocument(Lines& lines)
{
    printedFileName_ = lines.next();
    logInfo(QStringLiteral("Printed file name: `%1'.").arg(outsideText(printedFileName_)));

    const QDate date = QDate::fromString(lines.next(), QStringLiteral("MM-dd-yyyy"));
    const QTime time = QTime::fromString(lines.next(), QStringLiteral("hh-mm-ss"));
    timeValid_ = date.isValid() && time.isValid();
    dateTime_ = date.isValid() ? localDateTime(date, time.isValid() ? time : QTime(0, 0)) : QDateTime();
    logInfo(QStringLiteral("Date: `%1'.")
                .arg(timeValid_ ? QLocale::system().toString(dateTime_, QLocale::ShortFormat) : QString()));
}

// The printer's host and the client's, and their users. Where the driver left a placeholder for the client's,
// the printer's stands in.
void Job::readSender(Lines& lines)
{
    printerHostName_ = lines.next();
    logInfo(QStringLiteral("Printer host name: `%1'.").arg(outsideText(printerHostName_)));

    clientHostName_ = lines.next();
    if (clientHostName_.startsWith(QLatin1String("\\\\")) || clientHostName_.startsWith(QLatin1String("//"))) {
        clientHostName_.remove(0, 2);
    } else if (clientHostName_ == QLatin1String("[%RComputerName]")) {
        logWarning(QStringLiteral("Printer driver hasn't set client host name properly. Overriding with printer host."));
        clientHostName_ = printerHostName_;
    }
    logInfo(QStringLiteral("Client host name: `%1'.").arg(outsideText(clientHostName_)));

    printerUserName_ = lines.next();
    logInfo(QStringLiteral("Printer user name: `%1'.").arg(outsideText(printerUserName_)));

    clientUserName_ = lines.next();
    if (clientUserName_ == QLatin1String("[%RUserName]")) {
        logWarning(QStringLiteral("Printer driver hasn't set client user name properly. Overriding with printer user."));
        clientUserName_ = printerUserName_;
    }
    logInfo(QStringLiteral("Client user name: `%1'.").arg(outsideText(clientUserName_)));
}

// The paper, the resolution and the colour mode. False after the ERROR line when the resolution cannot be read.
bool Job::readPrintSettings(Lines& lines)
{
    paperName_ = lines.next();
    logInfo(QStringLiteral("Paper name: `%1'.").arg(outsideText(paperName_)));

    const QString resolutionLine = lines.next();
    static const QRegularExpression resolutionPattern(QStringLiteral("(\\d+) x (\\d+)"));
    const QRegularExpressionMatch match = resolutionPattern.match(resolutionLine);
    bool converted = match.hasMatch();
    if (converted)
        horizontalResolution_ = match.captured(1).toUInt(&converted, 10);
    if (converted)
        verticalResolution_ = match.captured(2).toUInt(&converted, 10);
    if (!converted) {
        logError(QStringLiteral("Failed to parse resolution from the string: `%1'.").arg(outsideText(resolutionLine)));
        return false;
    }
    logInfo(QStringLiteral("Resolution: %1 x %2.").arg(horizontalResolution_).arg(verticalResolution_));

    colorModeName_ = lines.next();
    logInfo(QStringLiteral("Color mode name: `%1'.").arg(outsideText(colorModeName_)));
    return true;
}

// A file the job names that is gone from the spool directory, taken as the job's where what was kept for the job
// says it is: its record names it (the job reads its own copy, or only finishes its clean-up), or the job's state
// holds kept files but no readable record (take() holds the job then, naming the record). False for a file
// nothing was kept for.
bool Job::takeGoneFile(const QFileInfo& entry, const QString& shown, QString* keptContentsFile)
{
    const QString below = pathBelowSpool(entry.absoluteFilePath(), spoolDirectory_);
    switch (JobFiles::recorded(spoolDirectory_, jobKey_, below)) {
    case JobFiles::Recorded::No:
        return false;
    case JobFiles::Recorded::Named:
        logInfo(QStringLiteral("File: `%1' is gone from the spool directory. The job reads its own copy.").arg(shown));
        break;
    case JobFiles::Recorded::NamedForEndedJob:
        logInfo(QStringLiteral("File: `%1' is gone from the spool directory. The job has ended; only its clean-up is "
                               "finished.").arg(shown));
        break;
    case JobFiles::Recorded::Unreadable:
        break;
    }
    if (entry.suffix() == QLatin1String("txt")) {
        *keptContentsFile = below;
    } else {
        imageFiles_.append(QFileInfo(below));
        files_.add(below, false, FileIdentity());
        imageDatasets_.push_back(std::make_unique<DcmDataset>());
    }
    return true;
}

namespace {

// Tells of a path line that names nothing; true when the job goes on without it (a contents file). A line that
// is not valid UTF-8 by its bytes shows them; when something stands under those bytes, no later step could open
// it by a name read from the line, and the line says so.
bool tellMissingFile(const QString& line, const QByteArray& notUtf8, bool isText)
{
    struct stat status {};
    const bool standsUnderItsBytes = !notUtf8.isEmpty() && ::lstat(notUtf8.constData(), &status) == 0;
    const QString path = outsideText(QDir::toNativeSeparators(notUtf8.isEmpty() ? line : nameShown(notUtf8)));
    const QString what = standsUnderItsBytes ? QStringLiteral("File: `%1' has a path that is not valid UTF-8.")
                                             : QStringLiteral("File: `%1' does not exist.");
    if (!isText) {
        logError((what + QStringLiteral(" Job file is corrupted.")).arg(path));
        return false;
    }
    const QString skipped = (what + QStringLiteral(" But as this is txt it will be just skipped.")).arg(path);
    if (standsUnderItsBytes)
        logWarning(skipped);
    else
        logInfo(skipped);
    return true;
}

} // namespace

// The page images and the contents file, from the remaining lines. They must be regular files inside the spool
// directory that holds the job file, reached without links: the paths decide which files are read, rewritten,
// sent and finally deleted, and a FIFO would block the first action that opens it. A contents file that does
// not exist is skipped. False after the ERROR line of a file that cannot be the job's.
bool Job::readNamedFiles(Lines& lines)
{
    NamedFiles named;
    FileIdentity contentsIdentity;
    // A job run before reads its own copies: a file it named that is gone from the spool since (deleted by the
    // driver, or by the job's own clean-up that a kill cut short) changes nothing of what the job sends. Its
    // record, not the name, says which file it was.
    QString keptContentsFile;
    while (!lines.atEnd()) {
        QByteArray notUtf8;
        const QString line = lines.nextPath(&notUtf8);
        const QFileInfo entry(line);
        const QString path = outsideText(QDir::toNativeSeparators(line));
        const bool isText = entry.suffix() == QLatin1String("txt");
        if (!present(entry.filePath()) && takeGoneFile(entry, path, &keptContentsFile))
            continue;
        if (!entry.exists()) {
            if (tellMissingFile(line, notUtf8, isText))
                continue;
            return false;
        }
        if (!usableNamedFile(entry, path, spoolDirectory_, named))
            return false;
        const QString canonical = entry.canonicalFilePath();
        FileIdentity identity;
        SpoolFile::identify(spoolDirectory_, canonical, &identity);
        if (isText) {
            logInfo(QStringLiteral("Adding contents file: `%1'.").arg(path));
            contentsFile_ = QFileInfo(canonical);
            contentsIdentity = identity;
        } else {
            logInfo(QStringLiteral("Adding image file: `%1'.").arg(path));
            imageFiles_.append(QFileInfo(canonical));
            files_.add(canonical, false, identity);
            imageDatasets_.push_back(std::make_unique<DcmDataset>());
        }
    }

    if (!keptContentsFile.isEmpty() && !contentsFile_.exists()) {
        contentsFile_ = QFileInfo(keptContentsFile);
        files_.add(keptContentsFile, true, FileIdentity());
    } else if (!contentsFile_.exists()) {
        logInfo(QStringLiteral("No contents file provided."));
        contentsFile_ = QFileInfo();
    } else {
        files_.add(contentsFile_.filePath(), true, contentsIdentity);
    }
    return true;
}
