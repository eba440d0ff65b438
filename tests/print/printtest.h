#pragma once

// Helpers of the print tests: a real grayscale print SCP (dcmprscp) in a directory of its own, readers of what
// it stored, and a print client connected to the scripted SCP.

#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "dicomnet/dicomnettest.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include "print/printscu.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// dcmprscp with a configuration that accepts 8- and 12-bit images, trim and the film sizes 8INX10IN, A4 and
// 14INX17IN; it stores every image box as HG_*.dcm and every printed film box as SP_*.dcm in db/.
class PrintServer : public DicomPeer {
public:
    bool start()
    {
        const QString db = QDir(directory()).filePath(QStringLiteral("db"));
        return QDir().mkpath(db)
               && DicomPeer::start(QStringLiteral("dcmprscp"),
                                   {QStringLiteral("-c"), QStringLiteral("prscp.cfg"), QStringLiteral("-p"),
                                    QStringLiteral("TESTPRINTER"), QStringLiteral("+d")},
                                   [this, db](quint16 port) {
                                       return writeFile(QDir(directory()).filePath(QStringLiteral("prscp.cfg")),
                                                        configuration(db, port));
                                   });
    }

    // The files the printer stored whose names start with the prefix ("HG_", "SP_"), in name order.
    std::vector<std::unique_ptr<DcmFileFormat>> stored(const QString& prefix) const
    {
        std::vector<std::unique_ptr<DcmFileFormat>> files;
        const QDir db(QDir(directory()).filePath(QStringLiteral("db")));
        for (const QFileInfo& file : db.entryInfoList({prefix + QStringLiteral("*.dcm")}, QDir::Files, QDir::Name)) {
            auto format = std::make_unique<DcmFileFormat>();
            if (format->loadFile(QFile::encodeName(file.filePath()).constData()).good())
                files.push_back(std::move(format));
        }
        return files;
    }

    // Waits until the printer stored `count` files of the prefix (it writes them after answering).
    bool waitForStored(const QString& prefix, std::size_t count) const
    {
        for (int i = 0; i < 250; ++i) {
            if (stored(prefix).size() >= count)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

private:
    static QByteArray configuration(const QString& db, quint16 port)
    {
        return QStringLiteral("[[GENERAL]]\n[DATABASE]\nDirectory = %1\n[[COMMUNICATION]]\n[TESTPRINTER]\n"
                              "Type = LOCALPRINTER\nAetitle = TESTPRINTER\nHostname = localhost\nPort = %2\n"
                              "DisplayFormat = 1,1\\1,2\\2,2\nFilmSizeID = 8INX10IN\\A4\\14INX17IN\n"
                              "MediumType = PAPER\\CLEAR FILM\\BLUE FILM\nFilmDestination = MAGAZINE\\PROCESSOR\n"
                              "MagnificationType = REPLICATE\\BILINEAR\\CUBIC\\NONE\nSmoothingType = NONE\n"
                              "MaxDensity = 320\nMinDensity = 20\nResolutionID = STANDARD\\HIGH\n"
                              "Supports12Bit = true\nSupportsTrim = true\nSupportsImageSize = true\n"
                              "SupportsDecimateCrop = true\n")
            .arg(db)
            .arg(port)
            .toUtf8();
    }
};

inline OFString textOf(DcmItem* item, const DcmTagKey& tag)
{
    OFString value;
    item->findAndGetOFStringArray(tag, value, OFTrue);
    return value;
}

inline Uint16 numberOf(DcmItem* item, const DcmTagKey& tag)
{
    Uint16 value = 0;
    item->findAndGetUint16(tag, value, 0, OFTrue);
    return value;
}

// The pixel values of a stored image box, 8-bit or 16-bit.
inline std::vector<unsigned> pixelsOf(DcmItem* item)
{
    std::vector<unsigned> pixels;
    const Uint16 rows = numberOf(item, DCM_Rows);
    const Uint16 columns = numberOf(item, DCM_Columns);
    const std::size_t count = std::size_t(rows) * columns;
    if (numberOf(item, DCM_BitsAllocated) == 16) {
        const Uint16* words = nullptr;
        if (item->findAndGetUint16Array(DCM_PixelData, words, nullptr, OFTrue).good() && words != nullptr)
            pixels.assign(words, words + count);
    } else {
        const Uint8* bytes = nullptr;
        if (item->findAndGetUint8Array(DCM_PixelData, bytes, nullptr, OFTrue).good() && bytes != nullptr)
            pixels.assign(bytes, bytes + count);
    }
    return pixels;
}

// The settings of a printer on this host: calling AE ORVELLO, PDU 16384, association timeout 5 s.
inline ConnectionParameters printerAt(quint16 port, int blockingMode, int dimseTimeout,
                                      const QString& calledAeTitle = QStringLiteral("PRINTER"))
{
    ConnectionParameters printer;
    printer.myAeTitle = QStringLiteral("ORVELLO");
    printer.peerAeTitle = calledAeTitle;
    printer.host = QStringLiteral("127.0.0.1");
    printer.port = port;
    printer.maxPdu = 16384;
    printer.associationTimeout = 5;
    printer.blockingMode = blockingMode;
    printer.dimseTimeout = dimseTimeout;
    return printer;
}

// Writes a film box answer holding image box references (class, instance) for the scripted SCP.
inline bool writeFilmBoxAnswer(const QString& path, const std::vector<std::pair<const char*, const char*>>& boxes)
{
    DcmDataset answer;
    answer.putAndInsertString(DCM_FilmSizeID, "A4");
    for (const auto& box : boxes) {
        DcmItem* item = nullptr;
        if (answer.findOrCreateSequenceItem(DCM_ReferencedImageBoxSequence, item, -2).bad())
            return false;
        if (*box.first != '\0')
            item->putAndInsertString(DCM_ReferencedSOPClassUID, box.first);
        if (*box.second != '\0')
            item->putAndInsertString(DCM_ReferencedSOPInstanceUID, box.second);
    }
    return writeDataset(answer, path);
}

inline const char* const colorBox = "1.2.840.10008.5.1.1.4.1";
inline const char* const greyBox = "1.2.840.10008.5.1.1.4";

// A print client connected to the scripted SCP whose script answers the printer N-GET, the film session and
// the film box (with the answer written by the test), then whatever the test adds.
class ScriptedPrintTest : public ::testing::Test {
protected:
    void startAndConnect(int mode, const std::vector<std::pair<const char*, const char*>>& boxes,
                         const QString& more = QString())
    {
        ASSERT_NO_FATAL_FAILURE(startAndConnectOnly(mode, QStringLiteral("receive\nrespond 0000\nreceive\n"
                                                                         "respond 0000 uid=1.2.826.0.1.7.1\nreceive\n"
                                                                         "respond 0000 uid=1.2.826.0.1.7.2 "
                                                                         "dataset=filmbox.dcm\n")
                                                              + more,
                                                    boxes));
        ASSERT_TRUE(scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()));
        log.mark();
    }

    // Starts the SCP with the script (filmbox.dcm holding the image box references) and connects, no more.
    void startAndConnectOnly(int mode, const QString& script,
                             const std::vector<std::pair<const char*, const char*>>& boxes = {})
    {
        ASSERT_TRUE(writeFilmBoxAnswer(QDir(scp.directory()).filePath(QStringLiteral("filmbox.dcm")), boxes));
        ASSERT_TRUE(scp.start(script)) << scp.output().toStdString();
        scu.setMetaSopClass(mode);
        log.mark();
        ASSERT_TRUE(scu.connect(printerAt(scp.port(), 1, 5)));
    }

    QString recordAfterRelease()
    {
        scu.release();
        eventuallyContains([this] { return scp.record(); }, QStringLiteral("RELEASE"));
        return scp.record();
    }

    std::vector<std::string> lines() const { return linesOf(log.newLines()); }

    LogCapture log;
    ScriptedScp scp;
    PrintScu scu;
};
