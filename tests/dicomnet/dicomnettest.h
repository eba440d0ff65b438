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
#include <dcmtk/dcmdata/dcfilefo.h>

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

// Writes a dataset as a DICOM file (Explicit VR Little Endian), for the scripted SCP to send.
inline bool writeDataset(DcmDataset& dataset, const QString& path)
{
    DcmFileFormat file(&dataset);
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// A table case of an exchange that fails on the peer's behaviour: the peer's script and the ERROR line the
// exchange writes.
struct ProtocolCase {
    const char* name;
    const char* script;
    const char* reason;
};

inline void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

// The lines that end an operation (its failure line given) whose exchange failed for the reason.
inline std::vector<std::string> exchangeFailureLines(const char* reason, const char* operationFailed)
{
    return {std::string("[ERROR      ] :     ") + reason + " ", "[ERROR      ] :   DIMSE message exchange failed. ",
            std::string("[ERROR      ] : ") + operationFailed + " "};
}

// Names the instances of a table of cases by their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// A client connected to one peer with one abstract syntax, its composite handler attached as the clients of
// the system do it. The log is captured; lines() gives what was written after connecting.
class AssociationTest : public ::testing::Test {
protected:
    bool connectTo(quint16 port, const std::string& abstractSyntax, int blockingMode = 0, int dimseTimeout = -1,
                   const std::string& calledAeTitle = "PEER")
    {
        if (!scu.connect("ORVELLO", calledAeTitle, "127.0.0.1", port, {abstractSyntax}, {}, 16384, 2))
            return false;
        handler.attach(&scu);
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
