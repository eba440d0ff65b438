#pragma once

#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// Test failures show texts as text (found by argument-dependent lookup: QString is in the global namespace).
void PrintTo(const QString& text, std::ostream* os);

// A log set up in a temporary directory for the duration of a test; the log module is reset afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    // The lines of the current log file after its banner, each as "[LEVEL      ] : <indent>message <detail>"
    // (the time stamp cut off).
    QStringList lines() const;
    // The lines written since the last call of mark().
    QStringList newLines() const;
    void mark();
    // Whether any line, without its time stamp and level, contains the text.
    bool contains(const QString& text) const;

    QString directory() const { return dir_.path() + QStringLiteral("/log"); }

private:
    QTemporaryDir dir_;
    int marked_ = 0;
};

// Cuts the time stamp off one log line: "yyyy.MM.dd hh:mm:ss.zzz [" is 25 characters.
QString stripTimeStamp(const QString& line);

// Writes a file with the given bytes, creating missing directories. Returns false when it cannot.
bool writeFile(const QString& path, const QByteArray& contents);
