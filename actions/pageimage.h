#pragma once

// Page images are rewritten in place: an image action loads a page with loadPageImage, changes the image
// and writes it back with savePageImage under the same path. Each action logs its own failure lines.

#include <QImage>
#include <QString>

// Loads the whole file, its format recognised from the file's contents. A null image when the file is
// missing or holds no image that can be read.
QImage loadPageImage(const QString& path);

// Writes the image to the path in the format that the path's suffix names (compared in lower case), at the
// default quality. False when the image is null, when no writer exists for the suffix, or when writing fails;
// in every such case the file at the path keeps its old contents, since the new contents replace it only
// once they have been written completely.
bool savePageImage(const QImage& image, const QString& path);

// The page in a format that can be painted on and whose pixels take colours: a page held with a colour table
// (palette or 1-bit) becomes 32-bit colour, with alpha when its colour table has any; other pages are
// returned as they are. A null image when memory runs out.
QImage withoutColourTable(const QImage& page);
