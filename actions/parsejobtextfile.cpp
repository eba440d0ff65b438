#include "actions/parsejobtextfile.h"

#include "spool/drivertext.h"
#include "spool/job.h"
#include "core/log.h"
#include "spool/spoolfile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <dcmtk/dcmdata/dcdatset.h>

bool ParseJobTextFile::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `ParseJobTextFile' action."),
                 QStringLiteral("Parsing `ParseJobTextFile' action failed."));

    // A missing attribute means the first capture; a present one counts as written, even when empty.
    replacePattern_ = readAttribute(element, QStringLiteral("ReplacePattern"), QStringLiteral("\\1"));
    logInfo(QStringLiteral("Setting replace pattern to: `%1'.").arg(replacePattern_));

    if (!readTagRules(element, {QStringLiteral("Unrecognized element: `%1'."), false}, rules_) || !validate())
        return false;
    step.end(QStringLiteral("Parsing `ParseJobTextFile' action finished."));
    return true;
}

bool ParseJobTextFile::validate()
{
    return haveTagRules(rules_);
}

bool ParseJobTextFile::perform(Job& job)
{
    LogStep step(QStringLiteral("Parsing job text file."), QStringLiteral("Parsing job text file failed."));
    const QString path = QDir::toNativeSeparators(job.contentsFile().filePath());
    if (path.isEmpty()) {
        step.end(QStringLiteral("Job contains no contents file. Parsing contents file not possible."));
        return true;
    }
    logInfo(QStringLiteral("File: `%1'.").arg(path));

    QByteArray bytes;
    qint64 size = 0;
    QString reason;
    // The job's own contents file, never one put under its name since the job was read.
    const std::unique_ptr<QFile> file = job.files().open(job, job.contentsFile().filePath(), &reason);
    if (file == nullptr || !SpoolFile::readPart(*file, contentsFileLimit, &bytes, &size, &reason)) {
        if (!job.isHeld())
            logError(QStringLiteral("Unable to open job text file."), reason);
        return false;
    }
    if (size > bytes.size()) {
        // The part ends after its last whole line, so that no line is matched cut short (nor a character).
        const qsizetype lineEnd = bytes.lastIndexOf('\n');
        if (lineEnd >= 0)
            bytes.truncate(lineEnd + 1);
        logWarning(QStringLiteral("File `%1' holds `%2' bytes, more than `%3'. Only its first `%4' bytes are matched.")
                       .arg(path, QString::number(size), QString::number(contentsFileLimit),
                            QString::number(bytes.size())));
    }

    // Read as a text file is read in text mode: see decodeTextLines.
    const QStringList lines = decodeTextLines(bytes);
    MatchingBudget budget(int(rules_.size()));
    int stoppedAt = 0; // the line at which the budget ran out, counted from 1
    for (int number = 0; number < lines.size() && stoppedAt == 0; ++number) {
        const QString& line = lines.at(number);
        if (line.size() > matchedTextLimit)
            logWarning(QStringLiteral("Line `%1' of file `%2' is longer than `%3' characters. Only its first `%3' "
                                      "characters are matched.")
                           .arg(QString::number(number + 1), path, QString::number(matchedTextLimit)));
        const QString part = line.left(matchedTextLimit);
        const qint64 work = searchWork(part.size());
        for (int r = 0; r < int(rules_.size()); ++r) {
            TagRule& rule = rules_[std::size_t(r)];
            if (!budget.charge(r, work)) {
                stoppedAt = number + 1;
                break;
            }
            if (rule.expression.indexIn(part) == -1)
                continue;
            // The rewrite searches the line once more.
            if (!budget.charge(r, work)) {
                stoppedAt = number + 1;
                break;
            }
            writeRuleValue(*job.dataset(), rule.tag, rule.expression.replaceIn(part, replacePattern_),
                           QStringLiteral("Setting tag's value failed for unknown reason."));
        }
    }
    matchingWork_ = budget.spent();
    if (stoppedAt > 0)
        logWarning(QStringLiteral("Matching file `%1' stopped at line `%2': the matching work allowed for one job is "
                                  "spent.")
                       .arg(path, QString::number(stoppedAt)));
    step.end(QStringLiteral("Parsing finished."));
    return true;
}
