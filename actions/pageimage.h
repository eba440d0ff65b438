#pragma once

// Page images are rewritten in place: an image action loads a page with loadSpoolImage (core/spoolimage.h), changes the image
// and writes it back with savePageImage under the same path. Both reach the page through the job's spool
// directory (core/spoolfile.h): no link is followed and nothing outside the spool directory is read or
// written. Each action logs its own failure lines, with the reason these functions give as the detail.

#include "core/spoolimage.h"

#include <QImage>
#include <QString>

// Writes the image to the path in the format that the path's suffix names (compared in lower case), at the
// default quality. Before the page's first rewrite its bytes are kept as the page's original
// (core/pageoriginals.h). False with a reason when the image is null, when no writer exists for the suffix,
// when the original cannot be kept, or when writing fails (a full disk included); in every such case the file
// at the path keeps its old contents, since the new contents replace it only once every byte reached the disk.
bool savePageImage(const QString& spoolDirectory, const QImage& image, const QString& path,
                   QString* reason = nullptr);

// The page in a format that can be painted on and whose pixels take colours: a page held with a colour table
// (palette or 1-bit) becomes 32-bit colour, with alpha when its colour table has any; other pages are
// returned as they are. A null image when memory runs out.
QImage withoutColourTable(const QImage& page);
