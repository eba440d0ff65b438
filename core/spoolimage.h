#pragma once

// Reading the image files of a job (its pages) from the spool directory, for every action and client that
// needs a page's pixels.

#include <QImage>
#include <QString>

// Loads the whole file through the spool directory (core/spoolfile.h: no link, FIFO or device is followed and
// nothing outside the spool directory is read), its format recognised from the file's contents. A null image
// when the file cannot be opened or holds no image that can be read; the reason then says why (the image
// reader's own text, capped as outside text, and for an image over the reader's allocation limit its size).
// A page is one whole picture: a file that holds several images is refused with their number, and a JPEG or
// BMP file that ends before the picture its header describes (which their readers would fill with grey or
// black), or a JPEG whose header claims more pixels than its size can carry, is refused with that reason.
QImage loadSpoolImage(const QString& spoolDirectory, const QString& path, QString* reason = nullptr);

// The Pixel Aspect Ratio of a page, vertical to horizontal size of one pixel, from the resolutions the image
// file gives ("5906\11811" for 150 dpi across and 300 dpi down); empty when the pixels are square or the file
// gives no resolution, so that the attribute is left out.
QByteArray pixelAspectRatio(const QImage& image);
