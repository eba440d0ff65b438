#pragma once

// Page images are rewritten in place: an image action loads a page with loadSpoolImage (spool/spoolimage.h), changes the image
// and writes it back with savePageImage under the same path. Both reach the page through the job's spool
// directory (spool/spoolfile.h): no link is followed and nothing outside the spool directory is read or
// written. Each action logs its own failure lines, with the reason these functions give as the detail.

#include "spool/spoolimage.h"

#include <QImage>
#include <QString>

class Job;

// Writes the image to the path in the format that the path's suffix names (compared in lower case), at the
// default quality. A TIFF page is written compressed without loss (LZW, 1-bit pages too), and a BMP page with
// an alpha channel as a 32-bit BMP that keeps it (Qt's own writer would drop it). False with a reason when the
// image is null, when no writer exists for the suffix, when the original cannot be kept, or when writing
// fails (a full disk included); in every such case the file at the path keeps its old contents, since the new
// contents replace it only once every byte reached the disk.
bool savePageImage(const QString& spoolDirectory, const QImage& image, const QString& path,
                   QString* reason = nullptr);
// The same for the job's page at the path: the new contents become the job's own file (spool/jobstate.h,
// rewriteFile), and within the job's run its original is kept first. A page that is no longer the job's file
// holds the job.
bool savePageImage(Job& job, const QImage& image, const QString& path, QString* reason = nullptr);

// What a page was before an action changed it: its pixel format, its colour table, and whether it has an
// alpha channel.
struct PageFormat {
    QImage::Format format = QImage::Format_Invalid;
    QList<QRgb> colorTable;
    bool alpha = false;
};

PageFormat pageFormatOf(const QImage& page);

// The changed page in the format it is written back in. The page keeps its pixel format when the result
// can be held in it without loss (a black and white stamp on a 1-bit page, grey on a grey page, a palette page
// whose colours hold every colour of the result). Otherwise it takes the smallest format that holds the
// result without loss: 1-bit for black and white, 8-bit grey for grey levels, a palette for at most 256
// colours, else 32-bit colour. A page of 16 bits a channel keeps that depth: 16-bit grey while the result is
// grey, else 16-bit colour. It has an alpha channel only when the page had one. A null image when memory runs
// out.
QImage inPageFormat(const QImage& result, const PageFormat& page);

// The page in a format that can be painted on and whose pixels take colours: a page held with a colour table
// (palette or 1-bit) or in 8-bit grey becomes 32-bit colour, with alpha when its colour table has any, and a
// 16-bit grey page 16-bit colour; other pages are returned as they are. A null image when memory runs out.
QImage inColourFormat(const QImage& page);
