#pragma once

// How the print client builds its request data sets: element by element, each from a configured text.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <string>

// One attribute a request may carry: its tag, its VR and the name the log gives it.
struct PrintAttribute {
    DcmTagKey tag;
    DcmEVR vr;
    const char* logName;
};

// Creates the element of the attribute's VR, puts the text into it with the VR's own conversion, inserts it
// into the container (replacing an element of the same tag) and logs "Setting `name' to: `text'.". What the
// conversion or the insertion makes of a text that does not fit the VR is not judged. False only when memory
// for the element ran out; nothing is logged then.
bool putPrintAttribute(DcmItem& container, const PrintAttribute& attribute, const std::string& text);

// The UIDs of print management.
extern const char* const basicFilmSessionSopClassUid;
extern const char* const basicFilmBoxSopClassUid;
extern const char* const basicGrayscaleImageBoxSopClassUid;
extern const char* const basicColorImageBoxSopClassUid;
