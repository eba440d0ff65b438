#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Text written by the printer driver (job files, contents files, printed file names): UTF-8, with or without
// a byte order mark, when the bytes are valid UTF-8; otherwise Windows-1252, the code page a Windows driver
// writes in, so that "M\xfcller" reads as "Müller" and never as "M?ller".
QString decodeDriverText(const QByteArray& bytes);

// Driver text of several lines, split at each LF, every CR dropped; a last line without a line end counts.
// Each line is decoded on its own as decodeDriverText does, so that one line in Windows-1252 does not turn
// the UTF-8 lines around it into mojibake. A byte order mark at the start is not part of the text.
QStringList decodeDriverLines(const QByteArray& bytes);

// Lines of a text file or a command's output, read as a text stream reads them: a byte order mark of UTF-16 or
// UTF-32 selects that encoding (the mark is not part of the text), every CR is dropped, a lone one too, and a
// line ends at a LF; a last line without a line end counts. Any other text is driver text (decodeDriverLines).
QStringList decodeTextLines(const QByteArray& bytes);

// True when the bytes are valid UTF-8 (a leading byte order mark included).
bool isValidUtf8(const QByteArray& bytes);

// A file name (or path) as its bytes stand, for a log line: what is valid UTF-8 shows as its text, every other
// byte as `\xNN', so that the line shows the very bytes of a name that is no UTF-8 (the line writer escapes the
// control characters).
QString nameShown(const QByteArray& bytes);
