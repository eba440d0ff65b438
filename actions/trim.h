#pragma once

#include "actions/pageedit.h"
#include "workflow/action.h"

#include <QFileInfo>
#include <QImage>

// Cuts margins off every page image of a job and rewrites each file in place. Each side's margin is either a
// fixed number of pixels or measured per page ("auto"): the band along that edge whose pixels all have exactly
// the colour of the page's top-left pixel. A page that cannot be read or trimmed is only warned about and keeps
// its file; a page that was trimmed but cannot be saved fails the action.
class Trim : public Action {
public:
    // Sides in the order in which they are read, stored and measured.
    enum Side { Top = 0, Bottom = 1, Left = 2, Right = 3 };

    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Trims one page image file, a file below the spool directory, and rewrites it; Done when it was trimmed
    // or had nothing to trim.
    PageEdit trimFile(Job& job, const QFileInfo& file);
    // Measures one side of the image and stores the margin found in that side's entry of the margins.
    void findAutoSize(const QImage& image, int side);

private:
    bool autoSize_[4] = {false, false, false, false};
    int margins_[4] = {0, 0, 0, 0};
};
