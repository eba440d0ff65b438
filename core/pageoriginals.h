#pragma once

// The pages of a job as the printer driver wrote them.
//
// Page actions rewrite a job's pages in place. So that a job run again from its start (the service was
// stopped in the middle of the job, or the job was held and the service started again) edits the driver's
// pages and not the results of its earlier run, the first rewrite of a page keeps the page's bytes beside it:
// a hard link named `.<page file name>.original' in the page's directory. A rewrite puts a new file in the
// page's place, so the link goes on holding the old bytes, at no cost in copying or space. A job that starts
// from its job file first puts every such original back in its page's place; the job's clean-up removes the
// originals with its other files. A job resumed after a suspension keeps its edits: it goes on from where
// it stopped.

#include <QString>

class Job;

namespace PageOriginals {

// Where the original of the page is kept.
QString originalPath(const QString& pagePath);

// Keeps the page's present bytes as its original, unless an original is kept already. False with a reason
// when none can be kept.
bool keep(const QString& spoolDirectory, const QString& pagePath, QString* reason = nullptr);

// Puts the original of every page of the job that has one back in the page's place. Stops at the first one
// that cannot be put back, with an ERROR line, and returns false: the job must not run on its edited pages.
bool restore(const Job& job);

// Removes the originals of the job's pages; one that cannot be removed gets an ERROR line.
void remove(const Job& job);

} // namespace PageOriginals
