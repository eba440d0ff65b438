#pragma once

#include "spool/job.h"
#include "core/log.h"

#include <QFileInfo>
#include <QString>

#include <functional>

// What became of one page of an action that edits the pages of a job one by one. A page that cannot be read
// (or edited) is skipped with its own lines and the action goes on with the next; a page that was edited but
// cannot be written back fails the action, so that the job does not go on (to be printed or stored, say) as
// if the page carried the edit.
enum class PageEdit { Done, Skipped, NotSaved };

// Edits every page of the job in turn, with the lines of the action `name`: a page that is not done gets a
// WARNING. False at once for a page that was edited but not saved, or that held the job (it is no longer the
// job's own file): the action has failed, and its caller ends its block so.
inline bool editPages(Job& job, const QString& name, const std::function<PageEdit(Job& job, const QFileInfo& file)>& edit)
{
    for (const QFileInfo& file : job.imageFiles()) {
        const PageEdit outcome = edit(job, file);
        if (outcome == PageEdit::Done)
            continue;
        logWarning(QStringLiteral("Error performing `%1' action on: ").arg(name) + file.filePath());
        if (outcome == PageEdit::NotSaved || job.isHeld())
            return false;
    }
    return true;
}
