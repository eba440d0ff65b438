#pragma once

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTime>

#include <ostream>

#include <sys/resource.h>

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

// The lines of a log file after its banner, each without its time stamp.
QStringList readLogFile(const QString& path);

// The lines of a text, each ended by '\n' (an expected log excerpt written as one string literal).
QStringList splitLines(const char* text);

// Where the lines of `run` follow each other in `lines`, or -1.
int indexOfRun(const QStringList& lines, const QStringList& run);

// For a test main, before the tests are set up: when ORVELLO_TEST_REPORTS names a directory, the program's results
// go there as XML, one file per process (ctest runs a program many times at once), from which scripts/test.sh
// lists the tests that skipped themselves and why.
void reportTestsWhenAsked(const char* program);

// Cuts the time stamp off one log line: "yyyy.MM.dd hh:mm:ss.zzz [" is 25 characters.
QString stripTimeStamp(const QString& line);

// Writes a file with the given bytes, creating missing directories. Returns false when it cannot.
bool writeFile(const QString& path, const QByteArray& contents);

// Reads an XML text into a document (an empty document when the text is not well-formed); tests hand its
// documentElement() to the readers under test.
QDomDocument xmlDocument(const QString& xml);

// Writes a job into a spool directory as a printer driver does: the page images "<name>-<n>.png" (small white
// PNG files), then the job file "<name>.dxi" naming them, written under another name and renamed once
// complete. An invalid date or time gives a line that does not parse. The printed file name is
// "<name>.pdf", the client host name `clientHost`. Returns the job file's path.
QString writeJob(const QString& spool, const QString& name, const QDate& date, const QTime& time, int pages = 1,
                 const QByteArray& clientHost = "client");
QString writeJob(const QString& spool, const QString& name, const QDateTime& printed, int pages = 1);

// Writes only the job file "<name>.dxi" of such a job, naming the given page image files (which the test has
// written before), under another name first and renamed once complete. Returns the job file's path.
QString writeJobFile(const QString& spool, const QString& name, const QDate& date, const QTime& time,
                     const QStringList& pages, const QByteArray& clientHost = "client");

// The process's resident memory and its peak, in bytes (-1 when the kernel does not tell), and a reset of the
// peak to the resident memory of now.
long long residentBytes();
bool resetPeakResident();
long long peakResidentBytes();

// How far the process's peak resident memory rose above its resident memory while `run` ran, in bytes (Linux:
// the peak is reset before the run). -1 when the kernel does not tell.
template <class Run>
long long peakMemoryGrowth(Run run)
{
    const long long before = residentBytes();
    if (before < 0 || !resetPeakResident())
        return -1;
    run();
    const long long peak = peakResidentBytes();
    return peak < 0 ? -1 : peak - before;
}

// While it lives, the process can open exactly `more' descriptors beyond those it holds (the lowest free
// numbers; `more' of 0 or 1 is exact whatever holes lie above them): a service short of descriptors.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int more);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit old_{};
    bool set_ = false;
};
