#include "actions/printtext.h"

#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace {

// A page's header may claim any resolution. One under a dot per millimetre or over a thousand (25,400 dots per
// inch) no page has: such a page is taken at 96 dots per inch, the resolution of a page that claims none.
constexpr int defaultDotsPerMeter = 3780;

int usableDotsPerMeterY(const QImage& page)
{
    const int dotsPerMeter = page.dotsPerMeterY();
    return dotsPerMeter < 1000 || dotsPerMeter > 1000000 ? defaultDotsPerMeter : dotsPerMeter;
}

// Point size of a text 2% of the page's height at the page's vertical resolution, halves rounded up. A size
// under 1 point, the smallest a font takes, is raised to 1.
int fontPointSize(const QImage& page)
{
    const double dotsPerMillimetre = usableDotsPerMeterY(page) / 1000.0;
    const double points = page.height() * 0.02 / dotsPerMillimetre / 0.3527777777777778;
    return std::max(1, int(std::min(std::floor(points + 0.5), 1.0e6)));
}

// A length in percent of a page size as pixels, truncated toward zero. The product is taken in 64 bits and the
// result kept within a range in which a rectangle's edges still add up without overflow; such a rectangle
// lies far off any page.
int percentOf(int size, int percent)
{
    const qint64 limit = 1000000000;
    return int(std::clamp(qint64(size) * percent / 100, -limit, limit));
}

} // namespace

bool PrintText::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `PrintText' action."), QStringLiteral("Parsing `PrintText' failed."));
    if (element.firstChildElement().isNull())
        return step.failWith(QStringLiteral("Empty `PrintText' element."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        int* number = nullptr;
        if (tag == QLatin1String("Text")) {
            logInfo(QStringLiteral("Text: `%1'.").arg(text));
            text_ = text;
            continue;
        } else if (tag == QLatin1String("X")) {
            logInfo(QStringLiteral("Start X coord: `%1'.").arg(text));
            number = &x_;
        } else if (tag == QLatin1String("Y")) {
            logInfo(QStringLiteral("Start Y coord: `%1'.").arg(text));
            number = &y_;
        } else if (tag == QLatin1String("Width")) {
            logInfo(QStringLiteral("Width: `%1'.").arg(text));
            number = &width_;
        } else if (tag == QLatin1String("Height")) {
            logInfo(QStringLiteral("Height: `%1'.").arg(text));
            number = &height_;
        } else {
            logWarning(QStringLiteral("Unsupported tag found: `%1'.").arg(tag));
            continue;
        }
        bool ok = false;
        const int value = text.toInt(&ok, 10);
        if (!ok) {
            logError(QStringLiteral("`%1' isnt't a valid integer value.").arg(text));
            step.fail(QStringLiteral("Parsing action failed."), LogLevel::Error);
            return false;
        }
        *number = value;
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `PrintText' action finished."));
    return true;
}

bool PrintText::validate()
{
    if (text_.isEmpty())
        logWarning(QStringLiteral("Unset text value."));
    if (x_ == -1) {
        logError(QStringLiteral("Unset X coordinate."));
        return false;
    }
    if (y_ == -1) {
        logError(QStringLiteral("Unset Y coordinate."));
        return false;
    }
    if (height_ == -1) {
        logError(QStringLiteral("Unset Height."));
        return false;
    }
    if (width_ == -1) {
        logError(QStringLiteral("Unset Width."));
        return false;
    }
    return true;
}

bool PrintText::perform(Job& job)
{
    LogStep step(QStringLiteral("Performing `PrintText' action."), QStringLiteral("Performing `PrintText' action failed."));
    if (!editPages(job, QStringLiteral("PrintText"),
                   [this](Job& owner, const QFileInfo& file) { return printOn(owner, file); }))
        return false;
    step.end(QStringLiteral("Performing finished."));
    return true;
}

PageEdit PrintText::printOn(Job& job, const QFileInfo& file)
{
    const QString path = file.filePath();
    LogStep step(QStringLiteral("Printing on: ") + path, QStringLiteral("Couldn't rewrite image."));
    QString reason;
    // Pages held with a colour table cannot be painted on, and grey pages would take the text in grey: they are
    // stamped in colour and written back in the smallest format that holds the stamped page.
    const QImage loaded = loadJobPage(job, path, &reason);
    const PageFormat format = pageFormatOf(loaded);
    QImage page = inColourFormat(loaded);
    if (page.isNull()) {
        step.fail(QStringLiteral("Can't open: ") + path, LogLevel::Error, reason);
        return PageEdit::Skipped;
    }
    const int left = percentOf(page.width(), x_);
    const int width = percentOf(page.width(), width_);
    const int top = percentOf(page.height(), y_);
    const int height = percentOf(page.height(), height_);
    logInfo(QStringLiteral("X : `%1'. Y : `%2'. Width : `%3'. Height: `%4'.").arg(left).arg(top).arg(width).arg(height));
    // The rectangle is taken as configured, negative sizes included (the text is then laid out as the painter
    // does for such a rectangle); one of no width or height receives nothing. The page is rewritten either way.
    const QRect rectangle(left, top, width, height);
    // The painter sizes the font by the page's resolution: a resolution no page has is replaced while it
    // paints, and the page is saved with the resolution it came with.
    const int dotsPerMeterY = page.dotsPerMeterY();
    page.setDotsPerMeterY(usableDotsPerMeterY(page));
    {
        QPainter painter(&page);
        painter.setPen(QColor(Qt::blue));
        painter.setBrush(QBrush(Qt::blue, Qt::SolidPattern));
        QFont font(QStringLiteral("Monospace"), -1, -1, false);
        font.setPointSize(fontPointSize(page));
        // A page of few colours gets the text's own colour without the blends of smoothed edges, so that it
        // stays a page of few colours.
        if (!format.colorTable.isEmpty())
            font.setStyleStrategy(QFont::NoAntialias);
        painter.setFont(font);
        // Clipped at the rectangle explicitly: nothing of the text may reach the page outside it.
        painter.setClipRect(rectangle.normalized());
        painter.drawText(rectangle, Qt::AlignHCenter | Qt::AlignTop, text_);
    }
    page.setDotsPerMeterY(dotsPerMeterY);
    if (!savePageImage(job, inPageFormat(page, format), path, &reason)) {
        step.fail(reason);
        return PageEdit::NotSaved;
    }
    step.end(QStringLiteral("Performing finished."));
    return PageEdit::Done;
}
