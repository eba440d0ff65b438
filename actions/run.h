#pragma once

#include "workflow/action.h"

#include <QList>
#include <QString>

#include <dcmtk/dcmdata/dctag.h>

class QDomElement;
class QProcess;

// Hands the job to an external program of the site's choosing and takes tag values back from it. The job
// reaches the program only as data: environment variables that describe the job, and the values of the input
// tags, one per line, on its standard input. The values of the output tags come back one per line on its
// standard output. The exit code decides: 0 done, -3 (253) suspend the job, -2 (254) discard it, any other
// code is a failure. The command runs in a process group of its own, which is killed as a whole when the
// command outlives its time-out; whatever the command started, in its group or not, is ended and reaped once
// the command has ended, before perform returns.
class Run : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Writes one line per input tag: the first value of the tag in the job's dataset, or nothing.
    void writeInputTags(QProcess& process, const Job& job);
    // Stores the lines of the command's standard output as the values of the output tags.
    void readOutputTags(const QByteArray& standardOutput, Job& job);

    struct OutputTag {
        DcmTag tag;
        bool unique = false;  // one value per page image instead of one for the job
    };

    static constexpr qint32 defaultTimeout = 3000;
    // The most bytes of standard output the command may write when its output is read (the action has output
    // tags); a command that writes more is killed and the action fails. Of standard error the log shows the
    // first 4 KiB and counts the bytes left out.
    static constexpr qsizetype outputLimit = 1024 * 1024;

    const QString& arguments() const { return arguments_; }
    const QString& command() const { return command_; }
    const QList<DcmTag>& inputTags() const { return inputTags_; }
    const QList<OutputTag>& outputTags() const { return outputTags_; }
    qint32 timeout() const { return timeout_; }

private:
    bool readInput(const QDomElement& element);
    bool readOutput(const QDomElement& element);

    QString arguments_;
    QString command_;
    QList<DcmTag> inputTags_;
    QList<OutputTag> outputTags_;
    qint32 timeout_ = defaultTimeout;
};
