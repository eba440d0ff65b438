#pragma once

// The few operating-system services the system needs that Qt does not offer in the same form.

#include <QDateTime>
#include <QFileInfo>
#include <QString>

// The creation time of a file. Where the file system keeps none (birthTime() invalid), the time of the
// last modification stands in for it: it does not change while a file lies untouched.
QDateTime fileCreationTime(const QFileInfo& file);

// Reads the environment variable `CommonProgramFiles` as given. Returns false when it is not set; a set
// value is returned as Latin-1 text, and a value of 300 characters or more reads as empty text.
bool commonProgramFilesDirectory(QString& value);

// Starts the network stack for one association attempt; stopNetworkStack() ends what it started. Each start
// is balanced by exactly one stop. Writing to a socket the peer has closed must fail with an error instead of
// ending the process, so broken pipes are ignored from the first start on.
void startNetworkStack();
void stopNetworkStack();
