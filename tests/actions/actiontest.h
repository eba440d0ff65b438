#pragma once

// Helpers of the action tests: a fixture that configures an action from XML text and makes jobs of page
// images, small generated pages, and log lines as the log capture gives them.

#include "common/testsupport.h"
#include "spool/job.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

// The whole contents of a file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Writes a job description file naming the page images into the directory and parses it into the job.
bool makeJob(const QString& directory, const QStringList& pagePaths, Job& job,
             const QString& printedFileName = QStringLiteral("Report.pdf"));

// A test of the action class A: a log, a directory for page images and a job; the log is marked after the
// lines of its set-up.
template <class A>
class ActionTest : public ::testing::Test {
protected:
    ActionTest() { log.mark(); }

    // Parses the action's element; the action is kept only when parsing succeeds.
    std::unique_ptr<A> configure(const QString& xml)
    {
        QDomDocument document;
        document.setContent(xml);
        auto action = std::make_unique<A>();
        return action->parse(document.documentElement()) ? std::move(action) : nullptr;
    }

    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }

    // Makes the job of the named page files in the directory and marks the log after the job file's lines.
    void jobOf(const QStringList& names, const QString& printedFileName = QStringLiteral("Report.pdf"))
    {
        QStringList paths;
        for (const QString& name : names)
            paths.append(path(name));
        ASSERT_TRUE(makeJob(dir.path(), paths, job, printedFileName));
        log.mark();
    }

    // The reasons given for the failing pages of jobWithFailingPages.
    const QString goneReason = QStringLiteral("No such file or directory");
    const QString pcxReason = QStringLiteral("no image writer exists for the suffix `pcx'");

    // A job of four pages of which two fail: first.png, gone.png (removed once the job is made), page.pcx
    // (a readable PNG, but no writer exists for its suffix) and last.png, each holding the image. The log is
    // marked after the job's lines. Gives the bytes of page.pcx; empty when the pages cannot be made.
    QByteArray jobWithFailingPages(const QImage& page)
    {
        for (const char* name : {"first.png", "gone.png", "last.png"}) {
            if (!page.save(path(QString::fromUtf8(name))))
                return {};
        }
        if (!page.save(path(QStringLiteral("page.pcx")), "PNG"))
            return {};
        jobOf({QStringLiteral("first.png"), QStringLiteral("gone.png"), QStringLiteral("page.pcx"),
               QStringLiteral("last.png")});
        if (job.imageFiles().size() != 4 || !QFile::remove(path(QStringLiteral("gone.png"))))
            return {};
        return readFile(path(QStringLiteral("page.pcx")));
    }

    LogCapture log;
    QTemporaryDir dir;
    Job job;
};

// One configuration element of an action and what parsing it gives: the result and the whole log of the parse.
struct ParseCase {
    const char* name;
    const char* xml;
    bool ok;
    QStringList lines;
};

void PrintTo(const ParseCase& c, std::ostream* os);

template <class A>
class ActionParseTest : public ActionTest<A>, public ::testing::WithParamInterface<ParseCase> {
protected:
    void parseAndCompare()
    {
        const ParseCase& c = this->GetParam();
        EXPECT_EQ(this->configure(QString::fromUtf8(c.xml)) != nullptr, c.ok);
        EXPECT_EQ(this->log.newLines(), c.lines);
    }
};

// Names the cases of a parameterised test by their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// A log line as LogCapture gives it: "[LEVEL      ] : ", two blanks per open block, the message and a blank.
// level is one of "INFO", "SUCCESS", "WARNING", "ERROR".
// A detail, when given, follows the blank.
QString logLine(const char* level, int depth, const QString& message, const QString& detail = QString());

// The INFO line of a value of the tag that moves the dataset out of a set that the rule chose: `from' is that set
// (empty: the default repertoire), `to' the set the dataset is written in then.
QString moveLine(int depth, const char* tag, const char* from, const char* to);

// A small page whose pixels differ from their neighbours, in the given format (palette formats get a colour
// table of their own), at 300 dpi across and 200 dpi down.
QImage patternImage(QImage::Format format, QSize size);

// A 1 by 1 GIF: a format that can be read but not written.
QByteArray smallGif();

// The image encoded in the format ("PNG", "BMP", ...).
QByteArray imageBytes(const QImage& image, const char* format);


// The smallest rectangle that holds every pixel of the image whose colour differs from the background; an
// empty rectangle when there is none.
QRect inkBounds(const QImage& image, QRgb background);
