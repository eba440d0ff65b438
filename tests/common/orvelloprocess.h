#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// One run of the service for end-to-end tests. It makes a temporary working directory with a
// `CommonProgramFiles` tree whose spool directory "Tarnel Inc/Orvello 2/Queue" exists, starts the program
// there as a child process (in a session of its own), reads its log and stops it by its process id.
//
//     OrvelloProcess service;
//     service.writeConfig("<OrvelloConfig>...</OrvelloConfig>");
//     ASSERT_TRUE(service.start());
//     writeJob(service.spoolDirectory(), "job", QDateTime::currentDateTime());
//     EXPECT_TRUE(service.waitForLine("Removing job files."));
class OrvelloProcess {
public:
    // The program is the service itself unless a test names another built on the same library.
    explicit OrvelloProcess(const QString& program = QStringLiteral(ORVELLO_BINARY));
    ~OrvelloProcess();
    OrvelloProcess(const OrvelloProcess&) = delete;
    OrvelloProcess& operator=(const OrvelloProcess&) = delete;

    QString workDirectory() const { return directory_.isEmpty() ? work_.path() : directory_; }
    // Runs the program in another directory (another run's working directory, whose configuration and log
    // it then shares) instead of its own. Its output still goes to its own "output.txt".
    void setWorkDirectory(const QString& directory) { directory_ = directory; }
    QString commonProgramFiles() const;
    QString spoolDirectory() const;
    // The base of the service's private state (XDG_STATE_HOME), in the temporary directory. Two runs that
    // stand for the same user on one spool directory share it.
    QString stateHome() const;

    // Writes config/config.xml in the working directory.
    bool writeConfig(const QByteArray& xml);
    // Changes the child's environment (by default the test's own with CommonProgramFiles set to
    // commonProgramFiles()).
    void setEnvironment(const QByteArray& name, const QByteArray& value);
    void unsetEnvironment(const QByteArray& name);
    // Runs the program as another user (the test runs as root): its supplementary groups dropped, its user and
    // group ids set before it starts.
    void setUser(uid_t uid, gid_t gid)
    {
        uid_ = uid;
        gid_ = gid;
    }

    // Starts the program in the working directory; its standard output and error go to "output.txt" in its own
    // temporary directory.
    bool start();
    // Writes idleConfig and starts the program; true once it has read the configuration.
    bool startIdle();
    pid_t pid() const { return pid_; }

    // Waits until `count` log lines contain the text. False at the deadline or when the process ended first.
    bool waitForLine(const QString& text, int count = 1, int timeoutMs = defaultTimeoutMs);
    // Waits for the process to end by itself: its exit code, or -1 at the deadline or after a signal.
    int waitForExit(int timeoutMs = defaultTimeoutMs);
    // Ends the process (and its session) by its id: SIGTERM, SIGKILL after 5 s.
    void stop();

    // The log lines written so far, over every log file of the run, each without its time stamp.
    QStringList logLines() const;
    int countLines(const QString& text) const;
    // What the process wrote on its standard output and error.
    QByteArray output() const;

    static constexpr int defaultTimeoutMs = 30000;
    // A configuration of the service alone: one action (it sets a tag) that the workflow performs, a check every
    // second.
    static const QByteArray idleConfig;

private:
    bool reap(bool block);

    QString program_;
    QTemporaryDir work_;
    QString directory_;
    QMap<QByteArray, QByteArray> environment_;
    pid_t pid_ = -1;
    uid_t uid_ = uid_t(-1);
    gid_t gid_ = gid_t(-1);
    int exitCode_ = -1;
};
