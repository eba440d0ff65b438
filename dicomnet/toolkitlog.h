#pragma once

// The DICOM toolkit's own messages (its warnings that it changed a value it was given, its errors) in the
// service's log instead of on standard error, where nobody reads them.

// Replaces the toolkit's console output by lines of the service's log, at the matching level (error and fatal
// at ERROR, warning at WARNING, anything more verbose at INFO), each message capped and escaped as outside
// text. Safe to call more than once: only the first call changes anything.
void routeToolkitLog();
