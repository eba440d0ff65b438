#include "actions/run.h"

#include "core/dicomtags.h"
#include "spool/drivertext.h"
#include "spool/job.h"
#include "core/log.h"
#include "core/platform.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringConverter>
#include <QStringList>

#include <dcmtk/dcmdata/dcdatset.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Exit codes by which the command asks for the job's suspension or its discard. The platform reports only
// the low 8 bits of an exit status, so the command's -3 and -2 arrive as 253 and 254.
constexpr int suspendCode = -3;
constexpr int discardCode = -2;

int signedExitCode(int code)
{
    if (code == 253)
        return suspendCode;
    if (code == 254)
        return discardCode;
    return code;
}

// Reads the `tag` attribute of an `Input` or `Output` element through the tag notation; logs why it cannot.
bool readTagAttribute(const QDomElement& element, quint16& group, quint16& number)
{
    const QString text = element.attribute(QStringLiteral("tag"));
    if (text.isEmpty()) {
        logError(QStringLiteral("No `tag' attribute found in `%1' element.").arg(element.tagName()));
        return false;
    }
    const TagNotation notation = readTagNotation(text);
    if (notation.result != TagNotation::Ok) {
        logError(tagNotationError(notation, text));
        return false;
    }
    group = notation.group;
    number = notation.element;
    return true;
}

// Waits until every byte written to the command has been passed to it, at most the time-out (negative: no
// limit); one wait for bytes written returns after each chunk. A command that ends or closes its input without
// reading it makes the write fail: that is no time-out, and its exit code decides.
bool waitUntilWritten(QProcess& process, int timeout)
{
    const QDeadlineTimer deadline(timeout < 0 ? qint64(-1) : qint64(timeout));
    while (process.bytesToWrite() > 0) {
        if (process.state() == QProcess::NotRunning || process.error() == QProcess::WriteError)
            return true;
        if (!process.waitForBytesWritten(deadline.isForever() ? -1 : int(deadline.remainingTime()))
            && process.state() != QProcess::NotRunning && process.error() != QProcess::WriteError)
            return false;
    }
    return true;
}

// The command's process. It runs in a process group of its own, and whatever it starts, in that group or
// outside it, is ended with it: when the object goes, the command is killed with its whole group if it still
// runs, then everything it left behind is killed and reaped (ChildProcessTree). What it writes is read as it
// comes, so that no channel piles up in this process: standard output is kept up to Run::outputLimit bytes,
// and only when it is wanted; a command that writes more is killed at once. Of standard error, the part up to
// its first zero byte counts: its beginning is kept for the log and the rest only counted.
class Command {
public:
    explicit Command(bool keepOutput) : keepOutput_(keepOutput)
    {
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        QObject::connect(&process_, &QProcess::started, [this] { pid_ = process_.processId(); });
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { readErrors(); });
    }
    ~Command()
    {
        if (process_.state() != QProcess::NotRunning) {
            kill();
            process_.waitForFinished(-1);
        }
        tree_.end(pid_);
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    QProcess& process() { return process_; }
    // True when the command wrote more than Run::outputLimit bytes to a standard output that was kept.
    bool outputOverflowed() const { return overflowed_; }
    const QByteArray& output()
    {
        readOutput();
        return output_;
    }
    // Standard error as 8-bit text for the log: as much of its beginning as outsideTextLimit bytes of UTF-8
    // hold, and a mark that counts the bytes written and left out.
    QString errors()
    {
        readErrors();
        qsizetype shown = 0;
        int size = 0;
        for (; shown < errors_.size(); ++shown) {
            const int characterSize = static_cast<unsigned char>(errors_.at(shown)) < 0x80 ? 1 : 2;
            if (size + characterSize > outsideTextLimit)
                break;
            size += characterSize;
        }
        QString text = QString::fromLatin1(errors_.left(shown));
        if (errorsWritten_ > shown)
            text += QStringLiteral("\u2026 (%1 more bytes)").arg(errorsWritten_ - shown);
        return text;
    }

private:
    // Ends the command's process group. The child joins its group before it runs the command; a child that
    // has not got that far yet is killed on its own.
    void kill()
    {
        const qint64 pid = process_.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process_.kill();
    }

    void readOutput()
    {
        const QByteArray bytes = process_.readAllStandardOutput();
        if (!keepOutput_ || overflowed_)
            return;
        if (output_.size() + bytes.size() > Run::outputLimit) {
            overflowed_ = true;
            output_.clear();
            kill();
            return;
        }
        output_ += bytes;
    }

    void readErrors()
    {
        const QByteArray bytes = process_.readAllStandardError();
        if (errorsComplete_)
            return;
        const qsizetype zero = bytes.indexOf('\0');
        const qsizetype counted = zero < 0 ? bytes.size() : zero;
        errors_ += bytes.left(qMin(counted, qsizetype(outsideTextLimit) - errors_.size()));
        errorsWritten_ += counted;
        errorsComplete_ = zero >= 0;
    }

    ChildProcessTree tree_;
    QProcess process_;
    const bool keepOutput_;
    qint64 pid_ = 0;
    bool overflowed_ = false;
    bool errorsComplete_ = false;
    QByteArray output_;
    QByteArray errors_;         // the beginning of standard error, up to outsideTextLimit bytes
    qint64 errorsWritten_ = 0;  // the bytes of standard error up to its first zero byte
};

} // namespace

bool Run::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Run' action."), QStringLiteral("Parsing `Run' action failed."));

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString name = child.tagName();
        if (name == QLatin1String("Timeout")) {
            const QString text = child.text();
            logInfo(QStringLiteral("Setting timeout value to: `%1'.").arg(text));
            bool ok = false;
            const int value = text.toInt(&ok, 10);
            if (ok) {
                timeout_ = value;
            } else {
                logWarning(QStringLiteral("Invalid timeout value. Setting to default: `%1'.").arg(defaultTimeout));
                timeout_ = defaultTimeout;
            }
        } else if (name == QLatin1String("Command")) {
            command_ = child.text();
            logInfo(QStringLiteral("Setting command name to: `%1'.").arg(command_));
        } else if (name == QLatin1String("Arguments")) {
            arguments_ = child.text();
            logInfo(QStringLiteral("Setting command arguments to: `%1'.").arg(arguments_));
        } else if (name == QLatin1String("Input")) {
            if (!readInput(child))
                return false;
        } else if (name == QLatin1String("Output")) {
            if (!readOutput(child))
                return false;
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(name));
        }
    }

    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Run' action finished."));
    return true;
}

bool Run::readInput(const QDomElement& element)
{
    quint16 group = 0;
    quint16 number = 0;
    if (!readTagAttribute(element, group, number))
        return false;
    // An odd group carries PRIVATE_CREATOR, so that a private entry defined by SetTag is found.
    const DcmTag tag = makeTag(group, number);
    logInfo(QStringLiteral("Adding input tag: `%1'.").arg(tagName(tag)));
    inputTags_.append(tag);
    return true;
}

bool Run::readOutput(const QDomElement& element)
{
    quint16 group = 0;
    quint16 number = 0;
    if (!readTagAttribute(element, group, number))
        return false;
    // Output tags carry no private creator: their VR comes from a dictionary entry without one.
    OutputTag output;
    output.tag = DcmTag(DcmTagKey(group, number));
    const QString name = tagName(output.tag);
    const QString type = element.attribute(QStringLiteral("type"));
    if (type == QLatin1String("Unique")) {
        output.unique = true;
        logInfo(QStringLiteral("Adding unique output tag: `%1'.").arg(name));
    } else if (type == QLatin1String("Global")) {
        logInfo(QStringLiteral("Adding global output tag: `%1'.").arg(name));
    } else if (type.isEmpty()) {
        logInfo(QStringLiteral("Adding output tag: `%1'.").arg(name));
    } else {
        logWarning(QStringLiteral("Unkown output tag type: `%1'. Assuming global.").arg(type));
    }
    outputTags_.append(output);
    return true;
}

bool Run::validate()
{
    if (command_.isEmpty()) {
        logError(QStringLiteral("Empty or no command specified."));
        return false;
    }
    if (inputTags_.isEmpty())
        logInfo(QStringLiteral("None input tags specified."));
    if (outputTags_.isEmpty())
        logInfo(QStringLiteral("None output tags specified."));
    return true;
}

namespace {

// The job reaches the command only as the values of these variables; nothing of this process's own environment
// is passed on.
QStringList commandEnvironment(const Job& job)
{
    QStringList environment;
    environment.append(QStringLiteral("CLIENT_HOST_NAME=") + job.clientHostName());
    // A job without a contents file gives an empty value rather than the path of some directory.
    const QFileInfo& contents = job.contentsFile();
    environment.append(QStringLiteral("CONTENTS_FILE=")
                       + (contents.filePath().isEmpty() ? QString()
                                                        : QDir::toNativeSeparators(contents.absoluteFilePath())));
    const QList<QFileInfo>& images = job.imageFiles();
    environment.append(QStringLiteral("NOFILES=%1").arg(images.size()));
    for (int i = 0; i < images.size(); ++i)
        environment.append(
            QStringLiteral("FILE%1=%2").arg(QString::number(i + 1), QDir::toNativeSeparators(images.at(i).absoluteFilePath())));
    return environment;
}

// What the command's end asks of the job: its exit code 0, the suspend or discard code, or anything else.
enum class Outcome { Success, Suspend, Discard, Failure };

Outcome outcomeOf(const QProcess& process, int* code)
{
    // A crash is a failure whatever number the platform reports for it.
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    *code = crashed ? process.exitCode() : signedExitCode(process.exitCode());
    if (crashed)
        return Outcome::Failure;
    if (*code == 0)
        return Outcome::Success;
    if (*code == suspendCode)
        return Outcome::Suspend;
    return *code == discardCode ? Outcome::Discard : Outcome::Failure;
}

} // namespace

bool Run::perform(Job& job)
{
    LogStep step(QStringLiteral("Performing `Run' action."), QStringLiteral("Performing `Run' action failed."));

    // A relative command is taken from the working directory; no search path is used.
    if (!QFile::exists(command_))
        return step.failWith(QDir::toNativeSeparators(
            QStringLiteral("File: `%1/%2' does not exist.").arg(QDir::currentPath(), command_)));
    logInfo(QStringLiteral("Preparing environmental variables."));
    const QStringList environment = commandEnvironment(job);

    logInfo(QStringLiteral("Executing command: `%1'.").arg(command_));
    Command command(!outputTags_.isEmpty());
    QProcess& process = command.process();
    process.setWorkingDirectory(QDir::currentPath());
    process.setEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // The file that was checked above is started: a name without a slash would otherwise be looked up in the
    // search path. The arguments go to the program as they are, never through a shell.
    process.start(QFileInfo(command_).absoluteFilePath(),
                  arguments_.split(QLatin1Char('|'), Qt::KeepEmptyParts, Qt::CaseSensitive), QIODevice::ReadWrite);
    // Why: the time-out, or the reason the system refused to run the program.
    if (!process.waitForStarted(timeout_))
        return step.failWith(QStringLiteral("Timeout. Failed to start the command."), process.errorString());
    if (!inputTags_.isEmpty()) {
        writeInputTags(process, job);
        if (!waitUntilWritten(process, timeout_))
            return step.failWith(QStringLiteral("Timeout. Failed to write tag values."));
    }
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeout_)
        && process.state() != QProcess::NotRunning)
        return step.failWith(QStringLiteral("Timeout. Failed to execute command."));

    // The command had the job's paths: what it did to the files there is not the job's.
    job.files().warnAboutFilesNotTheJobs(job);
    if (command.outputOverflowed())
        return step.failWith(
            QStringLiteral("The command wrote more than `%1' bytes to standard output.").arg(Run::outputLimit));
    int code = 0;
    switch (outcomeOf(process, &code)) {
    case Outcome::Success:
        logInfo(QStringLiteral("External tool exited noramlly."));
        if (!outputTags_.isEmpty())
            readOutputTags(command.output(), job);
        break;
    case Outcome::Suspend:
        logInfo(QStringLiteral("Suspending job on plug-in request."));
        job.setSuspended(true);
        // Empty, so that the perform node makes its own action the point of resumption.
        job.setResumeActionName(QString());
        break;
    case Outcome::Discard:
        logInfo(QStringLiteral("Discarding job on plug-in request."));
        job.setDiscarded(true);
        break;
    case Outcome::Failure:
        // Standard error as 8-bit text up to its first zero byte, capped for the log.
        return step.failWith(QStringLiteral("External tool returned with error code: %1.Standard error output: `%2'.")
                                 .arg(QString::number(code), command.errors()));
    }
    step.end(QStringLiteral("Performing `Run' action finished."), LogLevel::Info);
    return true;
}

void Run::writeInputTags(QProcess& process, const Job& job)
{
    logBegin(QStringLiteral("Writing tag values to standard input."), LogLevel::Info);
    QStringEncoder encoder(QStringConverter::System);
    for (const DcmTag& tag : inputTags_) {
        QString value;
        if (readFirstTagText(*job.dataset(), tag, value)) {
            // One line per tag: a line break inside the value would end its line early and hand the rest to
            // the command as the value of the next tag.
            value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
            logInfo(QStringLiteral("Tag: `%1'. Value: `%2'.").arg(tagName(tag), outsideText(value)));
        } else {
            logWarning(QStringLiteral("Unable to get tag: `%1' value. Inserting blank.").arg(tagName(tag)));
            value.clear();
        }
        process.write(encoder.encode(value + QLatin1Char('\n')));
    }
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}

void Run::readOutputTags(const QByteArray& standardOutput, Job& job)
{
    logBegin(QStringLiteral("Setting tag values."), LogLevel::Info);
    // The output's lines are read as the lines of a contents file: a byte order mark of UTF-16 or UTF-32 at the
    // start selects that encoding, a UTF-8 one is not part of the text, every CR is dropped, a lone one too, and
    // unmarked text is read line by line as the driver's text is, UTF-8 when valid, otherwise Windows-1252, so
    // that a command writing in a Windows code page does not lose its letters.
    const QStringList lines = decodeTextLines(standardOutput);
    int next = 0;
    // The next line as the value it gives: a line missing at the end of the output is an empty one.
    auto nextLine = [&]() {
        const QString line = next < lines.size() ? lines.at(next) : QString();
        ++next;
        return storableText(line);
    };

    const int pages = job.imageFiles().size();
    for (const OutputTag& output : outputTags_) {
        const QString name = tagName(output.tag);
        if (!output.unique) {
            const QString line = nextLine();
            logInfo(QStringLiteral("Setting global tag: `%1'. Value: `%2'.").arg(name, outsideText(line)));
            if (writeTagText(*job.dataset(), output.tag, line).bad())
                logError(QStringLiteral("Failed to set global tag: `%1' value.").arg(name));
            continue;
        }
        for (int page = 1; page <= pages; ++page) {
            const QString line = nextLine();
            logInfo(QStringLiteral("Setting unique tag: `%1' for image %2. Value: `%3'.")
                        .arg(name, QString::number(page), outsideText(line)));
            if (writeTagText(*job.imageDataset(page - 1), output.tag, line).bad())
                logError(QStringLiteral("Failed to set unique tag: `%1' value for %2 image.").arg(name, QString::number(page)));
        }
    }
    logEnd(QStringLiteral("Done."), LogLevel::Info);
}
