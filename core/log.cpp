#include "core/log.h"

#include <algorithm>

#include "core/dumpfile.h"
#include "core/filedescriptor.h"
#include "core/platform.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line's message and detail, as it was given.
struct LoggedError {
    QString message;
    QString detail;
};

struct LogState {
    QDir directory{QString()};
    QString path;              // the current log file; empty before the first one is opened
    FileDescriptor descriptor; // open on `path` for appending, or empty
    bool reopen = false;       // a write failed: `path` is opened again for the next line
    quint64 lostLines = 0;     // lines of the current log not written since the last one that was
    QDate date;
    quint32 depth = 0;
    quint32 verbosity = defaultLogVerbosity;
    LogClock clock;
    // Lines held back by a LogHold instead of being written, or null.
    QList<QByteArray>* held = nullptr;
    LoggedError firstError;    // the first ERROR or FATAL ERROR line since the log module started
    LogErrorPlace* errorPlace = nullptr; // the innermost place of ERROR lines, or null
};

LogState& state()
{
    static LogState instance;
    return instance;
}

QString levelText(int level)
{
    switch (level) {
    case LogLevel::FatalError: return QStringLiteral("FATAL ERROR");
    case LogLevel::Error:      return QStringLiteral("ERROR      ");
    case LogLevel::Warning:    return QStringLiteral("WARNING    ");
    case LogLevel::Info:       return QStringLiteral("INFO       ");
    case LogLevel::Success:    return QStringLiteral("SUCCESS    ");
    default:                   return QString();
    }
}

void setFailure(LogSetUpFailure* failure, const QString& message, int error)
{
    if (failure != nullptr)
        *failure = LogSetUpFailure{message, systemErrorText(error)};
}

FileDescriptor openLogDescriptor(const QString& path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags,
                    logFilePermissions);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

void closeLogDescriptor(LogState& s)
{
    s.descriptor.reset();
    s.reopen = false;
}

// Appends the bytes whole or not at all: what a failed write left of them (a full disk takes part of a
// line) is cut off again, so that the file never ends in a fragment of a line.
bool appendWhole(int fd, const QByteArray& bytes)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n > 0) {
            written += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            const int error = n == 0 ? ENOSPC : errno;
            if (written > 0 && end >= 0)
                (void)::ftruncate(fd, end);
            errno = error;
            return false;
        }
    }
    return true;
}

// Writes to the current log file. After a failed write the file is opened again first, as the old
// descriptor may be the broken part; every line tries again.
bool writeToLogFile(LogState& s, const QByteArray& bytes)
{
    if (s.reopen) {
        // The old one goes first: where descriptors run short, it frees the one the new open needs.
        s.descriptor.reset();
        s.descriptor = openLogDescriptor(s.path, 0);
    } else if (!s.descriptor.valid()) {
        // No log file is open (a day roll-over that failed): lines are lost until one opens.
        return false;
    }
    s.reopen = !s.descriptor.valid() || !appendWhole(s.descriptor.get(), bytes);
    return !s.reopen;
}

// Puts a formatted line where it goes: into the lines a LogHold holds back, else into the log file, counting
// the lines that could not be written.
void putLine(LogState& s, const QByteArray& bytes)
{
    if (s.held != nullptr)
        s.held->append(bytes);
    else if (writeToLogFile(s, bytes))
        s.lostLines = 0;
    else if (!s.path.isEmpty())
        ++s.lostLines;
}

// Copies a file into a directory under its own name and removes it when the copy was made.
void moveIntoArchive(const QFileInfo& file, const QString& targetDirectory)
{
    QDir().mkpath(targetDirectory);
    if (QFile::copy(file.filePath(), targetDirectory + QLatin1Char('/') + file.fileName()))
        QFile::remove(file.filePath());
}

QString archiveDateName(const QFileInfo& file)
{
    return fileCreationTime(file).date().toString(QStringLiteral("yyyy-MM-dd"));
}

void archiveLogDirectory(const QDir& logDir, const QDir& oldDir)
{
    const QFileInfoList entries = logDir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // Links are left alone: following one would archive (and delete) a file outside the log.
        if (entry.isSymLink())
            continue;
        if (entry.isFile()) {
            moveIntoArchive(entry, oldDir.filePath(archiveDateName(entry)));
        } else if (entry.isDir() && entry.fileName() == QLatin1String("plugins")) {
            const QFileInfoList pluginFiles = QDir(entry.filePath()).entryInfoList(QDir::Files);
            for (const QFileInfo& pluginFile : pluginFiles) {
                if (pluginFile.isSymLink())
                    continue;
                moveIntoArchive(pluginFile,
                                oldDir.filePath(archiveDateName(pluginFile) + QStringLiteral("/plugins")));
            }
        }
    }
}

bool needsEscape(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line
        || category == QChar::Separator_Paragraph;
}

} // namespace

QString escapedLogText(const QString& text)
{
    int i = 0;
    while (i < text.size() && !needsEscape(text.at(i)))
        ++i;
    if (i == text.size())
        return text;
    QString escaped = text.left(i);
    escaped.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!needsEscape(c)) {
            escaped += c;
            continue;
        }
        switch (c.unicode()) {
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x100)
                escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString outsideText(const QByteArray& bytes, int limit)
{
    return outsideTextOfHead(bytes, 0, limit);
}

QString outsideTextOfHead(const QByteArray& head, qint64 left, int limit)
{
    if (left == 0 && head.size() <= limit)
        return QString::fromUtf8(head);
    // Cut at a character boundary: never in the middle of a UTF-8 sequence.
    int cut = int(std::min(head.size(), qsizetype(limit)));
    while (cut > 0 && cut < head.size() && (static_cast<unsigned char>(head.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(head.constData(), cut)
        + QStringLiteral("\u2026 (%1 more bytes)").arg(head.size() - cut + left);
}

QString outsideText(const QString& text, int limit)
{
    // Most texts are short: only a text that may be over the limit is encoded to count its bytes.
    if (text.size() * 3 <= limit)
        return text;
    // Every character takes at least one byte, so the line shows no more than the first `limit` characters:
    // only they are encoded, the rest of a long text is only counted.
    qsizetype head = std::min(text.size(), qsizetype(limit));
    if (head < text.size() && text.at(head).isLowSurrogate())
        ++head;
    qint64 left = 0;
    for (qsizetype i = head; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        left += c < 0x80 ? 1 : c < 0x800 ? 2 : QChar::isHighSurrogate(c) ? 4 : QChar::isLowSurrogate(c) ? 0 : 3;
    }
    const QByteArray bytes = text.left(head).toUtf8();
    if (bytes.size() + left <= limit)
        return text;
    return outsideTextOfHead(bytes, left, limit);
}

namespace {

// One line as it stands in the log: time stamp, level, indentation, message, one blank, detail, line end.
QByteArray formatLine(const QDateTime& time, int level, quint32 depth, const QString& message,
                      const QString& detail)
{
    QString line = time.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
    line += QStringLiteral(" [") + levelText(level) + QStringLiteral("] : ");
    line += QString(2 * int(depth), QLatin1Char(' '));
    line += escapedLogText(message) + QLatin1Char(' ');
    if (!detail.isEmpty())
        line += escapedLogText(detail);
    line += QLatin1Char('\n');
    return line.toLocal8Bit();
}

void writeLogLine(const QString& message, const QString& givenDetail, int level, int block)
{
    LogState& s = state();
    const bool placed =
        level == LogLevel::Error && block == LogBlock::Plain && givenDetail.isEmpty() && s.errorPlace != nullptr;
    const QString& detail = placed ? s.errorPlace->place() : givenDetail;

    const bool filtered = (level == LogLevel::Info || level == LogLevel::Success) && !(s.depth < s.verbosity);
    if (filtered) {
        if (block == LogBlock::End && s.depth > 0)
            --s.depth;
        else if (block == LogBlock::Begin)
            ++s.depth;
        return;
    }

    if ((level == LogLevel::Error || level == LogLevel::FatalError) && s.firstError.message.isEmpty())
        s.firstError = LoggedError{message, detail};

    const QDateTime now = currentDateTime();
    if (s.depth == 0 && s.date.isValid() && s.date < now.date()) {
        closeLogDescriptor(s);
        openLogFile();
    }

    if (block == LogBlock::End && s.depth > 0)
        --s.depth;
    const quint32 indentation = s.depth;
    if (block == LogBlock::Begin)
        ++s.depth;

    QByteArray bytes;
    if (s.lostLines > 0) {
        bytes = formatLine(now, LogLevel::Warning, indentation,
                           QStringLiteral("Log lines were lost: `%1' lines could not be written.").arg(s.lostLines),
                           QString());
    }
    bytes += formatLine(now, level, indentation, message, detail);
    putLine(s, bytes);
}

} // namespace

void logBegin(const QString& message, int level) { writeLogLine(message, QString(), level, LogBlock::Begin); }
void logEnd(const QString& message, int level) { writeLogLine(message, QString(), level, LogBlock::End); }
void logEndFailure(const QString& message, int level, const QString& detail) { writeLogLine(message, detail, level, LogBlock::End); }
void logInfo(const QString& message, const QString& detail) { writeLogLine(message, detail, LogLevel::Info, LogBlock::Plain); }
void logWarning(const QString& message, const QString& detail) { writeLogLine(message, detail, LogLevel::Warning, LogBlock::Plain); }
void logError(const QString& message, const QString& detail) { writeLogLine(message, detail, LogLevel::Error, LogBlock::Plain); }
void logSuccess(const QString& message, const QString& detail) { writeLogLine(message, detail, LogLevel::Success, LogBlock::Plain); }

void logErrorAndEnd(const QString& errorMessage, const QString& endMessage)
{
    logError(errorMessage);
    logEndFailure(endMessage, LogLevel::Error);
}

LogStep::LogStep(const QString& begin, const QString& failure, int level, int failureLevel)
    : failure_(failure)
    , failureLevel_(failureLevel)
{
    logBegin(begin, level);
}

LogStep::~LogStep()
{
    if (!open_)
        return;
    // Left without an end: the step did not finish. Writing a line can run out of memory; a destructor must
    // not throw.
    try {
        fail();
    } catch (...) {
    }
}

void LogStep::end(const QString& message, int level)
{
    if (!open_)
        return;
    open_ = false;
    logEnd(message, level);
}

void LogStep::fail(const QString& detail)
{
    if (!open_)
        return;
    open_ = false;
    logEndFailure(failure_, failureLevel_, detail);
}

void LogStep::fail(const QString& message, int level, const QString& detail)
{
    if (!open_)
        return;
    open_ = false;
    // A failure line of its own may be the only line that tells the cause: it says where, as an ERROR line does.
    const LogErrorPlace* place = state().errorPlace;
    const bool placed = level == LogLevel::Error && detail.isEmpty() && place != nullptr;
    logEndFailure(message, level, placed ? place->place() : detail);
}

bool LogStep::failWith(const QString& error, const QString& detail)
{
    logError(error, detail);
    fail();
    return false;
}

LogErrorPlace::LogErrorPlace(const QString& place)
    : place_(place)
    , enclosing_(state().errorPlace)
{
    state().errorPlace = this;
}

LogErrorPlace::~LogErrorPlace()
{
    state().errorPlace = enclosing_;
}

LogHold::LogHold()
    : previous_(state().held)
{
    state().held = &lines_;
}

LogHold::~LogHold()
{
    if (holding_)
        state().held = previous_;
}

void LogHold::release()
{
    if (!holding_)
        return;
    holding_ = false;
    LogState& s = state();
    s.held = previous_;
    for (const QByteArray& line : std::as_const(lines_))
        putLine(s, line);
    lines_.clear();
}

void setLogVerbosity(quint32 verbosity)
{
    state().verbosity = verbosity;
}

bool setLogDirectory(const QString& path, LogSetUpFailure* failure)
{
    LogState& s = state();
    s.directory.setPath(path);
    if (!s.directory.exists()) {
        // Created one level deep: the parent must exist already.
        const QString target = QDir(path).absolutePath();
        if (::mkdir(QFile::encodeName(target).constData(), 0777) != 0) {
            setFailure(failure, QStringLiteral("Unable to create log directory: `%1'.").arg(target), errno);
            return false;
        }
        s.directory.setPath(target);
    }
    s.directory.setPath(s.directory.canonicalPath());
    return true;
}

bool openLogFile(LogSetUpFailure* failure)
{
    LogState& s = state();
    QDir logDir(s.directory.path().isEmpty() ? QDir::currentPath() : s.directory.path());

    for (const char* sub : {"old", "plugins"}) {
        const QString path = logDir.filePath(QLatin1String(sub));
        if (!logDir.exists(QLatin1String(sub)) && ::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
            setFailure(failure, QStringLiteral("Unable to create log directory: `%1'.").arg(path), errno);
            return false;
        }
    }
    QDir oldDir(logDir);
    if (!oldDir.cd(QStringLiteral("old"))) {
        const QString path = logDir.filePath(QStringLiteral("old"));
        setFailure(failure, QStringLiteral("Unable to enter log directory: `%1'.").arg(path),
                   QFileInfo(path).isDir() ? EACCES : ENOTDIR);
        return false;
    }

    // A dump file still open would be unlinked while it is written: close it before archiving.
    closeDumpFile();
    closeLogDescriptor(s);
    archiveLogDirectory(logDir, oldDir);

    const QDateTime now = currentDateTime();
    const QString path = QDir::toNativeSeparators(
        logDir.path() + QLatin1Char('/') + QStringLiteral("! output ")
        + now.toString(QStringLiteral("yyyy-MM-dd hh-mm-ss-zzz")) + QStringLiteral(".log"));
    FileDescriptor fd = openLogDescriptor(path, O_TRUNC);
    if (!fd.valid()) {
        setFailure(failure, QStringLiteral("Unable to open log file: `%1'.").arg(path), errno);
        return false;
    }
    // A file left under that name keeps its mode when it is emptied: the log is the owner's alone all the same.
    (void)::fchmod(fd.get(), logFilePermissions);
    s.descriptor = std::move(fd);
    s.path = path;
    s.date = now.date();

    const QByteArray banner = QByteArray("  ========= Orvello ") + ORVELLO_VERSION + " ========\n"
                              + "  Virtual DICOM printer back end\n"
                              + "  =====================================\n"
                              + "\n";
    // A log directory that takes no byte (a full disk) fails the start, with the reason on standard error. At a
    // new day the file stays open: its next lines try again.
    if (!writeToLogFile(s, banner)) {
        setFailure(failure, QStringLiteral("Unable to write to log directory: `%1'.").arg(logDir.path()), errno);
        return false;
    }

    logSuccess(QStringLiteral("Log file properly set to: `%1'.").arg(path));
    return true;
}

void reportStartUpError(const QString& message, const QString& detail)
{
    const QByteArray line = formatLine(currentDateTime(), LogLevel::Error, 0, message, detail);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void reportStartUpFailure()
{
    const LogState& s = state();
    QString line = QStringLiteral("Orvello did not start.");
    if (!s.firstError.message.isEmpty()) {
        line += QStringLiteral(" ERROR: ") + escapedLogText(s.firstError.message);
        if (!s.firstError.detail.isEmpty())
            line += QLatin1Char(' ') + escapedLogText(s.firstError.detail);
    }
    line += QStringLiteral(" See the log file: `%1'.\n").arg(escapedLogText(QFileInfo(s.path).absoluteFilePath()));
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

const QDir& logDirectory()
{
    return state().directory;
}

QString logFilePath()
{
    return state().path;
}

quint32 logBlockDepth()
{
    return state().depth;
}

quint32 logVerbosity()
{
    return state().verbosity;
}

void setLogClock(LogClock clock)
{
    state().clock = std::move(clock);
}

QDateTime currentDateTime()
{
    const LogClock& clock = state().clock;
    return clock ? clock() : QDateTime::currentDateTime();
}

void resetLog()
{
    LogState& s = state();
    closeDumpFile();
    closeLogDescriptor(s);
    s.path.clear();
    s.lostLines = 0;
    s.directory.setPath(QString());
    s.date = QDate();
    s.depth = 0;
    s.verbosity = defaultLogVerbosity;
    s.clock = LogClock();
    s.firstError = LoggedError();
}
