#pragma once

// Helpers of the DICOM network tests: a client side (association and composite handler) with the log captured,
// and small readers of what the peers wrote.

#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "dicomnet/dimsechandler.h"
#include "dicomnet/scu.h"

#include <QFile>
#include <QThread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Log lines as standard strings, so that a failed comparison prints them readably.
inline std::vector<std::string> linesOf(const QStringList& lines)
{
    std::vector<std::string> result;
    for (const QString& line : lines)
        result.push_back(line.toStdString());
    return result;
}

// Polls the text source until it contains the text, for at most about 10 s.
inline bool eventuallyContains(const std::function<QString()>& source, const QString& text)
{
    for (int i = 0; i < 500; ++i) {
        if (source().contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

inline QString fileContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Writes a dataset as a bare data set file (Explicit VR Little Endian), for the scripted SCP to send.
inline bool writeDataset(DcmDataset& dataset, const QString& path)
{
    return dataset.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// A client connected to one peer with one abstract syntax, its composite handler attached as the clients of
// the system do it. The log is captured; lines() gives what was written after connecting.
class AssociationTest : public ::testing::Test {
protected:
    bool connectTo(quint16 port, const std::string& abstractSyntax, int blockingMode = 0, int dimseTimeout = -1,
                   const std::string& calledAeTitle = "PEER")
    {
        if (!scu.connect("ORVELLO", calledAeTitle, "127.0.0.1", port, {abstractSyntax}, {}, 16384, 2))
            return false;
        handler.setAssociation(scu.association());
        handler.setBlockingMode(blockingMode, dimseTimeout);
        log.mark();
        return true;
    }

    std::vector<std::string> lines() const { return linesOf(log.newLines()); }

    // The last n lines written after connecting.
    std::vector<std::string> lastLines(std::size_t n) const
    {
        const std::vector<std::string> all = lines();
        return std::vector<std::string>(all.size() > n ? all.end() - long(n) : all.begin(), all.end());
    }

    LogCapture log;
    Scu scu;
    DimseCHandler handler;
};
