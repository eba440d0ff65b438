/*
 * Holds one print job read from the driver's job file: its text fields, the page image files it
 * lists, and the DICOM datasets that belong to it. The job owns a main dataset and one dataset per
 * image file, kept at the same index as that file. Copies clone every dataset, so each Job frees
 * only its own. parse() fills the fields from the job file, and removeFiles() deletes the listed
 * files, the job file last.
 */
#include "core/job.h"

#include "core/log.h"
#include "core/pageoriginals.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStringConverter>
#include <QTextStream>

#include <dcmtk/dcmdata/dcdatset.h>

#include <utility>

Job::Job()
    : dataset_(new DcmDataset)
{
}

Job::Job(const Job& other)
{
    copyFrom(other);
}

// The copy is built before this job's datasets are freed, so a failure while cloning other's
// datasets leaves this job unchanged.
Job& Job::operator=(const Job& other)
{
    if (this != &other) {
        Job copy(other);
        clearDatasets();
        copyFrom(copy);
    }
    return *this;
}

Job::~Job()
{
    clearDatasets();
}

// Overwrites dataset_ and the image dataset pointers without deleting them, so the caller must
// have freed them already (clearDatasets) or never set them; other.dataset_ is dereferenced and
// must not be null.
void Job::copyFrom(const Job& other)
{
    clientHostName_ = other.clientHostName_;
    clientUserName_ = other.clientUserName_;
    contentsFile_ = other.contentsFile_;
    colorModeName_ = other.colorModeName_;
    dateTime_ = other.dateTime_;
    dataset_ = new DcmDataset(*other.dataset_);
    printedFileName_ = other.printedFileName_;
    horizontalResolution_ = other.horizontalResolution_;
    imageDatasets_.clear();
    for (const DcmDataset* imageDataset : other.imageDatasets_)
        imageDatasets_.append(new DcmDataset(*imageDataset));
    imageFiles_ = other.imageFiles_;
    jobFile_ = other.jobFile_;
    paperName_ = other.paperName_;
    printerHostName_ = other.printerHostName_;
    printerUserName_ = other.printerUserName_;
    resumeActionName_ = other.resumeActionName_;
    spoolDirectory_ = other.spoolDirectory_;
    flags_ = other.flags_;
    verticalResolution_ = other.verticalResolution_;
    timeValid_ = other.timeValid_;
}

void Job::clearDatasets()
{
    // Nulling the pointers lets a later clearDatasets, such as the destructor's after operator=,
    // run without a double delete.
    delete dataset_;
    dataset_ = nullptr;
    qDeleteAll(imageDatasets_);
    imageDatasets_.clear();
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

void Job::setQueryResult(bool found, bool partial)
{
    setFlag(JobFlag::QueryFound, found);
    // QueryPartial changes only on a found result; a not-found result leaves it as it was.
    if (found)
        setFlag(JobFlag::QueryPartial, partial);
}

void Job::removeFiles()
{
    logBegin(QStringLiteral("Deleting files."), LogLevel::Info);

    QList<QFileInfo> files = imageFiles_;
    // The contents file is added only when it has a path and still exists, so a job without one
    // logs no removal error for it.
    if (!contentsFile_.filePath().isEmpty() && QFile::exists(contentsFile_.filePath()))
        files.append(contentsFile_);
    // The job file goes last, after every file it lists.
    files.append(jobFile_);

    for (const QFileInfo& file : std::as_const(files)) {
        const QString path = QDir::toNativeSeparators(file.filePath());
        if (QFile::remove(file.filePath()))
            logInfo(QStringLiteral("Removed: `%1'.").arg(path));
        else
            logError(QStringLiteral("Unable to remove: `%1'.").arg(path));
    }
    PageOriginals::remove(*this);

    logEnd(QStringLiteral("Done."), LogLevel::Success);
}

namespace {

// True when the canonical form of an existing file lies inside the canonical spool directory.
bool insideDirectory(const QFileInfo& file, const QString& canonicalDirectory)
{
    // canonicalFilePath() is empty for a file that does not exist, which rejects it. The appended
    // '/' keeps "/spool2/a" from counting as inside "/spool".
    const QString canonical = file.canonicalFilePath();
    return !canonical.isEmpty() && !canonicalDirectory.isEmpty()
        && canonical.startsWith(canonicalDirectory + QLatin1Char('/'));
}

} // namespace

// Reads a fixed order of lines: printed file name, date, time, printer host, client host, printer
// user, client user, paper, resolution and color mode, then one file path per line. Any failure
// ends the log block and returns false.
bool Job::parse(const QFileInfo& file)
{
    const QString failed = QStringLiteral("Parsing job file failed.");
    logBegin(QStringLiteral("Parsing job file contents."), LogLevel::Info);

    QFile input(file.filePath());
    if (!input.open(QIODevice::ReadOnly)) {
        logErrorAndEnd(QStringLiteral("Unable to open job file."), failed);
        return false;
    }
    // Local 8-bit encoding unless a byte order mark selects another; a lone CR stays part of its line.
    QTextStream stream(&input);
    stream.setEncoding(QStringConverter::System);
    stream.setAutoDetectUnicode(true);
    // Past the end, every further field reads as an empty string.
    auto nextLine = [&stream]() { return stream.atEnd() ? QString() : stream.readLine(); };

    // Set before any check, so a job that fails to parse still names its job file.
    jobFile_ = file;

    printedFileName_ = nextLine();
    logInfo(QStringLiteral("Printed file name: `%1'.").arg(printedFileName_));

    const QDate date = QDate::fromString(nextLine(), QStringLiteral("MM-dd-yyyy"));
    const QTime time = QTime::fromString(nextLine(), QStringLiteral("hh-mm-ss"));
    // timeValid_ needs both parts to be valid. A valid date with an unreadable time still gives
    // that date at 00:00, but timeValid_ stays false.
    timeValid_ = date.isValid() && time.isValid();
    dateTime_ = date.isValid() ? QDateTime(date, time.isValid() ? time : QTime(0, 0)) : QDateTime();
    logInfo(QStringLiteral("Date: `%1'.")
                .arg(timeValid_ ? QLocale::system().toString(dateTime_, QLocale::ShortFormat) : QString()));

    printerHostName_ = nextLine();
    logInfo(QStringLiteral("Printer host name: `%1'.").arg(printerHostName_));

    clientHostName_ = nextLine();
    // A UNC prefix is stripped ("\\\\host" gives "host"). The unexpanded driver placeholder falls
    // back to the printer host.
    if (clientHostName_.startsWith(QLatin1String("\\\\")) || clientHostName_.startsWith(QLatin1String("//"))) {
        clientHostName_.remove(0, 2);
    } else if (clientHostName_ == QLatin1String("[%RComputerName]")) {
        logWarning(QStringLiteral("Printer driver hasn't set client host name properly. Overriding with printer host."));
        clientHostName_ = printerHostName_;
    }
    logInfo(QStringLiteral("Client host name: `%1'.").arg(clientHostName_));

    printerUserName_ = nextLine();
    logInfo(QStringLiteral("Printer user name: `%1'.").arg(printerUserName_));

    clientUserName_ = nextLine();
    if (clientUserName_ == QLatin1String("[%RUserName]")) {
        logWarning(QStringLiteral("Printer driver hasn't set client user name properly. Overriding with printer user."));
        clientUserName_ = printerUserName_;
    }
    logInfo(QStringLiteral("Client user name: `%1'.").arg(clientUserName_));

    paperName_ = nextLine();
    logInfo(QStringLiteral("Paper name: `%1'.").arg(paperName_));

    const QString resolutionLine = nextLine();
    // The pattern is not anchored, so "600 x 600 dpi" matches, but "600x600" does not. A number
    // too large for unsigned int fails toUInt and also ends parsing.
    static const QRegularExpression resolutionPattern(QStringLiteral("(\\d+) x (\\d+)"));
    const QRegularExpressionMatch match = resolutionPattern.match(resolutionLine);
    bool converted = match.hasMatch();
    if (converted)
        horizontalResolution_ = match.captured(1).toUInt(&converted, 10);
    if (converted)
        verticalResolution_ = match.captured(2).toUInt(&converted, 10);
    if (!converted) {
        logErrorAndEnd(QStringLiteral("Failed to parse resolution from the string: `%1'.").arg(resolutionLine), failed);
        return false;
    }
    logInfo(QStringLiteral("Resolution: %1 x %2.").arg(horizontalResolution_).arg(verticalResolution_));

    colorModeName_ = nextLine();
    logInfo(QStringLiteral("Color mode name: `%1'.").arg(colorModeName_));

    // At least one file line must follow the color mode line.
    if (stream.atEnd()) {
        logErrorAndEnd(QStringLiteral("Unexpected end of file."), failed);
        return false;
    }

    // Page images and the contents file must lie inside the spool directory that holds the job file:
    // the paths decide which files are read, rewritten, sent and finally deleted.
    const QString spoolDirectory = file.absoluteDir().canonicalPath();
    spoolDirectory_ = spoolDirectory;

    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        const QFileInfo entry(line);
        const QString path = QDir::toNativeSeparators(line);
        const bool isText = entry.suffix() == QLatin1String("txt");
        // A missing .txt entry is skipped, while any other missing entry fails the whole job.
        if (!entry.exists()) {
            if (isText) {
                logInfo(QStringLiteral("File: `%1' does not exist. But as this is txt it will be just skipped.").arg(path));
                continue;
            }
            logErrorAndEnd(QStringLiteral("File: `%1' does not exist. Job file is corrupted.").arg(path), failed);
            input.close();
            return false;
        }
        if (!insideDirectory(entry, spoolDirectory)) {
            logErrorAndEnd(QStringLiteral("File: `%1' lies outside the spool directory. Job file is corrupted.").arg(path),
                           failed);
            input.close();
            return false;
        }
        if (isText) {
            logInfo(QStringLiteral("Adding contents file: `%1'.").arg(path));
            // A later .txt line replaces an earlier one, so only the last contents file is kept.
            contentsFile_ = QFileInfo(entry.canonicalFilePath());
        } else {
            logInfo(QStringLiteral("Adding image file: `%1'.").arg(path));
            imageFiles_.append(QFileInfo(entry.canonicalFilePath()));
            // Each image file gets an empty dataset at the same index.
            imageDatasets_.append(new DcmDataset);
        }
    }

    input.close();
    // Clearing a contents file that is gone, or was never named, lets removeFiles skip it through
    // its empty-path check.
    if (!contentsFile_.exists()) {
        logInfo(QStringLiteral("No contents file provided."));
        contentsFile_ = QFileInfo();
    }

    logEnd(QStringLiteral("Parsing job file finished."), LogLevel::Success);
    return true;
}
