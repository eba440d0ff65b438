#include "common/dicomfiles.h"

#include <QDir>
#include <QFileInfo>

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
