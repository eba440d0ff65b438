/*
 * Both overloads hand writePage the image and path together with a callback for how the bytes
 * reach the disk: through SpoolFile::replace under the spool directory, or through the job's own
 * JobFiles::rewrite.
 */
#include "actions/pagesave.h"

#include "core/platform.h"
#include "spool/job.h"
#include "spool/spoolfile.h"

#include <QIODevice>

#include <functional>

bool savePageImage(const QString& spoolDirectory, const QImage& image, const QString& path, QString* reason)
{
    return writePage(image, path, reason, [&](const std::function<bool(QIODevice&)>& writer, QString* why) {
        return SpoolFile::replace(spoolDirectory, path, writer, why);
    });
}

bool savePageImage(Job& job, const QImage& image, const QString& path, QString* reason)
{
    return writePage(image, path, reason, [&](const std::function<bool(QIODevice&)>& writer, QString* why) {
        return job.files().rewrite(job, path, writer, why);
    });
}
