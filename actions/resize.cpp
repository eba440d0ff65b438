#include "actions/resize.h"

#include "actions/scalingmode.h"
#include "actions/pageimage.h"
#include "spool/job.h"
#include "core/log.h"

#include <QDir>

#include <climits>

bool Resize::parse(const QDomElement& element)
{
    const QString failed = QStringLiteral("Parsing `Resize' action failed.");
    logBegin(QStringLiteral("Parsing `Resize' action."), LogLevel::Info);
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        bool ok = false;
        if (tag == QLatin1String("Width")) {
            width_ = text.toUInt(&ok, 10);
            if (!ok) {
                logErrorAndEnd(QStringLiteral("Wrong width value: `%1'.").arg(text), failed);
                return false;
            }
            logInfo(QStringLiteral("Width: %1.").arg(width_));
        } else if (tag == QLatin1String("Height")) {
            height_ = text.toUInt(&ok, 10);
            if (!ok) {
                logErrorAndEnd(QStringLiteral("Wrong height value: `%1'.").arg(text), failed);
                return false;
            }
            logInfo(QStringLiteral("Height: %1.").arg(height_));
        } else if (tag == QLatin1String("Aspect")) {
            aspectMode_ = readAspectMode(text);
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }
    if (!validate()) {
        logEndFailure(failed, LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `Resize' action finished."), LogLevel::Success);
    return true;
}

bool Resize::validate()
{
    if (height_ == 0) {
        logError(QStringLiteral("Height of the rescaled image cannot be set to zero."));
        return false;
    }
    if (width_ == 0) {
        logError(QStringLiteral("Width of the rescaled image cannot be set to zero."));
        return false;
    }
    return true;
}

bool Resize::perform(Job& job)
{
    logBegin(QStringLiteral("Performing `Resize' action."), LogLevel::Info);
    for (const QFileInfo& file : job.imageFiles()) {
        const QString path = file.absoluteFilePath();
        const QString shown = QDir::toNativeSeparators(path);
        logInfo(QStringLiteral("Loading image file: `%1'.").arg(shown));
        QString reason;
        QImage image = loadJobPage(job, path, &reason);
        if (image.isNull()) {
            logError(QStringLiteral("Failed to load the image file: `%1'.").arg(shown), reason);
            logEndFailure(QStringLiteral("Performing `Resize' action failed."), LogLevel::Error);
            return false;
        }
        // Smooth scaling makes palette and 1-bit pages 32-bit with alpha: the page goes back in the smallest
        // format that holds the scaled picture.
        const PageFormat format = pageFormatOf(image);
        scale(image);
        if (!savePageImage(job, inPageFormat(image, format), path, &reason)) {
            logError(QStringLiteral("Failed to save rescaled image to the file: `%1'.").arg(shown), reason);
            logEndFailure(QStringLiteral("Performin `Resize' action failed."), LogLevel::Error);
            return false;
        }
    }
    logEnd(QStringLiteral("Resizing images finished."), LogLevel::Success);
    return true;
}

void Resize::scale(QImage& image) const
{
    logInfo(QStringLiteral("Scaling image from %1x%2 to %3x%4.")
                .arg(image.width())
                .arg(image.height())
                .arg(width_)
                .arg(height_));
    // Image sizes are signed: a larger target cannot be made, and no image is left to save.
    if (width_ > quint32(INT_MAX) || height_ > quint32(INT_MAX)) {
        image = QImage();
        return;
    }
    image = image.scaled(int(width_), int(height_), aspectMode_, Qt::SmoothTransformation);
}
