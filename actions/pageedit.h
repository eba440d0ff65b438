#pragma once

// What became of one page of an action that edits the pages of a job one by one. A page that cannot be read
// (or edited) is skipped with its own lines and the action goes on with the next; a page that was edited but
// cannot be written back fails the action, so that the job does not go on (to be printed or stored, say) as
// if the page carried the edit.
enum class PageEdit { Done, Skipped, NotSaved };
