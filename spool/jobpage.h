#pragma once

// The page images of a job read from the spool directory: the file opened there (spool/spoolfile.h) or the
// job's own bytes of it (spool/jobfiles.h), and read by the page image formats (pages/pagereader.h).

#include "pages/pagereader.h"

#include <QImage>
#include <QString>

class Job;

// Loads the page at the path through the spool directory (spool/spoolfile.h: no link, FIFO or device is
// followed and nothing outside the spool directory is read) with loadPageImage. A null image when the file
// cannot be opened or holds no image that can be read; the reason then says why.
QImage loadSpoolImage(const QString& spoolDirectory, const QString& path, QString* reason = nullptr);

// Loads the job's page at the path: its copy of the file it parsed or its own last rewrite (spool/jobfiles.h,
// JobFiles::open), never a file put under its name since. When that cannot be had the job is held, with an
// ERROR line.
QImage loadJobPage(Job& job, const QString& path, QString* reason = nullptr);

// Opens the page at the path through the spool directory as loadSpoolImage does and hands it to the BMP row
// reader (BmpPageRows::open). False when the file cannot be opened or is not such a BMP: the page is then to be
// loaded with loadSpoolImage, which gives the reason.
bool openBmpPageRows(BmpPageRows& rows, const QString& spoolDirectory, const QString& path);
