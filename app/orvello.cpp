#include "app/orvello.h"

#include "app/actionslist.h"
#include "core/log.h"
#include "spool/filecheck.h"
#include "spool/jobstate.h"
#include "spool/privatestate.h"
#include "spool/spoolfile.h"
#include "core/platform.h"
#include "core/stopsignal.h"
#include "dicomnet/scu.h"
#include "dicomnet/toolkitlog.h"
#include "workflow/action.h"
#include "workflow/workflowlist.h"

#include <QDomDocument>
#include <QFile>
#include <QImageReader>
#include <QSocketNotifier>
#include <QThread>

#include <exception>
#include <optional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

constexpr int millisecondsPerSecond = 1000;
constexpr int millisecondsPerMinute = 60000;
// No upper bound of a setting's own: only its product must fit in 32 bits.
constexpr qint64 anyValue = std::numeric_limits<int>::max();

const QString configurationFailed = QStringLiteral("Parsing configuration file failed.");

void failConfiguration(const QString& error)
{
    logError(error);
    logEndFailure(configurationFailed, LogLevel::FatalError);
}

// A `General` setting read as a base-10 integer and turned into its unit; it is taken when it converts,
// lies between `minimum` and `maximum` and its product with `factor` fits in 32 bits. Otherwise the WARNING
// (with the text as written and the default) and the default.
int readSetting(const QString& text, qint64 factor, qint64 minimum, qint64 maximum, int defaultValue,
                const QString& warning)
{
    bool ok = false;
    const qint64 value = text.toInt(&ok, 10);
    const qint64 product = value * factor;
    if (ok && value >= minimum && value <= maximum && product <= std::numeric_limits<int>::max()
        && product >= std::numeric_limits<int>::min())
        return int(product);
    logWarning(warning.arg(text, QString::number(defaultValue)));
    return int(defaultValue * factor);
}

QString nativeAbsolutePath(const QFileInfo& file)
{
    return QDir::toNativeSeparators(file.absoluteFilePath());
}

// Takes the locks of the spool directory at `path': `lock' lies in the service's private state, where no writer of
// the spool directory can take, plant or remove it; `directoryLock' is on the directory itself, where a second
// service meets it whatever private state that one keeps, and which no removal of a private state can release.
// On failure `error' gets the ERROR line's text.
bool lockSpoolDirectory(const QString& path, DirectoryLock& lock, DirectoryLock& directoryLock, QString* error,
                        QString* reason)
{
    if (!directoryLock.lockDirectoryItself(path, reason)) {
        *error = QStringLiteral("Unable to lock spool directory: `%1'.").arg(path);
        return false;
    }
    const QString lockPath = JobState::spoolLockPath(path, reason);
    if (lockPath.isEmpty()) {
        *error = QStringLiteral("Unable to use private state directory: `%1'.").arg(PrivateState::rootPath());
        return false;
    }
    if (!lock.lockFile(lockPath, reason)) {
        *error = QStringLiteral("Unable to lock spool directory: `%1'.").arg(path);
        return false;
    }
    return true;
}

} // namespace

Orvello::Orvello(int& argc, char** argv)
    : QGuiApplication(argc, argv)
    , suspensionTime_(defaultSuspensionTimeMinutes * millisecondsPerMinute)
    , validityPeriod_(defaultValidityPeriodDays)
{
    checkTimer_.setInterval(0);
    connect(&checkTimer_, &QTimer::timeout, &dirTester_, &DirTester::check);
    connect(&checkTimer_, &QTimer::timeout, this, &Orvello::removeAbandonedJobs);
    connect(&checkTimer_, &QTimer::timeout, this, &Orvello::keepSpoolLock);
    connect(&dirTester_, &DirTester::fileFound, this, &Orvello::processFile);

    QString commonFiles;
    if (!commonProgramFilesDirectory(commonFiles)) {
        const char* message = "Failed to get Common Program Files directory location.";
        logError(QString::fromLatin1(message));
        throw std::runtime_error(message);
    }
    const QString spool = QStringLiteral("%1/Tarnel Inc/Orvello 2/Queue").arg(QDir::fromNativeSeparators(commonFiles));
    if (!dirTester_.setSpoolDirectory(spool)) {
        logError(QStringLiteral("Failed to set spooler directory: `%1'.").arg(spool));
        throw std::runtime_error("Failed to set spooler directory.");
    }
    QString reason;
    // From now on the service works in this very directory, whatever its path names later.
    if (!SpoolFile::holdSpoolDirectory(dirTester_.directory().path(), &reason)) {
        logError(QStringLiteral("Failed to set spooler directory: `%1'.").arg(spool), reason);
        throw std::runtime_error("Failed to set spooler directory.");
    }
    const QString spoolPath = dirTester_.directory().path();
    QString error;
    if (!lockSpoolDirectory(spoolPath, spoolLock_, spoolDirectoryLock_, &error, &reason)) {
        logError(error, reason);
        throw std::runtime_error(error.toStdString());
    }
    // Only now, alone on the spool directory: what earlier runs kept for jobs that are gone is removed.
    JobFiles::removeLeftovers(spoolPath);
    dirTester_.setReplacementTaker([this] { return takeSpoolDirectoryMadeAgain(); });
}

bool Orvello::takeSpoolDirectoryMadeAgain()
{
    DirectoryLock lock;
    DirectoryLock directoryLock;
    QString error;
    QString reason;
    QString path;
    const QString oldKey = SpoolFile::heldDirectoryKey();
    const bool taken = SpoolFile::holdReplacement([&](const QString& found) {
        path = found;
        return lockSpoolDirectory(found, lock, directoryLock, &error, &reason);
    });
    if (!taken) {
        // A directory that cannot be locked is told once, not at every check.
        const QString failure = error + QLatin1Char('\n') + reason;
        if (!error.isEmpty() && failure != spoolTakeFailure_)
            logError(error, reason);
        spoolTakeFailure_ = error.isEmpty() ? QString() : failure;
        return false;
    }
    spoolTakeFailure_.clear();
    // The old directory's lock goes with this move.
    spoolLock_ = std::move(lock);
    spoolDirectoryLock_ = std::move(directoryLock);
    logInfo(QStringLiteral("Spool directory: `%1' names a new directory. Taking it.").arg(QDir::toNativeSeparators(path)));
    // What was kept for the old directory goes (but for its suspended jobs, which go on with their own files);
    // as at start, what earlier runs kept for jobs of this directory that are gone is removed.
    JobFiles::removeSpoolState(oldKey, jobsInUse());
    JobFiles::removeLeftovers(path);
    return true;
}

Orvello::~Orvello() = default;

bool Orvello::readConfigFile(const QString& path)
{
    logBegin(QStringLiteral("Parsing configuration file: `%1'.").arg(path), LogLevel::Info);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failConfiguration(QStringLiteral("Unable to open file: `%1'.").arg(path));
        return false;
    }
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, false, &message, &line, &column)) {
        logError(message, QStringLiteral("Line: %1, column: %2").arg(line).arg(column));
        logEndFailure(configurationFailed, LogLevel::FatalError);
        return false;
    }
    file.close();

    const QDomElement root = document.firstChildElement();
    if (root.tagName() != QLatin1String("OrvelloConfig")) {
        failConfiguration(QStringLiteral("Unable to find root element `OrvelloConfig'."));
        return false;
    }
    return parse(root.firstChildElement());
}

bool Orvello::parse(const QDomElement& element)
{
    if (element.tagName() != QLatin1String("General")) {
        failConfiguration(QStringLiteral("No `General' element found."));
        return false;
    }
    parseGeneral(element);

    const QDomElement actionsList = element.nextSiblingElement();
    if (actionsList.tagName() != QLatin1String("ActionsList")) {
        failConfiguration(QStringLiteral("No `ActionsList' element found."));
        return false;
    }
    if (!readActionsList(actionsList, actions_))
        return false;

    const QDomElement workflowSection = actionsList.nextSiblingElement();
    if (workflowSection.tagName() != QLatin1String("Workflow")) {
        failConfiguration(QStringLiteral("No `Workflow' element found."));
        return false;
    }
    if (!parseWorkflow(workflowSection))
        return false;

    if (!validate()) {
        logEndFailure(configurationFailed, LogLevel::FatalError);
        return false;
    }
    logEnd(QStringLiteral("Parsing configuration file finished."), LogLevel::Success);
    return true;
}

bool Orvello::parseWorkflow(const QDomElement& section)
{
    LogStep step(QStringLiteral("Parsing `Workflow' section."), configurationFailed, LogLevel::Info,
                 LogLevel::FatalError);
    try {
        workflow_.reset();
        workflow_ = std::make_unique<WorkflowList>();
    } catch (const std::bad_alloc&) {
        step.fail(QStringLiteral("Memory allocation failed."), LogLevel::FatalError);
        return false;
    }
    if (!workflow_->parse(section))
        return false;
    // A node that names no configured action would do nothing at every job that reaches it: a `Perform' would
    // let the job end unsent, a `Suspend' would not hold it back.
    if (!workflow_->namesOnlyActionsIn(actions_))
        return false;
    step.end(QStringLiteral("Parsing `Workflow' section finished."));
    return true;
}

void Orvello::parseGeneral(const QDomElement& general)
{
    logBegin(QStringLiteral("Parsing `General' section."), LogLevel::Info);
    int checkingInterval = defaultCheckingIntervalSeconds * millisecondsPerSecond;
    int verbosity = int(defaultLogVerbosity);

    for (QDomElement setting = general.firstChildElement(); !setting.isNull();
         setting = setting.nextSiblingElement()) {
        const QString tag = setting.tagName();
        const QString text = setting.text();
        if (tag == QLatin1String("CheckingInterval")) {
            checkingInterval = readSetting(text, millisecondsPerSecond, 1, anyValue, defaultCheckingIntervalSeconds,
                                           QStringLiteral("`%1` isn't a valid interval value.Changing to default: %2."));
        } else if (tag == QLatin1String("SuspensionTime")) {
            suspensionTime_ = readSetting(text, millisecondsPerMinute, 1, anyValue, defaultSuspensionTimeMinutes,
                                          QStringLiteral("`%1` isn't a valid suspension time value.Changing to default: %2."));
        } else if (tag == QLatin1String("ValidityPeriod")) {
            validityPeriod_ = readSetting(text, 1, 1, maximumValidityPeriodDays, defaultValidityPeriodDays,
                                          QStringLiteral("`%1` isn't a valid validity period value.Changing to default: %2."));
        } else if (tag == QLatin1String("Verbosity")) {
            verbosity = readSetting(text, 1, std::numeric_limits<int>::min(), anyValue, int(defaultLogVerbosity),
                                    QStringLiteral("`%1` isn't a valid verbosity value.Changing to default: %2."));
        } else {
            logWarning(QStringLiteral("Unrecognized tag inside `General' element: `%1'.").arg(tag));
        }
    }

    logInfo(QStringLiteral("Setting suspension time to %1 minutes").arg(suspensionTime_ / millisecondsPerMinute));
    logInfo(QStringLiteral("Setting validity period to %1 days.").arg(validityPeriod_));
    logInfo(QStringLiteral("Setting verbosity level to %1.").arg(verbosity));
    // A negative verbosity arrives as its two's complement and lets every line through.
    setLogVerbosity(quint32(verbosity));
    logInfo(QStringLiteral("Setting checking interval to %1 seconds.").arg(checkingInterval / millisecondsPerSecond));
    checkTimer_.start(checkingInterval);
    logEnd(QStringLiteral("Parsing `General' section finished."), LogLevel::Success);
}

bool Orvello::validate()
{
    if (!dirTester_.directory().exists()) {
        logError(QStringLiteral("You must specify existing spool directory."));
        return false;
    }
    if (actions_.empty()) {
        logError(QStringLiteral("You must specify at least one valid action."));
        return false;
    }
    if (workflow_ == nullptr) {
        logError(QStringLiteral("You must specify workflow."));
        return false;
    }
    return true;
}

void Orvello::processFile(QFileInfo file)
{
    // The spool watcher offers a job file only once it has stood unchanged for a checking interval. A job that
    // waits for its pages is offered at every check: its lines are held back until the wait ends.
    const QString path = file.filePath();
    const auto waiting = waitingJobs_.constFind(path);
    std::optional<LogHold> hold;
    if (waiting != waitingJobs_.cend())
        hold.emplace();
    Job job;
    logBegin(QStringLiteral("Processing job defined in file: `%1'.").arg(QDir::toNativeSeparators(path)), LogLevel::Info);
    if (!job.parse(QFileInfo(path))) {
        logEnd(QStringLiteral("Encounted some errors while job file parsing."), LogLevel::Info);
        waitingJobs_.remove(path);
        if (hold)
            hold->release();
        return;
    }
    // Another job under the name, or the job file touched to run the job again: no more a wait.
    const bool sameWait = waiting != waitingJobs_.cend() && waiting->key == job.jobKey();
    const bool watchOnly = sameWait && waiting->watch
        && FileCheck::judge(job.jobFileIdentity(), waiting->jobFile) == FileVerdict::Same;
    if (hold && !sameWait)
        hold->release();
    waitingJobs_.remove(path);
    // One run of a job at a time: a job that runs or waits suspended here (its job file touched meanwhile) goes
    // on as it is, and is not started a second time.
    if (jobsInUse().contains(job.jobKey())) {
        logInfo(QStringLiteral("Job file: `%1' belongs to a job that is running or suspended. It is not started again.")
                    .arg(QDir::toNativeSeparators(path)));
        logEnd(QStringLiteral("Job processing finished."), LogLevel::Info);
        return;
    }
    takeAndRun(path, job, watchOnly);
    logEnd(QStringLiteral("Job processing finished."), LogLevel::Info);
    // A job that still waits leaves no lines, nor does a watch that ends with nothing changed. A run that took
    // the job's files or held it shows them all, when it is made, also where the job is watched afterwards (a page
    // that the reader refused may still be finished by its writer): a hold is never left untold.
    const bool decided = job.isHeld() || job.files().isTaken();
    const bool watchEndedQuietly = watchOnly && !decided;
    if (hold && (decided || (!waitingJobs_.contains(path) && !watchEndedQuietly)))
        hold->release();
}

void Orvello::takeAndRun(const QString& path, Job& job, bool watchOnly)
{
    // From here on the job reads its own copies of the files it parsed, whatever is put under their names. A
    // job run before (held, stopped, retried) takes its record and copies of then, and starts over from them.
    const bool takenBefore = takenJobs_.contains(job.jobKey());
    if (!job.files().take(job, takenBefore, watchOnly)) {
        if (job.files().waiting())
            waitAgain(path, job, watchOnly);
        return;
    }
    takenJobs_.insert(job.jobKey());
    if (job.files().phase() != JobFiles::Phase::Taken) {
        // Its workflow ended in an earlier run: nothing is sent again, only the clean-up is finished.
        logInfo(QStringLiteral("Job has ended already. Finishing its clean-up."));
        if (job.removeFiles())
            takenJobs_.remove(job.jobKey());
        return;
    }
    const RunningJob running(runningJobs_, job.jobKey());
    runJob(job);
    // Held for a page that its run could not read and that its driver may still finish: watched.
    if (job.isHeld() && !job.isSuspended() && job.files().watchesPages())
        waitAgain(path, job, true);
}

void Orvello::waitAgain(const QString& path, const Job& job, bool watch)
{
    waitingJobs_.insert(path, {job.jobKey(), job.jobFileIdentity(), watch});
    dirTester_.offerAgain(path);
}

void Orvello::runJob(Job& job)
{
    if (!job.hasValidDate()) {
        // Without a date the job's age is unknown: keep its files for the site to look at.
        logError(QStringLiteral("Job `%1' has no valid date. Keeping its files.").arg(nativeAbsolutePath(job.jobFile())));
        return;
    }

    // Expired from the moment the validity period has passed since the job's date and time.
    const QDateTime expiry = job.dateTime().addDays(validityPeriod_);
    if (expiry > currentDateTime()) {
        if (workflow_ != nullptr) {
            const JobState::ActiveJob active(job);
            workflow_->execute(job, actions_);
        }
        if (StopSignal::requested()) {
            // Stopped between two steps: the job runs again from its job file at the next start.
            logInfo(QStringLiteral("Service is stopping. Keeping job files for the next start."));
            return;
        }
        if (job.isResumed() && !job.isSuspended()) {
            // The run never reached the action it was to resume at, so none of its remaining work was done.
            logError(QStringLiteral("Resume action: `%1' has not been reached. Holding job.").arg(job.resumeActionName()));
            job.setHeld(true);
        }
        if (job.isSuspended()) {
            logInfo(QStringLiteral("Suspending job."));
            suspendedJobs_.push_back(job);
            QTimer::singleShot(suspensionTime_, this, &Orvello::resumeJob);
        }
    } else {
        logInfo(QStringLiteral("Job `%1' has expired.").arg(nativeAbsolutePath(job.jobFile())));
        job.setHeld(false);
        job.setSuspended(false);
    }

    if (job.isHeld() || job.isSuspended())
        return;
    // Written before the first removal: from here on a later run only finishes the clean-up.
    if (!job.files().enterPhase(job, JobFiles::Phase::Done))
        return;
    logInfo(QStringLiteral("Removing job files."));
    // A job whose state is gone with its files is remembered no more: the set stays as small as the jobs kept.
    if (job.removeFiles())
        takenJobs_.remove(job.jobKey());
}

void Orvello::resumeJob()
{
    // A stop is under way: the job's files stay for the next start.
    if (StopSignal::requested())
        return;
    if (suspendedJobs_.empty()) {
        logError(QStringLiteral("Timeout occured but none suspended job found. Something's worng."));
        return;
    }
    // Taken out of the list before it runs: a run that ends by an exception cannot leave it there to be run
    // again on another job's timer.
    std::list<Job> resumed;
    resumed.splice(resumed.begin(), suspendedJobs_, suspendedJobs_.begin());
    Job& job = resumed.front();

    logInfo(QStringLiteral("Resuming job: `%1'.").arg(nativeAbsolutePath(job.jobFile())));
    job.setSuspended(false);
    job.setResumed(true);
    const RunningJob running(runningJobs_, job.jobKey());
    runJob(job);
}

QSet<QString> Orvello::jobsInUse() const
{
    QSet<QString> keys = runningJobs_;
    for (const Job& job : suspendedJobs_)
        keys.insert(job.jobKey());
    return keys;
}

void Orvello::removeAbandonedJobs()
{
    // A held job whose job file is gone (removed by hand) or was replaced has nobody to run it again.
    if (SpoolFile::heldSpoolDirectoryIsAtItsPath()) {
        // A job whose state went with its files is forgotten: a job file of its key found later is a new job.
        for (const QString& key : JobFiles::removeLeftovers(dirTester_.directory().path(), jobsInUse()))
            takenJobs_.remove(key);
    }
    // A waiting job whose job file went is offered no more.
    for (auto it = waitingJobs_.begin(); it != waitingJobs_.end();) {
        if (QFileInfo::exists(it.key()))
            ++it;
        else
            it = waitingJobs_.erase(it);
    }
}

void Orvello::keepSpoolLock()
{
    // The private state removed by hand: the lock is made again where every instance looks for it, which
    // matters most where the spool directory keeps no lock of its own (NFS).
    if (!spoolLock_.fileIsGone() || !SpoolFile::heldSpoolDirectoryIsAtItsPath())
        return;
    const QString path = dirTester_.directory().path();
    if (!spoolLockLost_) {
        logWarning(QStringLiteral("Lock file: `%1' is gone from the private state. Locking spool directory: `%2' again.")
                       .arg(spoolLock_.filePath(), path));
        spoolLockLost_ = true;
    }
    DirectoryLock lock;
    QString error;
    QString reason;
    // The lock on the directory itself is held already and stays.
    if (!lockSpoolDirectory(path, lock, spoolDirectoryLock_, &error, &reason)) {
        const QString failure = error + QLatin1Char('\n') + reason;
        if (failure != spoolRelockFailure_)
            logError(error, reason);
        spoolRelockFailure_ = failure;
        return;
    }
    spoolLock_ = std::move(lock);
    spoolLockLost_ = false;
    spoolRelockFailure_.clear();
}

bool Orvello::notify(QObject* receiver, QEvent* event)
{
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        logError(QStringLiteral("Unhandled exception occured. Reason: `%1'.")
                     .arg(outsideText(QString::fromLatin1(exception.what()))));
    } catch (...) {
        logError(QStringLiteral("Unhandled exception occured."));
    }
    return false;
}

int runOrvello(int& argc, char** argv, const std::function<void(Orvello&)>& beforeConfiguration)
{
    // Until the log file is open a failure can only be told on standard error.
    LogSetUpFailure failure;
    if (!setLogDirectory(QStringLiteral("log"), &failure)) {
        reportStartUpError(failure.message, failure.detail);
        return 1;
    }
    // Taken before the log directory is archived: a second instance must not move away a live log.
    DirectoryLock logLock;
    QString reason;
    if (!logLock.lock(logDirectory().path(), &reason)) {
        reportStartUpError(QStringLiteral("Unable to lock log directory: `%1'.").arg(logDirectory().path()), reason);
        return 1;
    }
    if (!openLogFile(&failure)) {
        reportStartUpError(failure.message, failure.detail);
        return 1;
    }

    // The service has no window: it runs on the offscreen platform, whatever the environment names (any
    // other platform needs a display, and Qt aborts the process without one).
    qputenv("QT_QPA_PLATFORM", "offscreen");
    prepareProcessForAssociations();
    // Qt refuses to load images over 128 MiB; an A4 page at 600 dpi needs more.
    QImageReader::setAllocationLimit(1024);
    // From here on the toolkit's warnings and errors go into the log, not to standard error.
    routeToolkitLog();

    // From here on a start that fails is told on standard error too: its first ERROR and where the log is.
    const auto failedStart = [] {
        reportStartUpFailure();
        return 1;
    };
    std::unique_ptr<Orvello> application;
    try {
        application = std::make_unique<Orvello>(argc, argv);
    } catch (const std::runtime_error&) {
        return failedStart();
    }
    if (beforeConfiguration)
        beforeConfiguration(*application);

    // SIGTERM and SIGINT end the event loop once the slot that runs (if any) has reached its end.
    StopSignal::install();
    QSocketNotifier stopNotifier(StopSignal::descriptor(), QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, application.get(), [&stopNotifier] {
        stopNotifier.setEnabled(false);
        logInfo(QStringLiteral("Stopping on signal: `%1'.").arg(StopSignal::name()));
        QCoreApplication::quit();
    });

    try {
        if (!application->readConfigFile(QStringLiteral("config/config.xml")))
            return failedStart();
    } catch (const std::bad_alloc&) {
        logEndFailure(QStringLiteral("Memory allocation failed."), LogLevel::FatalError);
        return failedStart();
    }
    return application->exec();
}
