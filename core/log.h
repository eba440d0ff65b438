#pragma once

#include <QDateTime>
#include <QDir>
#include <QList>
#include <QString>

#include <functional>

// Levels of a log line. The values are single bits; the level texts are 11 characters wide.
struct LogLevel {
    enum Value : int {
        FatalError = 1,
        Error = 2,
        Warning = 4,
        Info = 8,
        Success = 16
    };
};

// What a line does to the block structure of the log.
struct LogBlock {
    enum Value : int {
        Plain = 0,
        End = 1,
        Begin = 2
    };
};

// Line writers. Every step of any length is a block: logBegin, lines inside, one end line.
// A line reaches the log file whole or not at all. A line that cannot be written (a full disk) is counted and
// the file is opened again for the next line; the first line written after such a gap is preceded by the
// WARNING "Log lines were lost: `N' lines could not be written.".
void logBegin(const QString& message, int level = LogLevel::Info);
void logEnd(const QString& message, int level = LogLevel::Success);
// A failed step's end line may carry the failure's reason as its detail.
void logEndFailure(const QString& message, int level = LogLevel::Error, const QString& detail = QString());
void logInfo(const QString& message, const QString& detail = QString());
void logWarning(const QString& message, const QString& detail = QString());
void logError(const QString& message, const QString& detail = QString());
void logSuccess(const QString& message, const QString& detail = QString());
void logErrorAndEnd(const QString& errorMessage, const QString& endMessage);

// One step of the log as a block held by a scope: the constructor writes the block's first line, and the block
// ends with end() or fail(); a path that leaves the scope without either (an early return, an exception) ends
// it with the failure line given at the start, so that no block stays open. Ending it once more does nothing.
class LogStep {
public:
    LogStep(const QString& begin, const QString& failure, int level = LogLevel::Info, int failureLevel = LogLevel::Error);
    ~LogStep();
    LogStep(const LogStep&) = delete;
    LogStep& operator=(const LogStep&) = delete;

    // Ends the block with the line.
    void end(const QString& message, int level = LogLevel::Success);
    // Ends the block with the failure line given at the start, the reason as its detail.
    void fail(const QString& detail = QString());
    // Ends the block with a failure line of its own.
    void fail(const QString& message, int level, const QString& detail = QString());
    // Writes the ERROR line and ends the block with the failure line; false, for a step's `return`.
    bool failWith(const QString& error, const QString& detail = QString());

    bool isOpen() const { return open_; }

private:
    QString failure_;
    int failureLevel_;
    bool open_ = true;
};

// While it lives, an ERROR line written without a detail of its own, and a step's ERROR failure line of its own
// (LogStep::fail with a message), get `place` as their detail: where the configuration element being read
// stands, so that a failure of the start says where its cause is. A step's usual failure line gets none. Places
// nest: the innermost counts.
class LogErrorPlace {
public:
    explicit LogErrorPlace(const QString& place);
    ~LogErrorPlace();
    LogErrorPlace(const LogErrorPlace&) = delete;
    LogErrorPlace& operator=(const LogErrorPlace&) = delete;

    const QString& place() const { return place_; }

private:
    QString place_;
    LogErrorPlace* enclosing_;
};

// Holds back the lines written while it lives: release() writes them, in order, as if they were written then;
// without it they are dropped when the hold ends. For a step that is to leave no lines when it turns out to
// change nothing (a job that still waits for its pages at the next check).
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    void release();

private:
    QList<QByteArray> lines_;
    QList<QByteArray>* previous_;
    bool holding_ = true;
};

// Every message and detail is written with its control characters and line separators shown escaped
// (`\r`, `\n`, `\t`, `\x00`, `\u2028`), so that no text, wherever it came from, can start a line of its own.
QString escapedLogText(const QString& text);

// Text from outside the service (a job file, a peer's answer, an external command's output) as it goes into
// a log line: at most outsideTextLimit bytes of its UTF-8 form, the rest replaced by a mark
// "… (N more bytes)". Control characters are escaped by the line writer, as in every line.
constexpr int outsideTextLimit = 4096;
QString outsideText(const QString& text, int limit = outsideTextLimit);
// Bytes from outside, read as UTF-8 (invalid sequences become U+FFFD), capped as above.
QString outsideText(const QByteArray& bytes, int limit = outsideTextLimit);
// The same line for a long text of which only the beginning `head` (UTF-8) was read and converted, and `left`
// more bytes of UTF-8 follow: a text of any length costs no more than its line.
QString outsideTextOfHead(const QByteArray& head, qint64 left, int limit = outsideTextLimit);

// Why the log could not be set up, as the message and detail of an ERROR line for standard error: the log
// itself cannot hold it.
struct LogSetUpFailure {
    QString message;
    QString detail;
};

// Set-up. setLogDirectory and openLogFile describe a failure in `failure` when one is given.
void setLogVerbosity(quint32 verbosity);
bool setLogDirectory(const QString& path, LogSetUpFailure* failure = nullptr);
bool openLogFile(LogSetUpFailure* failure = nullptr);

// Writes an ERROR line in the log's form to standard error: for failures at start, before there is a log file.
void reportStartUpError(const QString& message, const QString& detail = QString());

// For a start that failed once the log file is open: one line on standard error that names the first ERROR and
// the log file, "Orvello did not start. ERROR: <message> <detail> See the log file: `<absolute path>'.", so that
// a terminal shows why and where to read on. The log keeps its own lines.
void reportStartUpFailure();

// State readers.
const QDir& logDirectory();
QString logFilePath();
quint32 logBlockDepth();
quint32 logVerbosity();

// The clock every time stamp of the log, the dump files and job expiry is read from.
// Tests replace it to cross midnight without waiting; an empty function restores the system clock.
using LogClock = std::function<QDateTime()>;
void setLogClock(LogClock clock);
QDateTime currentDateTime();

// Closes the log file and returns the module to its state at process start (tests only).
void resetLog();

// Log and dump files hold patient data: they are created readable and writable by their owner only.
constexpr unsigned logFilePermissions = 0600;

// The verbosity the log starts with and that the configuration falls back to.
constexpr quint32 defaultLogVerbosity = 4;
