#include "actions/parsejobtextfile.h"

#include "core/job.h"
#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <dcmtk/dcmdata/dcdatset.h>

bool ParseJobTextFile::parse(const QDomElement& element)
{
    const QString failed = QStringLiteral("Parsing `ParseJobTextFile' action failed.");
    logBegin(QStringLiteral("Parsing `ParseJobTextFile' action."), LogLevel::Info);

    // A missing attribute means the first capture; a present one counts as written, even when empty.
    replacePattern_ = element.hasAttribute(QStringLiteral("ReplacePattern"))
        ? element.attribute(QStringLiteral("ReplacePattern"))
        : QStringLiteral("\\1");
    logInfo(QStringLiteral("Setting replace pattern to: `%1'.").arg(replacePattern_));

    if (!readTagRules(element, {QStringLiteral("Unrecognized element: `%1'."), false}, rules_) || !validate()) {
        logEndFailure(failed, LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `ParseJobTextFile' action finished."), LogLevel::Success);
    return true;
}

bool ParseJobTextFile::validate()
{
    return haveTagRules(rules_);
}

bool ParseJobTextFile::perform(Job& job)
{
    logBegin(QStringLiteral("Parsing job text file."), LogLevel::Info);
    const QString path = QDir::toNativeSeparators(job.contentsFile().filePath());
    if (path.isEmpty()) {
        logEnd(QStringLiteral("Job contains no contents file. Parsing contents file not possible."), LogLevel::Success);
        return true;
    }
    logInfo(QStringLiteral("File: `%1'.").arg(path));

    QFile file(job.contentsFile().filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        logErrorAndEnd(QStringLiteral("Unable to open job text file."), QStringLiteral("Parsing job text file failed."));
        return false;
    }
    // Read as the job file is: local 8-bit encoding unless a byte order mark selects another. readLine drops
    // the line end, a CR before the LF included; a lone CR stays part of its line.
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::System);
    stream.setAutoDetectUnicode(true);
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        for (TagRule& rule : rules_) {
            if (rule.expression.indexIn(line) == -1)
                continue;
            writeRuleValue(*job.dataset(), rule.tag, rule.expression.replaceIn(line, replacePattern_),
                           QStringLiteral("Setting tag's value failed for unknown reason."));
        }
    }
    logEnd(QStringLiteral("Parsing finished."), LogLevel::Success);
    return true;
}
