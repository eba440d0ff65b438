#include "actions/rotate.h"

#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

#include <QColorSpace>
#include <QImage>
#include <QTransform>

namespace {

// The page turned clockwise by 90, 180 or 270 degrees. Quarter turns move every pixel unchanged, in the page's
// own pixel format and with its colour table, so a 1-bit or palette page stays one and deep formats keep
// their precision. The resolution stays with the page's axes: for a quarter turn the horizontal and vertical
// dots per metre swap. The colour space, which the turn drops, is kept too. A null image when memory runs out.
QImage turned(const QImage& source, int angle)
{
    QImage result = source.transformed(QTransform().rotate(angle));
    if (result.isNull())
        return result;
    if (angle != 180) {
        result.setDotsPerMeterX(source.dotsPerMeterY());
        result.setDotsPerMeterY(source.dotsPerMeterX());
    }
    if (source.colorSpace().isValid())
        result.setColorSpace(source.colorSpace());
    return result;
}

} // namespace

bool Rotate::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Rotate' action."), QStringLiteral("Parsing `Rotate' action failed."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.tagName() == QLatin1String("Angle")) {
            bool ok = false;
            const int angle = child.text().toInt(&ok, 10);
            if (!ok) {
                step.fail(QStringLiteral("Wrong Angle value: `%1'.").arg(child.text()), LogLevel::Error);
                return false;
            }
            angle_ = angle;
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(child.tagName()));
        }
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Rotate' action finished."));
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
    LogStep step(QStringLiteral("Performing `Rotate' action."), QStringLiteral("Performing `Rotate' action failed."));
    if (angle_ % 360 == 0) {
        logInfo(QStringLiteral("No operation needed. Skipping."));
    } else {
        if (!editPages(job, QStringLiteral("Rotate"),
                       [this](Job& owner, const QFileInfo& file) { return rotateFile(owner, file); }))
            return false;
    }
    step.end(QStringLiteral("Performing finished."));
    return true;
}

PageEdit Rotate::rotateFile(Job& job, const QFileInfo& file)
{
    const QString path = file.filePath();
    LogStep step(QStringLiteral("Performing `Rotate' action on: ") + path, QStringLiteral("Couldn't rewrite image."));
    QString reason;
    QImage page = loadJobPage(job, path, &reason);
    if (page.isNull()) {
        step.fail(QStringLiteral("Can't open: ") + path, LogLevel::Error, reason);
        return PageEdit::Skipped;
    }
    int angle = angle_ % 360;
    if (angle < 0)
        angle += 360;
    page = turned(page, angle);
    if (!savePageImage(job, page, path, &reason)) {
        step.fail(reason);
        return PageEdit::NotSaved;
    }
    step.end(QStringLiteral("Performing finished."));
    return PageEdit::Done;
}
