#include "actiontest.h"

#include "common/testsupport.h"
#include "core/job.h"

#include <QFileInfo>

QDomElement parseXml(QDomDocument& document, const QString& xml)
{
    document.setContent(xml);
    return document.documentElement();
}

bool makeJob(const QString& directory, const QStringList& pagePaths, Job& job)
{
    QByteArray contents = "Report.pdf\n12-31-2024\n23-59-58\nprinthost\n\\\\client\nprintuser\nclientuser\nA4\n"
                          "600 x 600\nColor\n";
    for (const QString& page : pagePaths)
        contents += page.toUtf8() + '\n';
    const QString path = directory + QStringLiteral("/job.dxi");
    return writeFile(path, contents) && job.parse(QFileInfo(path));
}

QString logLine(const char* level, int depth, const QString& message)
{
    return QStringLiteral("[%1] : %2%3 ")
        .arg(QString::fromLatin1(level).leftJustified(11), QString(2 * depth, QLatin1Char(' ')), message);
}

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
