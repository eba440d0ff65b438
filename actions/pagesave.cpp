#include "actions/pagesave.h"

#include "core/platform.h"
#include "spool/job.h"
#include "spool/jobstate.h"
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
        // Within the job's run, the page's original is kept before its first rewrite, so that a run again
        // starts from the driver's page.
        if (JobState::ActiveJob::job() == &job) {
            QString kept;
            if (!JobState::keepOriginal(job, path, &kept)) {
                setReason(why, QStringLiteral("the original page cannot be kept: ") + kept);
                return false;
            }
        }
        return JobState::rewriteFile(job, path, writer, why);
    });
}
