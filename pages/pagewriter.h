#pragma once

// What a page becomes when it is written: its format and depth kept where they hold the result, the smallest
// format that holds it otherwise, and the bytes of the format its file name names. The writer writes to a
// device that its caller opens and puts in the file's place.

#include "pages/pagereader.h"

#include <QImage>
#include <QString>

#include <functional>

class QIODevice;

// Puts the contents that `writer` writes to a device in the file's place; false with the reason when it could
// not.
using PageReplace =
    std::function<bool(const std::function<bool(QIODevice&)>& writer, QString* reason)>;

// Writes the image to the path in the format that the path's suffix names (compared in lower case), at the
// default quality. A TIFF page is written compressed without loss (LZW, 1-bit pages too), and a BMP page with
// an alpha channel as a 32-bit BMP that keeps it (Qt's own writer would drop it). False with a reason when the
// image is null, when no writer exists for the suffix, or when writing fails; `replace` opens the device the
// new contents go to and puts them in the file's place.
bool writePage(const QImage& image, const QString& path, QString* reason, const PageReplace& replace);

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
