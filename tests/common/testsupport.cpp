/*
 * Support for the tests: a log captured in a temporary directory and read back without its banner
 * and time stamps, searches in lists of lines, files and print jobs written into a spool directory
 * the way a driver writes them, memory readings from /proc/self, per-process XML reports, and a
 * cap on open descriptors. LogCapture redirects the log module for its lifetime, and every read
 * goes to the file on disk. DescriptorLimit and the peak-memory reset change process-wide state,
 * so they hold only while their owner runs.
 */
#include "common/testsupport.h"

#include "core/log.h"

#include <QFile>
#include <QImage>
#include <QFileInfo>
#include <QTextStream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

LogCapture::LogCapture()
{
    // The log module is reset before it is pointed at the temporary directory and opened, so the
    // capture starts from the module's initial state.
    resetLog();
    setLogDirectory(dir_.path() + QStringLiteral("/log"));
    openLogFile();
}

LogCapture::~LogCapture()
{
    // Member destructors run after this body, so the log is reset before QTemporaryDir removes the
    // directory it wrote into.
    resetLog();
}

QStringList LogCapture::lines() const
{
    // Each call reads the file again, so the result includes everything logged up to now.
    return readLogFile(logFilePath());
}

QStringList readLogFile(const QString& path)
{
    QStringList result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return result;
    QTextStream stream(&file);
    // The banner runs up to and including the first empty line; a file without one yields no
    // lines.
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
    // If the log now has fewer lines than at mark(), mid() returns an empty list.
    return lines().mid(marked_);
}

void LogCapture::mark()
{
    // The mark is a line count, so newLines() skips exactly the lines that existed at this call.
    marked_ = int(lines().size());
}

bool LogCapture::contains(const QString& text) const
{
    // The text may match anywhere in the line as returned by lines(), which still includes the
    // level bracket.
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

QStringList splitLines(const char* text)
{
    // SkipEmptyParts also drops blank lines inside the text, and a trailing '\n' adds no empty
    // last element.
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int indexOfRun(const QStringList& lines, const QStringList& run)
{
    // Each start at which the whole run still fits is tried. For lines a,b,c and run b,c the
    // result is 1; an empty run matches at 0.
    for (int start = 0; start + run.size() <= lines.size(); ++start) {
        if (lines.mid(start, run.size()) == run)
            return start;
    }
    return -1;
}

QString stripTimeStamp(const QString& line)
{
    // Keeping everything from the 25th character on leaves the opening '[' of the level; a shorter
    // line becomes empty.
    return line.mid(24);
}

bool writeFile(const QString& path, const QByteArray& contents)
{
    // The result of mkpath is ignored; a missing directory makes open() fail instead. A short
    // write returns false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(contents) == contents.size();
}

QDomDocument xmlDocument(const QString& xml)
{
    QDomDocument document;
    // If the text does not parse, the document stays empty.
    document.setContent(xml);
    return document;
}

QString writeJob(const QString& spool, const QString& name, const QDate& date, const QTime& time, int pages,
                 const QByteArray& clientHost)
{
    // Every page is the same 8x8 white image. If a save fails, the function returns an empty path
    // and writes no job file; with zero pages, the job file names no pages.
    QImage page(8, 8, QImage::Format_RGB32);
    page.fill(Qt::white);
    QStringList paths;
    for (int n = 1; n <= pages; ++n) {
        paths.append(QStringLiteral("%1/%2-%3.png").arg(spool, name).arg(n));
        if (!page.save(paths.last()))
            return QString();
    }
    return writeJobFile(spool, name, date, time, paths, clientHost);
}

QString writeJobFile(const QString& spool, const QString& name, const QDate& date, const QTime& time,
                     const QStringList& pages, const QByteArray& clientHost)
{
    // The order of the lines is fixed: file name, date, time, print host, client host after two
    // backslashes, users, paper, resolution, colour, then one page path per line.
    QByteArray text = name.toUtf8() + ".pdf\n";
    text += (date.isValid() ? date.toString(QStringLiteral("MM-dd-yyyy")).toLatin1() : QByteArray("no date")) + '\n';
    text += (time.isValid() ? time.toString(QStringLiteral("hh-mm-ss")).toLatin1() : QByteArray("no time")) + '\n';
    text += "printhost\n\\\\" + clientHost + "\nprintuser\nclientuser\nA4\n600 x 600\nColor\n";
    for (const QString& page : pages)
        text += page.toUtf8() + '\n';

    // Because the file is renamed only once complete, a reader of the spool never sees a
    // half-written .dxi. QFile::rename does not overwrite, so an existing job file of that name
    // gives an empty result.
    const QString path = QStringLiteral("%1/%2.dxi").arg(spool, name);
    const QString partial = path + QStringLiteral(".part");
    if (!writeFile(partial, text) || !QFile::rename(partial, path))
        return QString();
    return path;
}

QString writeJob(const QString& spool, const QString& name, const QDateTime& printed, int pages)
{
    return writeJob(spool, name, printed.date(), printed.time(), pages);
}

namespace {

// A "Vm...:   1234 kB" field of /proc/self/status in bytes, or -1.
long long statusField(const char* name)
{
    // The whole status file is read, and the first line beginning with "Name:" is used. From
    // "VmRSS:    1234 kB" the first token 1234 gives 1234 * 1024 = 1263616 bytes.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        bool ok = false;
        const long long kib = line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

} // namespace

long long residentBytes()
{
    return statusField("VmRSS");
}

bool resetPeakResident()
{
    // Writing 5 to clear_refs resets the peak resident size to the current one.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Success means the open worked and the single byte was written.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

long long peakResidentBytes()
{
    return statusField("VmHWM");
}

void reportTestsWhenAsked(const char* program)
{
    const QString directory = qEnvironmentVariable("ORVELLO_TEST_REPORTS");
    if (directory.isEmpty())
        return;
    // The report goes to "<dir>/<program file name>-<pid>.xml", so simultaneous runs of one
    // program write separate files.
    GTEST_FLAG_SET(output, QStringLiteral("xml:%1/%2-%3.xml")
                               .arg(directory, QFileInfo(QString::fromLocal8Bit(program)).fileName())
                               .arg(::getpid())
                               .toStdString());
}

DescriptorLimit::DescriptorLimit(int more)
{
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // open() returns the lowest free descriptor number; it is closed again immediately.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit limited = old_;
    // Only the soft limit changes. With lowest free 7 and more 2 the limit becomes 9, which allows
    // descriptors 7 and 8.
    limited.rlim_cur = rlim_t(lowestFree + more);
    set_ = ::setrlimit(RLIMIT_NOFILE, &limited) == 0;
}

// The limits read at construction are restored even when setting the new limit failed.
DescriptorLimit::~DescriptorLimit()
{
    ::setrlimit(RLIMIT_NOFILE, &old_);
}
