#include "core/pageoriginals.h"

#include "core/job.h"
#include "core/log.h"
#include "core/spoolfile.h"

#include <QDir>
#include <QFileInfo>

namespace PageOriginals {

QString originalPath(const QString& pagePath)
{
    const QFileInfo page(pagePath);
    return page.path() + QStringLiteral("/.") + page.fileName() + QStringLiteral(".original");
}

bool keep(const QString& spoolDirectory, const QString& pagePath, QString* reason)
{
    const QString original = originalPath(pagePath);
    // Kept by an earlier edit of this run: the bytes there are the driver's, those in the page's place are not.
    if (SpoolFile::isRegularFile(spoolDirectory, original))
        return true;
    return SpoolFile::hardLink(spoolDirectory, pagePath, original, reason);
}

bool restore(const Job& job)
{
    for (const QFileInfo& page : job.imageFiles()) {
        const QString original = originalPath(page.filePath());
        if (!SpoolFile::isRegularFile(job.spoolDirectory(), original))
            continue;
        QString reason;
        if (!SpoolFile::rename(job.spoolDirectory(), original, page.filePath(), &reason)) {
            logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                         .arg(QDir::toNativeSeparators(page.filePath())),
                     reason);
            return false;
        }
    }
    return true;
}

void remove(const Job& job)
{
    for (const QFileInfo& page : job.imageFiles()) {
        const QString original = originalPath(page.filePath());
        if (!SpoolFile::isRegularFile(job.spoolDirectory(), original))
            continue;
        QString reason;
        if (!SpoolFile::remove(job.spoolDirectory(), original, &reason))
            logError(QStringLiteral("Unable to remove: `%1'.").arg(QDir::toNativeSeparators(original)), reason);
    }
}

} // namespace PageOriginals
