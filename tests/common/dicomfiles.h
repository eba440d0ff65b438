#pragma once

// Reading what a storage peer received: the DICOM files that storescp writes into its output directory.

#include <QString>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>
#include <vector>

// The Secondary Capture files ("SC.*") in a directory, ordered by their Instance Number; files that do not
// load are left out.
std::vector<std::unique_ptr<DcmFileFormat>> receivedInstances(const QString& directory);

// The value of an element as text, multiple values joined by backslashes; empty when the element is missing.
OFString dicomText(DcmItem* item, const DcmTagKey& tag);
