/*
 * Runs the service under test as a forked child in a temporary working tree, and watches it
 * through its log files and its exit status. The constructor creates the spool directory and
 * builds the child's environment. writeConfig, the environment setters and setUser take effect
 * only if they are called before start, which forks with everything computed beforehand.
 * waitForLine, waitForExit and stop all poll through reap. reap is the only place where pid_ goes
 * back to -1 and exitCode_ is set, so once one of them has seen the end, the others return at
 * once.
 */
#include "common/orvelloprocess.h"

#include "common/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

const QByteArray OrvelloProcess::idleConfig =
    "<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General><ActionsList><SetTag name=\"Set\" "
    "tag=\"(0008,0080)\">x</SetTag></ActionsList><Workflow><Perform action=\"Set\"/></Workflow></OrvelloConfig>";

OrvelloProcess::OrvelloProcess(const QString& program)
    : program_(program)
{
    // Created here so that the spool directory exists before any test writes a job into it, even
    // before start.
    QDir().mkpath(spoolDirectory());
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    // The whole system environment is copied first, so the two entries below replace any value
    // inherited from the test. setEnvironment can still replace them afterwards.
    for (const QString& name : system.keys())
        environment_.insert(name.toLocal8Bit(), system.value(name).toLocal8Bit());
    environment_.insert("CommonProgramFiles", commonProgramFiles().toLocal8Bit());
    environment_.insert("XDG_STATE_HOME", stateHome().toLocal8Bit());
}

OrvelloProcess::~OrvelloProcess()
{
    stop();
}

QString OrvelloProcess::commonProgramFiles() const
{
    return work_.path() + QStringLiteral("/CommonProgramFiles");
}

QString OrvelloProcess::spoolDirectory() const
{
    return commonProgramFiles() + QStringLiteral("/Tarnel Inc/Orvello 2/Queue");
}

QString OrvelloProcess::stateHome() const
{
    return work_.path() + QStringLiteral("/state");
}

bool OrvelloProcess::writeConfig(const QByteArray& xml)
{
    return writeFile(workDirectory() + QStringLiteral("/config/config.xml"), xml);
}

void OrvelloProcess::setEnvironment(const QByteArray& name, const QByteArray& value)
{
    environment_.insert(name, value);
}

void OrvelloProcess::unsetEnvironment(const QByteArray& name)
{
    environment_.remove(name);
}

bool OrvelloProcess::startIdle()
{
    return writeConfig(idleConfig) && start() && waitForLine(QStringLiteral("Parsing configuration file finished."));
}

bool OrvelloProcess::start()
{
    // A second start is refused while a child is still unreaped, so the first pid is never lost.
    if (pid_ > 0)
        return false;
    // Everything the child needs is prepared before fork: after it, only system calls.
    const QByteArray program = QFile::encodeName(program_);
    const QByteArray directory = QFile::encodeName(workDirectory());
    const QByteArray outputPath = QFile::encodeName(work_.path() + QStringLiteral("/output.txt"));
    // entries is filled completely before envp takes pointers into its elements, so no
    // reallocation can move the data those pointers refer to.
    std::vector<QByteArray> entries;
    for (auto it = environment_.cbegin(); it != environment_.cend(); ++it)
        entries.push_back(it.key() + '=' + it.value());
    std::vector<char*> envp;
    for (QByteArray& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.constData()), nullptr};

    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The child becomes leader of a new session and process group whose id is its own pid.
        // This is what lets stop reach it and everything it forks with kill(-pid_).
        setsid();
        // Opened before the identity switch, so the permission check uses the test's own rights.
        // The exit codes 127 and 126 let a test tell a setup failure from a failed user switch.
        const int output = ::open(outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (output < 0)
            _exit(127);
        // Supplementary groups and the group id are changed while the process still has root
        // rights, because after setresuid those calls would be refused.
        if (uid_ != uid_t(-1)
            && (setgroups(0, nullptr) != 0 || setresgid(gid_, gid_, gid_) != 0 || setresuid(uid_, uid_, uid_) != 0))
            _exit(126);
        // The change of directory comes after the switch, so the working directory must be
        // reachable by the new user.
        if (chdir(directory.constData()) != 0)
            _exit(127);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execve(program.constData(), argv, envp.data());
        _exit(127);
    }
    pid_ = child;
    // Reset so that a waitForExit after this start cannot report the previous run's code.
    exitCode_ = -1;
    return true;
}

bool OrvelloProcess::reap(bool block)
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    // A result of -1 (no such child) is treated like an ended process: pid_ is cleared and
    // exitCode_ becomes -1, as it does for a death by signal.
    const pid_t result = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (result == 0)
        return false;
    exitCode_ = (result == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
}

bool OrvelloProcess::waitForLine(const QString& text, int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (countLines(text) >= count)
            return true;
        // The count is checked once more after the process has ended or the deadline has passed,
        // so lines written just before the exit still count. Each poll rereads every log file.
        if (pid_ <= 0 || reap(false) || clock.elapsed() > timeoutMs)
            return countLines(text) >= count;
        QThread::msleep(50);
    }
}

int OrvelloProcess::waitForExit(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!reap(false)) {
        if (clock.elapsed() > timeoutMs)
            return -1;
        QThread::msleep(20);
    }
    return exitCode_;
}

void OrvelloProcess::stop()
{
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGTERM);
    // 250 polls of 20 ms give the group about 5 s to end after SIGTERM. After that comes SIGKILL
    // and a blocking wait, so no zombie is left.
    for (int i = 0; i < 250; ++i) {
        if (reap(false))
            return;
        QThread::msleep(20);
    }
    kill(-pid_, SIGKILL);
    reap(true);
}

QStringList OrvelloProcess::logLines() const
{
    // Log files are named by the moment they were opened; archived ones lie below "old".
    QStringList files;
    const QDir logDirectory(workDirectory() + QStringLiteral("/log"));
    for (const QFileInfo& file : logDirectory.entryInfoList(QStringList{QStringLiteral("*.log")}, QDir::Files))
        files.append(file.filePath());
    for (const QFileInfo& day : QDir(logDirectory.filePath(QStringLiteral("old"))).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QFileInfo& file : QDir(day.filePath()).entryInfoList(QStringList{QStringLiteral("*.log")}, QDir::Files))
            files.append(file.filePath());
    }
    // Sorting by file name alone merges the archived files from "old" and the current ones into
    // one order of opening, since their names carry that moment.
    std::sort(files.begin(), files.end(),
              [](const QString& a, const QString& b) { return QFileInfo(a).fileName() < QFileInfo(b).fileName(); });

    QStringList lines;
    for (const QString& file : std::as_const(files))
        lines.append(readLogFile(file));
    return lines;
}

int OrvelloProcess::countLines(const QString& text) const
{
    int count = 0;
    for (const QString& line : logLines())
        count += line.contains(text) ? 1 : 0;
    return count;
}

QByteArray OrvelloProcess::output() const
{
    QFile file(work_.path() + QStringLiteral("/output.txt"));
    // Empty when output.txt does not exist yet, for example before the first start.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
