#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofstd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QDateTime fileCreationTime(const QFileInfo& file)
{
    QFileInfo info(file);
    info.refresh();
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.lastModified();
    return created;
}

bool commonProgramFilesDirectory(QString& value)
{
    // The value was read into a buffer of 300 characters: one that does not fit reads as empty.
    constexpr int bufferSize = 300;
    if (!qEnvironmentVariableIsSet("CommonProgramFiles"))
        return false;
    const QByteArray raw = qgetenv("CommonProgramFiles");
    value = raw.size() >= bufferSize ? QString() : QString::fromLatin1(raw);
    return true;
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void startNetworkStack()
{
    std::signal(SIGPIPE, SIG_IGN);
    OFStandard::initializeNetwork();
}

void stopNetworkStack()
{
    OFStandard::shutdownNetwork();
}

DirectoryLock::~DirectoryLock()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool DirectoryLock::lock(const QString& directory, QString* reason)
{
    if (descriptor_ >= 0)
        return true;
    const QByteArray path = QFile::encodeName(QDir(directory).filePath(QStringLiteral(".orvello.lock")));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (reason != nullptr)
            *reason = systemErrorText(errno);
        return false;
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (reason != nullptr)
            *reason = error == EWOULDBLOCK ? QStringLiteral("Another instance is using it.") : systemErrorText(error);
        return false;
    }
    descriptor_ = fd;
    return true;
}
