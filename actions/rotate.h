#pragma once

#include "workflow/action.h"

#include <QFileInfo>

// Turns every page image of a job clockwise by a multiple of 90 degrees and rewrites each file in place.
// A page that cannot be turned is only warned about; the action always succeeds.
class Rotate : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Turns one page image file, a file below the spool directory, and rewrites it; false when it cannot be
    // loaded, turned or saved.
    bool rotateFile(const QString& spoolDirectory, const QFileInfo& file);

private:
    int angle_ = 0;  // clockwise, in degrees
};
