#include "core/pageoriginals.h"

#include "core/job.h"
#include "core/log.h"
#include "core/spoolfile.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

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

namespace {

// Calls `act' with the path of each page of the job whose original is kept, and that original's path, until
// it returns false.
bool forEachOriginal(const Job& job, const std::function<bool(const QString& page, const QString& original)>& act)
{
    for (const QFileInfo& page : job.imageFiles()) {
        const QString original = originalPath(page.filePath());
        if (SpoolFile::isRegularFile(job.spoolDirectory(), original) && !act(page.filePath(), original))
            return false;
    }
    return true;
}

} // namespace

bool restore(const Job& job)
{
    return forEachOriginal(job, [&job](const QString& page, const QString& original) {
        QString reason;
        if (SpoolFile::rename(job.spoolDirectory(), original, page, &reason))
            return true;
        logError(QStringLiteral("Unable to restore the original page: `%1'. Keeping job's files.")
                     .arg(QDir::toNativeSeparators(page)),
                 reason);
        return false;
    });
}

void remove(const Job& job)
{
    forEachOriginal(job, [&job](const QString&, const QString& original) {
        QString reason;
        if (!SpoolFile::remove(job.spoolDirectory(), original, &reason))
            logError(QStringLiteral("Unable to remove: `%1'.").arg(QDir::toNativeSeparators(original)), reason);
        return true;
    });
}

} // namespace PageOriginals
