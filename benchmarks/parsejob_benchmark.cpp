// The worst case of the bounds on the text that ParseJobTextFile and ParseJobFileName match: a line of
// matchedTextLimit characters (a longer one is matched on its first part), a printed file name as long as the
// job file's line limit lets it be (4096 bytes), and a whole job: a contents file of 1 MiB made only of such
// lines, matched until the matching budget is spent, with one rule (the rule's budget binds) and with five
// rules of the same expression (the job's budget binds).
// For each expression it prints the time of one line, of one printed file name, of a whole job with one and
// with five rules, the matching work counted for the job and the time per unit of work; and the memory the
// process took at its peak.
//
//     parsejob_benchmark [expression ...]      (default: three expressions of different cost)
//
// The expressions do not match, so that every start position is tried: the slowest case of a search.

#include "actions/parsejobfilename.h"
#include "actions/parsejobtextfile.h"
#include "common/testsupport.h"
#include "spool/job.h"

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
bool configure(A& action, const QString& element, const QString& expression, int rules = 1)
{
    QDomDocument document;
    document.setContent(QStringLiteral("<%1/>").arg(element));
    for (int rule = 0; rule < rules; ++rule) {
        QDomElement tag = document.createElement(QStringLiteral("DcmTag"));
        tag.setAttribute(QStringLiteral("tag"), QStringLiteral("(0010,0020)"));
        tag.appendChild(document.createTextNode(expression));
        document.documentElement().appendChild(tag);
    }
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
    if (arguments.isEmpty())
        arguments = QStringList{QStringLiteral(".*Name: (.*)$"), QStringLiteral("(a|a)*b"), QStringLiteral("(.*a){12}x")};

    const QByteArray line = longLine(matchedTextLimit);
    const QString name = QString::fromLatin1(longLine(jobFileLineLimit));
    const int linesPerFile = int(ParseJobTextFile::contentsFileLimit / (matchedTextLimit + 1));
    const QByteArray fileOfLongLines = (line + '\n').repeated(linesPerFile);

    std::printf("bound: %d characters per line, %lld bytes of a contents file; matching work %lld per rule, %lld "
                "per job\n\n",
                matchedTextLimit, static_cast<long long>(ParseJobTextFile::contentsFileLimit),
                static_cast<long long>(ruleMatchingBudget), static_cast<long long>(jobMatchingBudget));
    std::printf("%-16s %10s %10s %14s %14s %12s %10s\n", "expression", "line (s)", "name (s)", "job, 1 rule (s)",
                "job, 5 rules (s)", "work (5 rules)", "ns/unit");
    for (const QString& expression : arguments) {
        ParseJobTextFile textFile;
        ParseJobTextFile fiveRules;
        ParseJobFileName fileName;
        if (!configure(textFile, QStringLiteral("ParseJobTextFile"), expression)
            || !configure(fiveRules, QStringLiteral("ParseJobTextFile"), expression, 5)
            || !configure(fileName, QStringLiteral("ParseJobFileName"), expression)) {
            std::fprintf(stderr, "cannot configure the expression %s\n", qPrintable(expression));
            return 1;
        }
        const double lineSeconds = timeAction(textFile, line + '\n', QStringLiteral("job.pdf"));
        const double nameSeconds = timeAction(fileName, "\n", name);
        const double oneRuleSeconds = timeAction(textFile, fileOfLongLines, QStringLiteral("job.pdf"));
        const double fiveRulesSeconds = timeAction(fiveRules, fileOfLongLines, QStringLiteral("job.pdf"));
        const qint64 work = fiveRules.matchingWork();
        std::printf("%-16s %10.3f %10.3f %14.1f %14.1f %12lld %10.1f\n", qPrintable(expression), lineSeconds,
                    nameSeconds, oneRuleSeconds, fiveRulesSeconds, static_cast<long long>(work),
                    fiveRulesSeconds * 1e9 / double(work));
        std::fflush(stdout);
    }
    std::printf("peak memory: %ld KiB\n", peakKilobytes());
    return 0;
}
