#include "storequery/store.h"

#include "core/job.h"
#include "core/log.h"

#include <QDir>
#include <QImage>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

Store::Store() = default;

bool Store::parse(const QDomElement& element)
{
    logBegin(QStringLiteral("Parsing `Store' action."), LogLevel::Info);
    const QString failed = QStringLiteral("Parsing `Store' failed.");

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("ConnectionParameters")) {
            if (!connectionParameters.parse(child)) {
                logEndFailure(failed, LogLevel::Error);
                return false;
            }
        } else if (tag == QLatin1String("Colormode")) {
            const QString mode = child.attribute(QStringLiteral("mode"));
            if (mode.isEmpty()) {
                logErrorAndEnd(QStringLiteral("No `mode' attribute found in `Colormode' element."), failed);
                return false;
            }
            const QString trimmed = mode.trimmed();
            if (trimmed == QLatin1String("RGB"))
                colorMode = StoreColorMode::RGB;
            else if (trimmed == QLatin1String("MONOCHROME8"))
                colorMode = StoreColorMode::MONOCHROME8;
            else if (trimmed == QLatin1String("MONOCHROME12"))
                colorMode = StoreColorMode::MONOCHROME12;
            else
                logError(QStringLiteral("Unrecognized  Colormode type: `%1'.").arg(mode));
        } else if (tag == QLatin1String("Compression")) {
            const QString type = child.attribute(QStringLiteral("type"));
            if (type.isEmpty()) {
                logErrorAndEnd(QStringLiteral("No `type' attribute found in `Compression' element."), failed);
                return false;
            }
            logInfo(QStringLiteral("Adding preferred transfer syntax: `%1'.").arg(type));
            if (type == QLatin1String("RLE")) {
                transferSyntax = EXS_RLELossless;
            } else if (type == QLatin1String("JPEG_Lossless")) {
                transferSyntax = EXS_JPEGProcess14SV1;
            } else if (type == QLatin1String("JPEG_Lossy")) {
                transferSyntax = EXS_JPEGProcess1;
            } else {
                logWarning(QStringLiteral("Unrecognized compression type: `%1'.").arg(type));
                transferSyntax = EXS_Unknown;
            }
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }

    if (!validate()) {
        logEndFailure(QStringLiteral("Parsing `Store' action failed."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `Store' action finished."), LogLevel::Success);
    return true;
}

bool Store::validate()
{
    return connectionParameters.validate();
}

void Store::fillDataset(DcmDataset& dataset, const QImage& image, int pageNumber, int colorMode)
{
    fillSecondaryCaptureDataset(dataset, image, pageNumber, colorMode);
}

bool Store::perform(Job&)
{
    // The run comes with the storage client.
    return false;
}
