#include "core/platform.h"

#include <QtGlobal>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofstd.h>

#include <csignal>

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

void startNetworkStack()
{
    std::signal(SIGPIPE, SIG_IGN);
    OFStandard::initializeNetwork();
}

void stopNetworkStack()
{
    OFStandard::shutdownNetwork();
}
