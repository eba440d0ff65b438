#include "common/testsupport.h"

#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

LogCapture::LogCapture()
{
    resetLog();
    setLogDirectory(dir_.path() + QStringLiteral("/log"));
    openLogFile();
}

LogCapture::~LogCapture()
{
    resetLog();
}

QStringList LogCapture::lines() const
{
    QStringList result;
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return result;
    QTextStream stream(&file);
    bool inBanner = true;
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        if (inBanner) {
            if (line.isEmpty())
                inBanner = false;
            continue;
        }
        result.append(stripTimeStamp(line));
    }
    return result;
}

QStringList LogCapture::newLines() const
{
    return lines().mid(marked_);
}

void LogCapture::mark()
{
    marked_ = int(lines().size());
}

bool LogCapture::contains(const QString& text) const
{
    for (const QString& line : lines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

QString stripTimeStamp(const QString& line)
{
    return line.mid(24);
}

bool writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(contents) == contents.size();
}

QDomDocument xmlDocument(const QString& xml)
{
    QDomDocument document;
    document.setContent(xml);
    return document;
}
