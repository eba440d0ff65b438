#include "actions/rotate.h"

#include "actions/pageimage.h"
#include "core/job.h"
#include "core/log.h"

#include <QColorSpace>
#include <QImage>

#include <cstring>
#include <utility>

namespace {

// The page turned clockwise by 90, 180 or 270 degrees, pixel by pixel. Every pixel's stored value moves
// unchanged, so deep formats (16 bits per sample) keep their precision. Palette and 1-bit pages are first
// converted to 32-bit colour, so that the turned page shows the same colours. The resolution stays with the
// page's axes: for a quarter turn the horizontal and vertical dots per metre swap. A null image when memory
// runs out.
QImage turned(QImage source, int angle)
{
    source = withoutColourTable(source);
    const int width = source.width();
    const int height = source.height();
    const bool quarter = angle != 180;
    QImage result(quarter ? QSize(height, width) : QSize(width, height), source.format());
    if (source.isNull() || result.isNull())
        return QImage();
    result.setDotsPerMeterX(quarter ? source.dotsPerMeterY() : source.dotsPerMeterX());
    result.setDotsPerMeterY(quarter ? source.dotsPerMeterX() : source.dotsPerMeterY());
    if (source.colorSpace().isValid())
        result.setColorSpace(source.colorSpace());

    const int bytes = source.depth() / 8;
    const qsizetype targetLine = result.bytesPerLine();
    uchar* const target = result.bits();
    for (int y = 0; y < height; ++y) {
        const uchar* const line = source.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            int column = 0;
            int row = 0;
            switch (angle) {
            case 90:
                column = height - 1 - y;
                row = x;
                break;
            case 180:
                column = width - 1 - x;
                row = height - 1 - y;
                break;
            default:  // 270
                column = y;
                row = width - 1 - x;
                break;
            }
            std::memcpy(target + row * targetLine + qsizetype(column) * bytes, line + qsizetype(x) * bytes, bytes);
        }
    }
    return result;
}

} // namespace

bool Rotate::parse(const QDomElement& element)
{
    logBegin(QStringLiteral("Parsing `Rotate' action."), LogLevel::Info);
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.tagName() == QLatin1String("Angle")) {
            bool ok = false;
            const int angle = child.text().toInt(&ok, 10);
            if (!ok) {
                logEndFailure(QStringLiteral("Wrong Angle value: `%1'.").arg(child.text()), LogLevel::Error);
                return false;
            }
            angle_ = angle;
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(child.tagName()));
        }
    }
    if (!validate()) {
        logEndFailure(QStringLiteral("Parsing `Rotate' action failed."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `Rotate' action finished."), LogLevel::Success);
    return true;
}

bool Rotate::validate()
{
    if (angle_ % 90 == 0)
        return true;
    logError(QStringLiteral("Invalid value:") + QString::number(angle_));
    return false;
}

bool Rotate::perform(Job& job)
{
    logBegin(QStringLiteral("Performing `Rotate' action."), LogLevel::Info);
    if (angle_ % 360 == 0) {
        logInfo(QStringLiteral("No operation needed. Skipping."));
    } else {
        for (const QFileInfo& file : job.imageFiles()) {
            if (!rotateFile(file))
                logWarning(QStringLiteral("Error performing `Rotate' action on: ") + file.filePath());
        }
    }
    logEnd(QStringLiteral("Performing finished."), LogLevel::Success);
    return true;
}

bool Rotate::rotateFile(const QFileInfo& file)
{
    const QString path = file.filePath();
    logBegin(QStringLiteral("Performing `Rotate' action on: ") + path, LogLevel::Info);
    QImage page = loadPageImage(path);
    if (page.isNull()) {
        logEndFailure(QStringLiteral("Can't open: ") + path, LogLevel::Error);
        return false;
    }
    int angle = angle_ % 360;
    if (angle < 0)
        angle += 360;
    if (!savePageImage(turned(std::move(page), angle), path)) {
        logEndFailure(QStringLiteral("Couldn't rewrite image."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Performing finished."), LogLevel::Success);
    return true;
}
