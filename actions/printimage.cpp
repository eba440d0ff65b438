#include "actions/printimage.h"

#include "actions/scalingmode.h"
#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

#include <QFileInfo>

#include <algorithm>

bool PrintImage::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `PrintImage' action."), QStringLiteral("Parsing `PrintImage' action failed."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        quint32* number = nullptr;
        const char* accepted = nullptr;
        const char* refused = nullptr;
        if (tag == QLatin1String("Width")) {
            number = &width_;
            accepted = "Width: %1.";
            refused = "Wrong width value: `%1'.";
        } else if (tag == QLatin1String("Height")) {
            number = &height_;
            accepted = "Height: %1.";
            refused = "Wrong height value: `%1'.";
        } else if (tag == QLatin1String("X")) {
            number = &x_;
            accepted = "X: %1.";
            refused = "Wrong x coord value: `%1'.";
        } else if (tag == QLatin1String("Y")) {
            number = &y_;
            accepted = "Y: %1.";
            refused = "Wrong y coord: `%1'.";
        } else if (tag == QLatin1String("Aspect")) {
            aspectMode_ = readAspectMode(text);
            continue;
        } else if (tag == QLatin1String("ImagePath")) {
            if (!overlay_.load(text)) {
                overlay_ = QImage();
                return step.failWith(QStringLiteral("Invalid image path or unsupported image format: `%1'.").arg(text));
            }
            continue;
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
            continue;
        }
        bool ok = false;
        const quint32 value = text.toUInt(&ok, 10);
        if (!ok)
            return step.failWith(QString::fromLatin1(refused).arg(text));
        *number = value;
        logInfo(QString::fromLatin1(accepted).arg(value));
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `PrintImage' action finished."));
    return true;
}

bool PrintImage::validate()
{
    if (overlay_.isNull()) {
        logError(QStringLiteral("Image is invalid."));
        return false;
    }
    if (x_ > 100 || y_ > 100 || width_ > 100 || height_ > 100) {
        logError(QStringLiteral("Placing rect is invalid."));
        return false;
    }
    return true;
}

bool PrintImage::perform(Job& job)
{
    LogStep step(QStringLiteral("Performing `PrintImage' action."), QStringLiteral("`PrintImage' action failed."));
    for (const QFileInfo& file : job.imageFiles()) {
        const QString path = file.absoluteFilePath();
        QString reason;
        // Pages held with a colour table or in grey take the picture's colours only in a colour format; they
        // are written back in the smallest format that holds the stamped page.
        const QImage loaded = loadJobPage(job, path, &reason);
        const PageFormat format = pageFormatOf(loaded);
        QImage page = inColourFormat(loaded);
        if (page.isNull())
            return step.failWith(QStringLiteral("Failed to open image: `%1'.").arg(path), reason);
        drawOn(page);
        // A page that cannot be written keeps its old contents and is not stamped: the action fails, like for
        // a page that cannot be opened, instead of reporting a stamp that is not there.
        if (!savePageImage(job, inPageFormat(page, format), path, &reason))
            return step.failWith(QStringLiteral("Failed to save image: `%1'.").arg(path), reason);
    }
    step.end(QStringLiteral("Performing finished."));
    return true;
}

void PrintImage::drawOn(QImage& page) const
{
    const qint64 pageWidth = page.width();
    const qint64 pageHeight = page.height();
    // Every percentage is at most 100, so each result fits the page's own size.
    const int left = int(pageWidth * x_ / 100);
    const int boxWidth = int(pageWidth * width_ / 100);
    const int top = int(pageHeight * y_ / 100);
    const int boxHeight = int(pageHeight * height_ / 100);
    // An empty box gives no picture. Read in one 32-bit layout, each pixel is its ARGB value.
    const QImage scaled = overlay_.scaled(boxWidth, boxHeight, aspectMode_, Qt::FastTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    logInfo(QStringLiteral("Printing image on X: %1, Y: %2, W: %3, H: %4.")
                .arg(left)
                .arg(top)
                .arg(scaled.width())
                .arg(scaled.height()));
    const int rows = std::min<qint64>(scaled.height(), pageHeight - top);
    const int columns = std::min<qint64>(scaled.width(), pageWidth - left);
    for (int r = 0; r < rows; ++r) {
        const QRgb* const line = reinterpret_cast<const QRgb*>(scaled.constScanLine(r));
        for (int c = 0; c < columns; ++c) {
            if (qAlpha(line[c]) != 0)
                page.setPixel(left + c, top + r, line[c]);
        }
    }
}
