#pragma once

#include "dicomnet/connectionparameters.h"
#include "storequery/secondarycapture.h"
#include "workflow/action.h"

#include <dcmtk/dcmdata/dcxfer.h>

// Sends every page image of a job to a DICOM archive as one Secondary Capture instance per page, over one
// association, optionally compressed.
//
// Compression needs the toolkit's RLE and JPEG codecs registered (storequery/codecs.h): the constructor does
// it, once per process, so that a Store is ready to compress wherever it is created.
class Store : public Action {
public:
    Store();

    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    int colorMode = StoreColorMode::RGB;
    ConnectionParameters connectionParameters;
    E_TransferSyntax transferSyntax = EXS_Unknown;
};
