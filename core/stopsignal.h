#pragma once

// SIGTERM and SIGINT ask the service to stop. The handler only takes note (an atomic flag) and wakes the
// event loop through a pipe; the service stops at the next safe point: between two jobs at once, within a job
// between two actions or two pages, keeping the job's files for the next start.

#include <QString>

namespace StopSignal {

// Installs the handler of both signals and makes the pipe. Safe to call more than once.
void install();

// True once a stop was asked for.
bool requested();

// The name of the signal that asked ("SIGTERM", "SIGINT"); empty when none did.
QString name();

// The end of the pipe that becomes readable when a stop is asked for; -1 before install().
int descriptor();

} // namespace StopSignal
