#pragma once

#include "workflow/action.h"

#include <QImage>

// Scales every page image of a job to the configured width and height, keeping or ignoring the page's
// aspect ratio, and rewrites each file in place. The first page that cannot be loaded or saved fails the
// action; the pages after it are not touched.
class Resize : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Replaces the image by its scaled copy; a null image when the copy cannot be made.
    void scale(QImage& image) const;

private:
    Qt::AspectRatioMode aspectMode_ = Qt::KeepAspectRatio;
    quint32 height_ = 0;
    quint32 width_ = 0;
};
