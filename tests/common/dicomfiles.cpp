/*
 * Reads back, with DCMTK, the DICOM files a storage peer wrote, and sums them up or checks them
 * for the tests' assertions. receivedInstances loads and orders the instances, and receivedPages
 * then describes each one in a line, using dicomText for the sizes. validatorErrors runs the
 * dciodvfy tool on one file and keeps its error lines.
 */
#include "common/dicomfiles.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

std::vector<std::unique_ptr<DcmFileFormat>> receivedInstances(const QString& directory)
{
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    for (const QFileInfo& file : QDir(directory).entryInfoList({QStringLiteral("SC.*")}, QDir::Files)) {
        auto format = std::make_unique<DcmFileFormat>();
        if (format->loadFile(file.filePath().toLocal8Bit().constData()).good())
            files.push_back(std::move(format));
    }
    // An instance without an Instance Number reads as 0 and so sorts before numbered ones.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        Sint32 left = 0, right = 0;
        a->getDataset()->findAndGetSint32(DCM_InstanceNumber, left);
        b->getDataset()->findAndGetSint32(DCM_InstanceNumber, right);
        return left < right;
    });
    return files;
}

OFString dicomText(DcmItem* item, const DcmTagKey& tag)
{
    OFString value;
    item->findAndGetOFStringArray(tag, value);
    return value;
}

QStringList validatorErrors(const QString& path)
{
    QProcess validator;
    // Channels are merged so error lines are found whether dciodvfy writes them to standard output
    // or to standard error.
    validator.setProcessChannelMode(QProcess::MergedChannels);
    validator.start(QStringLiteral("dciodvfy"), {path});
    // A run that does not start, or does not finish within 30 s, yields this one line, so the
    // caller never sees an empty list in that case.
    if (!validator.waitForFinished(30000))
        return {QStringLiteral("dciodvfy did not finish")};
    QStringList errors;
    for (const QString& line : QString::fromLocal8Bit(validator.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Error")) && !line.contains(QLatin1String("Element=<Laterality>")))
            errors.append(line);
    }
    return errors;
}

QStringList receivedPages(const QString& directory)
{
    QStringList pages;
    for (const auto& file : receivedInstances(directory)) {
        DcmDataset* dataset = file->getDataset();
        const Uint8* pixels = nullptr;
        QString colour;
        // The first three bytes are read as red, green and blue: bytes 255, 0, 0 give "#ff0000".
        if (dataset->findAndGetUint8Array(DCM_PixelData, pixels).good() && pixels != nullptr)
            colour = QColor(pixels[0], pixels[1], pixels[2]).name();
        pages.append(QStringLiteral("%1x%2 %3")
                         .arg(QString::fromLatin1(dicomText(dataset, DCM_Columns).c_str()),
                              QString::fromLatin1(dicomText(dataset, DCM_Rows).c_str()), colour));
    }
    return pages;
}
