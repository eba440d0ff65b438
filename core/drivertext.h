#pragma once

#include <QByteArray>
#include <QString>

// Text written by the printer driver (job files, contents files, printed file names): UTF-8, with or without
// a byte order mark, when the bytes are valid UTF-8; otherwise Windows-1252, the code page a Windows driver
// writes in, so that "M\xfcller" reads as "Müller" and never as "M?ller".
QString decodeDriverText(const QByteArray& bytes);

// True when the bytes are valid UTF-8 (a leading byte order mark included).
bool isValidUtf8(const QByteArray& bytes);
