#pragma once

#include "actions/pageedit.h"
#include "workflow/action.h"

#include <QFileInfo>
#include <QString>

// Stamps one fixed text onto every page image of a job: blue, in the "Monospace" family at 2% of the page's
// height, centred horizontally at the top of a rectangle given in percent of the page. Each file is rewritten
// in place; a page that cannot be read is only warned about, and a page that was stamped but cannot be written
// fails the action.
class PrintText : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Stamps one page image file, a file below the spool directory, and rewrites it.
    PageEdit printOn(Job& job, const QFileInfo& file);

private:
    QString text_;
    // In percent of the page; -1 means not set.
    int x_ = -1;
    int y_ = -1;
    int width_ = -1;
    int height_ = -1;
};
