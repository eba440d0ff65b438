#pragma once

// Whether a page file holds the whole picture its own structure describes, told from its headers and its end
// alone (no decoding): a page that the driver is still writing when its job file arrives ends before its
// picture does. Checked on the job's copy of each page, so that a page cut short is copied again once the
// driver has finished it, and never kept as the job's own.

#include <QString>

// True when the file (open, read from its start; its position is left anywhere) looks complete: a PNG that ends
// with its IEND chunk, a JPEG that ends with its end-of-image marker, a BMP as long as its header says, a GIF
// that ends with its trailer, a TIFF whose first image's strips or tiles lie within the file. Other formats are
// left to the page reader. False with the reason otherwise.
class QIODevice;
bool pageFileIsWhole(QIODevice& file, QString* reason = nullptr);

// Whole: the file holds the whole picture its structure describes; Cut: it ends before that picture (the reason
// says so); Unknown: a format whose structure is not looked at (judged by change alone by the caller).
enum class PageShape { Whole, Cut, Unknown };
PageShape pageShape(QIODevice& file, QString* reason = nullptr);
