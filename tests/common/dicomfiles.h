#pragma once

// Reading what a storage peer received: the DICOM files that storescp writes into its output directory.

#include <QString>
#include <QStringList>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>
#include <vector>

// The Secondary Capture files ("SC.*") in a directory, ordered by their Instance Number; files that do not
// load are left out.
std::vector<std::unique_ptr<DcmFileFormat>> receivedInstances(const QString& directory);

// Of every received instance, in Instance Number order: "<columns>x<rows> <colour of the first pixel>" of
// its 8-bit RGB pixels ("16x8 #ff0000"); the colour is empty where the instance has no such pixels.
QStringList receivedPages(const QString& directory);

// The value of an element as text, multiple values joined by backslashes; empty when the element is missing.
OFString dicomText(DcmItem* item, const DcmTagKey& tag);

// The lines of the IOD validator's (dciodvfy) report on a file that name an error, but for the missing
// Laterality, which it raises for every series without a body part.
QStringList validatorErrors(const QString& path);
