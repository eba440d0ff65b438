#pragma once

// Page images are rewritten in place: an image action loads a page with loadJobPage (spool/jobpage.h), changes
// the image and writes it back with savePageImage under the same path, in the format the page image formats
// give it (pages/pagewriter.h). Both reach the page through the job's spool directory (spool/spoolfile.h): no
// link is followed and nothing outside the spool directory is read or written. Each action logs its own
// failure lines, with the reason these functions give as the detail.

#include "pages/pagewriter.h"
#include "spool/jobpage.h"

#include <QImage>
#include <QString>

class Job;

// Writes the image to the path with writePage (pages/pagewriter.h). False with a reason when the image is
// null, when no writer exists for the suffix, or when writing fails (a full
// disk included); in every such case the file at the path keeps its old contents, since the new contents
// replace it only once every byte reached the disk.
bool savePageImage(const QString& spoolDirectory, const QImage& image, const QString& path,
                   QString* reason = nullptr);
// The same for the job's page at the path: the new contents become the job's own bytes and take the page's
// place in the spool directory while that holds the job's file (spool/jobfiles.h, JobFiles::rewrite).
bool savePageImage(Job& job, const QImage& image, const QString& path, QString* reason = nullptr);
