#include "core/log.h"

#include "core/dumpfile.h"
#include "core/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <QTextStream>

namespace {

struct LogState {
    QDir directory{QString()};
    QFile file;
    QTextStream stream;
    QDate date;
    quint32 depth = 0;
    quint32 verbosity = defaultLogVerbosity;
    LogClock clock;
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
    if (bytes.size() <= limit)
        return QString::fromUtf8(bytes);
    // Cut at a character boundary: never in the middle of a UTF-8 sequence.
    int cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(bytes.constData(), cut)
        + QStringLiteral("\u2026 (%1 more bytes)").arg(bytes.size() - cut);
}

QString outsideText(const QString& text, int limit)
{
    // Most texts are short: only a text that may be over the limit is encoded to count its bytes.
    if (text.size() * 3 <= limit)
        return text;
    return outsideText(text.toUtf8(), limit);
}

namespace {

void writeLogLine(const QString& message, const QString& detail, int level, int block)
{
    LogState& s = state();

    const bool filtered = (level == LogLevel::Info || level == LogLevel::Success) && !(s.depth < s.verbosity);
    if (filtered) {
        if (block == LogBlock::End && s.depth > 0)
            --s.depth;
        else if (block == LogBlock::Begin)
            ++s.depth;
        return;
    }

    const QDateTime now = currentDateTime();
    if (s.depth == 0 && s.date.isValid() && s.date < now.date()) {
        s.stream.flush();
        s.stream.setDevice(nullptr);
        s.file.close();
        openLogFile();
    }

    QString line = now.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
    line += QStringLiteral(" [") + levelText(level) + QStringLiteral("] : ");

    if (block == LogBlock::End && s.depth > 0)
        --s.depth;
    line += QString(2 * int(s.depth), QLatin1Char(' '));
    if (block == LogBlock::Begin)
        ++s.depth;

    line += escapedLogText(message) + QLatin1Char(' ');
    if (!detail.isEmpty())
        line += escapedLogText(detail);

    if (s.stream.device() != nullptr) {
        s.stream << line << '\n';
        s.stream.flush();
    }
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

void setLogVerbosity(quint32 verbosity)
{
    state().verbosity = verbosity;
}

bool setLogDirectory(const QString& path)
{
    LogState& s = state();
    s.directory.setPath(path);
    if (!s.directory.exists()) {
        // Created one level deep: the parent must exist already.
        const QFileInfo target(QDir(path).absolutePath());
        QDir parent(target.absolutePath());
        if (!parent.exists() || !parent.mkdir(target.fileName()) || !parent.cd(target.fileName()))
            return false;
        s.directory = parent;
    }
    s.directory.setPath(s.directory.canonicalPath());
    return true;
}

bool openLogFile()
{
    LogState& s = state();
    QDir logDir(s.directory.path().isEmpty() ? QDir::currentPath() : s.directory.path());

    for (const char* sub : {"old", "plugins"}) {
        if (!logDir.exists(QLatin1String(sub)) && !logDir.mkdir(QLatin1String(sub)))
            return false;
    }
    QDir oldDir(logDir);
    if (!oldDir.cd(QStringLiteral("old")))
        return false;

    // A dump file still open would be unlinked while it is written: close it before archiving.
    closeDumpFile();
    if (s.file.isOpen()) {
        s.stream.flush();
        s.stream.setDevice(nullptr);
        s.file.close();
    }
    archiveLogDirectory(logDir, oldDir);

    const QDateTime now = currentDateTime();
    const QString path = QDir::toNativeSeparators(
        logDir.path() + QLatin1Char('/') + QStringLiteral("! output ")
        + now.toString(QStringLiteral("yyyy-MM-dd hh-mm-ss-zzz")) + QStringLiteral(".log"));
    s.file.setFileName(path);
    if (!s.file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;

    s.stream.setDevice(&s.file);
    s.stream.setEncoding(QStringConverter::System);
    s.date = now.date();

    s.stream << "  ========= Orvello " << ORVELLO_VERSION << " ========\n"
             << "  Virtual DICOM printer back end\n"
             << "  =====================================\n"
             << "\n";
    s.stream.flush();

    logSuccess(QStringLiteral("Log file properly set to: `%1'.").arg(path));
    return true;
}

const QDir& logDirectory()
{
    return state().directory;
}

QString logFilePath()
{
    return state().file.fileName();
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
    s.stream.flush();
    s.stream.setDevice(nullptr);
    s.file.close();
    s.file.setFileName(QString());
    s.directory.setPath(QString());
    s.date = QDate();
    s.depth = 0;
    s.verbosity = defaultLogVerbosity;
    s.clock = LogClock();
}
