#pragma once

#include <QString>
#include <Qt>

// Reads the text of an `Aspect` element: "keep" or "ignore" in any case, without trimming, each logged at
// INFO; any other text is warned about and keeps the aspect ratio.
Qt::AspectRatioMode readAspectMode(const QString& text);
