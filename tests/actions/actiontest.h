#pragma once

// Helpers of the action tests: configuration elements from XML text and jobs made of page images.

#include <QDomDocument>
#include <QDomElement>
#include <QImage>
#include <QString>
#include <QStringList>

class Job;

// The root element of the XML text, parsed into the document (which must outlive the element).
QDomElement parseXml(QDomDocument& document, const QString& xml);

// Writes a job description file naming the page images into the directory and parses it into the job.
bool makeJob(const QString& directory, const QStringList& pagePaths, Job& job);

// A log line as LogCapture gives it: "[LEVEL      ] : ", two blanks per open block, the message and a blank.
// level is one of "INFO", "SUCCESS", "WARNING", "ERROR".
QString logLine(const char* level, int depth, const QString& message);

// A small page whose pixels differ from their neighbours, in the given format (palette formats get a colour
// table of their own), at 300 dpi across and 200 dpi down.
QImage patternImage(QImage::Format format, QSize size);

// A 1 by 1 GIF: a format that can be read but not written.
QByteArray smallGif();

// The whole contents of a file; empty when it cannot be read.
QByteArray readFile(const QString& path);

#include <ostream>

// Readable test output for texts and lists of texts (found by argument-dependent lookup).
void PrintTo(const QString& text, std::ostream* os);
