/*
 * Turns a text setting into a Qt aspect-ratio mode: "keep" or "ignore" in any letter case, each
 * choice logged, and anything else warned about and treated as keep.
 */
#include "actions/scalingmode.h"

#include "core/log.h"

Qt::AspectRatioMode readAspectMode(const QString& text)
{
    if (text.compare(QLatin1String("keep"), Qt::CaseInsensitive) == 0) {
        logInfo(QStringLiteral("Keeping images aspect ratio."));
        return Qt::KeepAspectRatio;
    }
    if (text.compare(QLatin1String("ignore"), Qt::CaseInsensitive) == 0) {
        logInfo(QStringLiteral("Ignoring images aspect ratio."));
        return Qt::IgnoreAspectRatio;
    }
    // Empty text lands here too, so a missing setting keeps the ratio.
    logWarning(QStringLiteral("Unrecognized aspect ratio value: `%1'. Images ratio will be kept.").arg(text));
    return Qt::KeepAspectRatio;
}
