#pragma once

#include "workflow/action.h"

#include <QImage>

// Stamps one picture, read once from the configuration, onto every page image of a job: the picture is
// scaled into a box given in percent of the page, its top-left corner on the box's, and every pixel of it that
// is not fully transparent replaces the page's pixel. Each file is rewritten in place. The first page that
// cannot be opened or written fails the action; the pages after it are not touched.
class PrintImage : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Scales the picture into the box of this page and copies its visible pixels onto the page.
    void drawOn(QImage& page) const;

private:
    QImage overlay_;
    // In percent of the page; a missing element leaves its value at 0.
    quint32 y_ = 0;
    quint32 width_ = 0;
    quint32 height_ = 0;
    quint32 x_ = 0;
    Qt::AspectRatioMode aspectMode_ = Qt::KeepAspectRatio;
};
