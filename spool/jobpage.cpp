/*
 * Loads page images either straight from the spool directory or from a job's own copy through its
 * JobFiles, which is then told whether the read gave an image; openBmpPageRows hands the opened
 * file to the BMP row reader instead.
 */
#include "spool/jobpage.h"

#include "core/platform.h"
#include "spool/job.h"
#include "spool/spoolfile.h"

#include <QFile>

#include <memory>

QImage loadSpoolImage(const QString& spoolDirectory, const QString& path, QString* reason)
{
    QString why;
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path, &why);
    if (!file) {
        setReason(reason, why);
        return QImage();
    }
    return loadPageImage(*file, reason);
}

QImage loadJobPage(Job& job, const QString& path, QString* reason)
{
    const std::unique_ptr<QFile> file = job.files().open(job, path, reason);
    if (file == nullptr)
        return QImage();
    QImage image = loadPageImage(*file, reason);
    // Runs only after a successful open, and tells the job's files whether a non-null image came
    // of it.
    job.files().noteRead(job, path, !image.isNull(), reason);
    return image;
}

bool openBmpPageRows(BmpPageRows& rows, const QString& spoolDirectory, const QString& path)
{
    // No reason is asked for here.
    std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path);
    return file && rows.open(file);
}
