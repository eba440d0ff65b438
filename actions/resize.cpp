#include "actions/resize.h"

#include "actions/scalingmode.h"
#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

#include <QDir>

#include <climits>

bool Resize::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Resize' action."), QStringLiteral("Parsing `Resize' action failed."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        bool ok = false;
        if (tag == QLatin1String("Width")) {
            width_ = text.toUInt(&ok, 10);
            if (!ok)
                return step.failWith(QStringLiteral("Wrong width value: `%1'.").arg(text));
            logInfo(QStringLiteral("Width: %1.").arg(width_));
        } else if (tag == QLatin1String("Height")) {
            height_ = text.toUInt(&ok, 10);
            if (!ok)
                return step.failWith(QStringLiteral("Wrong height value: `%1'.").arg(text));
            logInfo(QStringLiteral("Height: %1.").arg(height_));
        } else if (tag == QLatin1String("Aspect")) {
            aspectMode_ = readAspectMode(text);
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Resize' action finished."));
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
    LogStep step(QStringLiteral("Performing `Resize' action."), QStringLiteral("Performing `Resize' action failed."));
    for (const QFileInfo& file : job.imageFiles()) {
        const QString path = file.absoluteFilePath();
        const QString shown = QDir::toNativeSeparators(path);
        logInfo(QStringLiteral("Loading image file: `%1'.").arg(shown));
        QString reason;
        QImage image = loadJobPage(job, path, &reason);
        if (image.isNull())
            return step.failWith(QStringLiteral("Failed to load the image file: `%1'.").arg(shown), reason);
        // Smooth scaling makes palette and 1-bit pages 32-bit with alpha: the page goes back in the smallest
        // format that holds the scaled picture.
        const PageFormat format = pageFormatOf(image);
        scale(image);
        if (!savePageImage(job, inPageFormat(image, format), path, &reason)) {
            logError(QStringLiteral("Failed to save rescaled image to the file: `%1'.").arg(shown), reason);
            step.fail(QStringLiteral("Performin `Resize' action failed."), LogLevel::Error);
            return false;
        }
    }
    step.end(QStringLiteral("Resizing images finished."));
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
