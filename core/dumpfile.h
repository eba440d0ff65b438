#pragma once

// Dump files keep the details of a failed association request beside the log files.

#include <QString>

#include <ostream>

// A full path for a new dump file in the log directory: prefix, time stamp "-Dyyyy-MM-ddThh-mm-ss-zzz", ".txt".
QString makeDumpFileName(const QString& prefix);

// Opens the one dump stream on a new file at the path and writes the header. The file is created
// readable by its owner only, and exclusively: an existing file or link of that name is never followed nor emptied, and the stream is
// then returned closed (writes into it are dropped) after an ERROR line.
std::ostream& openDumpFile(const QString& path);

// Flushes and closes the dump stream, if it is open.
void closeDumpFile();
