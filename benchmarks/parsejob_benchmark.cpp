// The worst case of the bound on the text that ParseJobTextFile and ParseJobFileName match: a line far longer
// than matchedTextLimit, which the action matches on its first 4096 characters, and a printed file name as long
// as the job file's line limit lets it be (4096 bytes).
// For each expression it prints the time of one such line (and of one such printed file name), the time of
// a contents file at the read limit made only of such lines, and the memory the process took at its peak.
//
//     parsejob_benchmark [expression ...]      (default: three expressions of different cost)
//     parsejob_benchmark --whole-file EXPRESSION
//
// The expressions do not match, so that every start position is tried: the slowest case of a search. A whole
// file of the slowest expressions runs for hours; without --whole-file its time is the time of one line
// multiplied by the number of lines.

#include "actions/parsejobfilename.h"
#include "actions/parsejobtextfile.h"
#include "common/testsupport.h"
#include "core/job.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

// A line that none of the default expressions matches, and on which each is at its slowest: one letter
// repeated.
QByteArray longLine(int length)
{
    return QByteArray(length, 'a');
}

template <class A>
bool configure(A& action, const QString& element, const QString& expression)
{
    QDomDocument document;
    QString xml = QStringLiteral("<%1><DcmTag tag='(0010,0020)'></DcmTag></%1>").arg(element);
    document.setContent(xml);
    QDomElement tag = document.documentElement().firstChildElement();
    tag.appendChild(document.createTextNode(expression));
    return action.parse(document.documentElement());
}

// Seconds the action takes on a job of one page whose contents file holds `contents' and whose printed file
// name is `printedName'; -1 when it fails.
double timeAction(Action& action, const QByteArray& contents, const QString& printedName)
{
    QTemporaryDir spool;
    const QString page = spool.path() + QStringLiteral("/page.png");
    const QString text = spool.path() + QStringLiteral("/contents.txt");
    if (!writeFile(page, "x") || !writeFile(text, contents))
        return -1;
    const QString jobFile = writeJobFile(spool.path(), QStringLiteral("job"), QDate(2024, 12, 31), QTime(23, 59, 58),
                                         {page, text});
    // The job file names the printed file "job.pdf"; the long name replaces it.
    QByteArray jobText;
    {
        QFile file(jobFile);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        jobText = file.readAll();
    }
    jobText.replace("job.pdf\n", printedName.toUtf8() + '\n');
    if (!writeFile(jobFile, jobText))
        return -1;
    Job job;
    if (!job.parse(QFileInfo(jobFile)))
        return -1;
    QElapsedTimer timer;
    timer.start();
    const bool ok = action.perform(job);
    return ok ? timer.nsecsElapsed() / 1e9 : -1;
}

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool wholeFile = arguments.startsWith(QStringLiteral("--whole-file"));
    if (wholeFile)
        arguments.removeFirst();
    if (arguments.isEmpty())
        arguments = QStringList{QStringLiteral(".*Name: (.*)$"), QStringLiteral("(a|a)*b"), QStringLiteral("(.*a){12}x")};

    // One line of 100 000 characters: matched on its first 4096.
    const QByteArray line = longLine(100000);
    const QString name = QString::fromLatin1(longLine(jobFileLineLimit));
    const int linesPerFile = int(ParseJobTextFile::contentsFileLimit / (matchedTextLimit + 1));
    const QByteArray fileOfLongLines = (longLine(matchedTextLimit) + '\n').repeated(linesPerFile);

    std::printf("bound: %d characters per line, contents file at most %lld bytes (%d lines of the bound)\n\n",
                matchedTextLimit, static_cast<long long>(ParseJobTextFile::contentsFileLimit), linesPerFile);
    std::printf("%-16s %12s %12s %16s\n", "expression", "line (s)", "name (s)", "whole file (s)");
    for (const QString& expression : arguments) {
        ParseJobTextFile textFile;
        ParseJobFileName fileName;
        if (!configure(textFile, QStringLiteral("ParseJobTextFile"), expression)
            || !configure(fileName, QStringLiteral("ParseJobFileName"), expression)) {
            std::fprintf(stderr, "cannot configure the expression %s\n", qPrintable(expression));
            return 1;
        }
        const double lineSeconds = timeAction(textFile, line + '\n', QStringLiteral("job.pdf"));
        const double nameSeconds = timeAction(fileName, "\n", name);
        const double fileSeconds = wholeFile ? timeAction(textFile, fileOfLongLines, QStringLiteral("job.pdf"))
                                             : lineSeconds * linesPerFile;
        std::printf("%-16s %12.3f %12.3f %15.1f%s\n", qPrintable(expression), lineSeconds, nameSeconds, fileSeconds,
                    wholeFile ? "" : "*");
    }
    if (!wholeFile)
        std::printf("\n* the time of one line multiplied by the number of lines\n");
    std::printf("peak memory: %ld KiB\n", peakKilobytes());
    return 0;
}
