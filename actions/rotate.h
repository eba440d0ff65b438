#pragma once

#include "actions/pageedit.h"
#include "workflow/action.h"

#include <QFileInfo>

// Turns every page image of a job clockwise by a multiple of 90 degrees and rewrites each file in place.
// A page that cannot be read is only warned about; a page that was turned but cannot be saved fails the action.
class Rotate : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Turns one page image file, a file below the spool directory, and rewrites it.
    PageEdit rotateFile(Job& job, const QFileInfo& file);

private:
    int angle_ = 0;  // clockwise, in degrees
};
