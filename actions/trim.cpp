#include "actions/trim.h"

#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

bool Trim::parse(const QDomElement& element)
{
    static const char* const tags[4] = {"Top", "Bottom", "Left", "Right"};
    LogStep step(QStringLiteral("Parsing `Trim' action."), QStringLiteral("Parsing `Trim' action failed."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        int side = 0;
        while (side < 4 && child.tagName() != QLatin1String(tags[side]))
            ++side;
        if (side == 4) {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(child.tagName()));
            continue;
        }
        const QString text = child.text();
        if (text.trimmed() == QLatin1String("auto")) {
            autoSize_[side] = true;
            continue;
        }
        bool ok = false;
        const int margin = text.toInt(&ok, 10);
        if (!ok) {
            step.fail(QStringLiteral("Wrong %1 value: `%2'.").arg(QLatin1String(tags[side]), text), LogLevel::Error);
            return false;
        }
        margins_[side] = margin;
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Trim' action finished."));
    return true;
}

// A negative fixed margin would widen the page with black or transparent pixels instead of trimming it, so
// it is refused. Automatic sides are measured on every page, whatever number they were given before.
bool Trim::validate()
{
    for (int side = Top; side <= Right; ++side) {
        if (!autoSize_[side] && margins_[side] < 0) {
            logError(QStringLiteral("Invalid value:") + QString::number(margins_[side]));
            return false;
        }
    }
    return true;
}

bool Trim::perform(Job& job)
{
    LogStep step(QStringLiteral("Performing `Trim' action."), QStringLiteral("Performing `Trim' action failed."));
    if (!editPages(job, QStringLiteral("Trim"),
                   [this](Job& owner, const QFileInfo& file) { return trimFile(owner, file); }))
        return false;
    step.end(QStringLiteral("Performing finished."));
    return true;
}

PageEdit Trim::trimFile(Job& job, const QFileInfo& file)
{
    const QString path = file.filePath();
    LogStep step(QStringLiteral("Performing `Trim' action on: ") + path, QStringLiteral("Couldn't rewrite image."));
    QString reason;
    const QImage image = loadJobPage(job, path, &reason);
    if (image.isNull()) {
        step.fail(QStringLiteral("Can't open: ") + path, LogLevel::Error, reason);
        return PageEdit::Skipped;
    }
    for (int side = Top; side <= Right; ++side) {
        if (autoSize_[side])
            findAutoSize(image, side);
    }
    const int top = margins_[Top];
    const int bottom = margins_[Bottom];
    const int left = margins_[Left];
    const int right = margins_[Right];
    logInfo(QStringLiteral("Trimming. l: %1, r: %2, u: %3, d: %4.").arg(left).arg(right).arg(top).arg(bottom));
    if (top == 0 && bottom == 0 && left == 0 && right == 0) {
        step.end(QStringLiteral("The image seems to be trimmed."));
        return PageEdit::Done;
    }
    // Margins are configured numbers: their sums are taken in 64 bits so that large ones cannot overflow.
    const qint64 newWidth = qint64(image.width()) - left - right;
    const qint64 newHeight = qint64(image.height()) - top - bottom;
    logInfo(QStringLiteral("Old size: %1x%2.").arg(image.width()).arg(image.height()));
    logInfo(QStringLiteral("New size: %1x%2.").arg(newWidth).arg(newHeight));
    if (newWidth < 1 || newHeight < 1) {
        step.fail(QStringLiteral("The size would be too small. This is probably not what we want."), LogLevel::Error);
        return PageEdit::Skipped;
    }
    if (!savePageImage(job, image.copy(left, top, int(newWidth), int(newHeight)), path, &reason)) {
        step.fail(reason);
        return PageEdit::NotSaved;
    }
    step.end(QStringLiteral("Performing finished."));
    return PageEdit::Done;
}

void Trim::findAutoSize(const QImage& image, int side)
{
    logBegin(QStringLiteral("Finding auto size."), LogLevel::Info);
    // Pixels are compared at the page's own depth: at 8 bits, a faint line on a 16-bit page would count as its
    // background.
    const bool wide = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
    const auto pixelAt = [&image, wide](int x, int y) {
        return wide ? quint64(image.pixelColor(x, y).rgba64()) : quint64(image.pixel(x, y));
    };
    const quint64 reference = pixelAt(0, 0);
    const int width = image.width();
    const int height = image.height();
    const bool rows = side == Top || side == Bottom;
    const int lines = rows ? height : width;
    const int length = rows ? width : height;
    int margin = 0;
    bool differs = false;
    // Lines are counted inward from the side's edge; the margin is the number of whole lines equal to the
    // reference before the first that holds another colour. A page of one colour has no margin.
    for (int k = 0; k < lines && !differs; ++k) {
        const int line = (side == Top || side == Left) ? k : lines - 1 - k;
        for (int i = 0; i < length; ++i) {
            const quint64 value = rows ? pixelAt(i, line) : pixelAt(line, i);
            if (value != reference) {
                differs = true;
                margin = k;
                break;
            }
        }
    }
    margins_[side] = margin;
    logEnd(QStringLiteral("Finding auto size finished."), LogLevel::Success);
}
