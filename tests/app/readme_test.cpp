// README.md's configuration reference against the configuration reader: every element, attribute and keyword
// that the reader accepts is named there, so that a user can configure each action from the README alone.

#include "app/actiontable.h"
#include "print/printelements.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

QString sourceRoot()
{
    return QDir(QStringLiteral(ORVELLO_TEST_SOURCE_DIR "/..")).canonicalPath();
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void addMatches(const QString& text, const QRegularExpression& expression, QSet<QString>& names)
{
    for (const QRegularExpressionMatch& match : expression.globalMatch(text))
        names.insert(match.captured(1));
}

// The names that the readers compare configuration text with, from their sources: every QLatin1String literal
// (the readers compare tags and keywords with nothing else), every attribute read, and the words of keyword
// tables (an array named `keywords`, or any array in a file that reads elements).
QSet<QString> namesInSources()
{
    static const QRegularExpression compared(QStringLiteral("QLatin1String\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)"));
    static const QRegularExpression attribute(QStringLiteral(
        "(?:[aA]ttribute\\(|readAttribute\\(\\w+,\\s*)QStringLiteral\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)"));
    static const QRegularExpression array(QStringLiteral("(\\w+)\\[\\d*\\]\\s*=\\s*\\{(.*?)\\};"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression word(QStringLiteral("\"([A-Za-z_][A-Za-z0-9_]*)\""));
    QStringList files{sourceRoot() + QStringLiteral("/dicomnet/connectionparameters.cpp")};
    for (const char* folder : {"actions", "print", "storequery", "workflow", "app"}) {
        QDirIterator it(sourceRoot() + QLatin1Char('/') + QLatin1String(folder), {QStringLiteral("*.cpp")});
        while (it.hasNext())
            files.append(it.next());
    }
    QSet<QString> names;
    for (const QString& path : files) {
        const QString text = readText(path);
        addMatches(text, compared, names);
        addMatches(text, attribute, names);
        const bool readsElements = text.contains(QLatin1String("::parse(const QDomElement"));
        for (const QRegularExpressionMatch& match : array.globalMatch(text)) {
            if (readsElements || match.captured(1) == QLatin1String("keywords"))
                addMatches(match.captured(2), word, names);
        }
    }
    return names;
}

template <typename Set>
void addKeys(const PrintAttributeTable<Set>& table, QSet<QString>& names)
{
    names.insert(QLatin1String(Set::elementName));
    for (const PrintAttributeRow<Set>& row : table) {
        if (row.key != nullptr)
            names.insert(QLatin1String(row.key));
    }
}

// The names that the readers take from tables in code: the action elements and the print attributes.
QSet<QString> namesInTables()
{
    QSet<QString> names;
    for (const ActionTableEntry& entry : actionTable())
        names.insert(QLatin1String(entry.tag));
    addKeys(filmSessionAttributeTable(), names);
    addKeys(filmBoxAttributeTable(), names);
    addKeys(imageBoxAttributeTable(), names);
    return names;
}

TEST(ReadmeTest, NamesEveryElementAttributeAndKeywordTheReaderAccepts)
{
    const QSet<QString> names = namesInSources() + namesInTables();
    // The scan still finds each kind of name: a compared element, an attribute, a keyword table, a table in code.
    for (const char* known : {"Timeout", "onError", "Top", "CLIENT_HOST_NAME", "Perform", "SetTag", "NumberOfCopies",
                              "BasicFilmBoxAttributes", "PeerAeTitle"})
        ASSERT_TRUE(names.contains(QLatin1String(known))) << known;

    const QString readme = readText(sourceRoot() + QStringLiteral("/README.md"));
    ASSERT_FALSE(readme.isEmpty());
    QStringList missing;
    for (const QString& name : names) {
        if (!readme.contains(QLatin1Char('`') + name + QLatin1Char('`')))
            missing.append(name);
    }
    missing.sort();
    EXPECT_TRUE(missing.isEmpty()) << "Not named in README.md: " << missing.join(QStringLiteral(", ")).toStdString();
}

} // namespace
