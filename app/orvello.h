#pragma once

#include "core/configfilereader.h"
#include "spool/dirtester.h"
#include "spool/job.h"
#include "core/platform.h"
#include "workflow/workflownode.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <functional>
#include <list>
#include <memory>

class WorkflowList;

// Defaults of the `General` settings, also the application object's initial values.
constexpr int defaultCheckingIntervalSeconds = 1;
constexpr int defaultSuspensionTimeMinutes = 15;
constexpr int defaultValidityPeriodDays = 5;
// The longest `ValidityPeriod`: about 270,000 years. Far beyond it (from about 400 million days) the date
// arithmetic wraps and a job's expiry would lie before its own date, so that every job expired unrun.
constexpr int maximumValidityPeriodDays = 100000000;

// The application object: owns the configured actions, the top workflow list, the check timer, the spool
// watcher and the suspended jobs. It runs every job file that the spool watcher signals through the workflow,
// keeps suspended jobs in memory until their resume timer fires, and deletes finished and expired jobs'
// files. A Qt application without windows: QGuiApplication, so that images and fonts work on the offscreen
// platform.
class Orvello : public QGuiApplication, public ConfigFileReader {
    Q_OBJECT

public:
    // Finds the spool directory under `CommonProgramFiles`; throws std::runtime_error when there is none.
    Orvello(int& argc, char** argv);
    ~Orvello() override;

    // Reads the configuration file once, before the event loop runs.
    bool readConfigFile(const QString& path);
    // Reads the sections from the first one on and validates the result.
    bool parse(const QDomElement& element) override;
    bool validate() override;

    // Runs one job: expiry check, workflow, suspension, removal of its files.
    void runJob(Job& job);

    // Catches every exception that escapes an event handler, logs it and goes on with the next event.
    bool notify(QObject* receiver, QEvent* event) override;

    // The configured actions; the application destroys every action in the map.
    ActionMap& actions() { return actions_; }
    // The top workflow list, once the `Workflow` section has been read.
    WorkflowList* workflow() const { return workflow_.get(); }
    const std::list<Job>& suspendedJobs() const { return suspendedJobs_; }
    const QTimer& checkTimer() const { return checkTimer_; }
    const DirTester& dirTester() const { return dirTester_; }
    int suspensionTime() const { return suspensionTime_; }
    int validityPeriod() const { return validityPeriod_; }

public slots:
    void processFile(QFileInfo file);
    void resumeJob();

private:
    void parseGeneral(const QDomElement& general);
    bool parseWorkflow(const QDomElement& section);
    // Takes a directory made again at the spool directory's path once the old one is gone from it: a real,
    // readable directory (never a link) that no other instance holds. True when it was taken.
    bool takeSpoolDirectoryMadeAgain();
    // The keys of the jobs that run or wait in memory (suspended): their kept files stay, and an event on their
    // job file does not start them again.
    QSet<QString> jobsInUse() const;
    // Removes what was kept for jobs whose job file is gone or was replaced since.
    void removeAbandonedJobs();
    // Takes the spool directory's lock in the private state again when its file is gone (the private state
    // removed while the service runs).
    void keepSpoolLock();

    ActionMap actions_;
    QTimer checkTimer_;
    // Deep copies of the suspended jobs, oldest first; elements stay put while the list grows.
    std::list<Job> suspendedJobs_;
    int suspensionTime_;   // milliseconds
    DirTester dirTester_;
    // Held while the application lives: a second instance on the same spool directory does not start.
    DirectoryLock spoolLock_;
    DirectoryLock spoolDirectoryLock_;
    // The keys of the jobs this service has taken (their state must stay until they end), and of the job whose
    // run is under way.
    QSet<QString> takenJobs_;
    QSet<QString> runningJobs_;
    // Marks a job's run as under way for its lifetime.
    class RunningJob {
    public:
        RunningJob(QSet<QString>& running, const QString& key) : running_(running), key_(key) { running_.insert(key_); }
        ~RunningJob() { running_.remove(key_); }
        RunningJob(const RunningJob&) = delete;
        RunningJob& operator=(const RunningJob&) = delete;

    private:
        QSet<QString>& running_;
        const QString key_;
    };
    // The jobs that wait for their pages (a page its driver still writes, or one their run could not read that
    // may still change), by job file path: their next checks add no lines until the wait ends. `watch': the
    // job was held by its run and is offered again only to see whether such a page changed; a job file touched
    // since (its identity then) is a retry.
    struct WaitingJob {
        QString key;
        FileIdentity jobFile;
        bool watch = false;
    };
    QHash<QString, WaitingJob> waitingJobs_;
    // Remembers the job as waiting and offers its job file again at the next check.
    void waitAgain(const QString& path, const Job& job, bool watch);
    // Takes the job's files and runs it (or finishes its clean-up); false when the job waits for its pages.
    void takeAndRun(const QString& path, Job& job, bool watchOnly);
    // The last failure to take a directory made again at the spool directory's path, told once.
    QString spoolTakeFailure_;
    // The lock file found gone and not made again yet, and why the last try failed: each told once.
    bool spoolLockLost_ = false;
    QString spoolRelockFailure_;
    int validityPeriod_;   // days
    std::unique_ptr<WorkflowList> workflow_;
};

// The whole life of the service: locks and opens the log, builds the application object, reads
// "config/config.xml" and runs the event loop. Returns the exit code: 1 for every start-up failure.
// `beforeConfiguration`, when given, may add actions of its own to the application before the
// configuration is read (a program built on this library for tests does).
int runOrvello(int& argc, char** argv, const std::function<void(Orvello&)>& beforeConfiguration = {});
