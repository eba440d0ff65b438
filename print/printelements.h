#pragma once

// How the print client builds its request data sets: element by element, each from a configured text.

#include "core/log.h"
#include "print/printscu.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <memory>
#include <string>
#include <vector>

// One attribute a request may carry: its tag, its VR and the name the log gives it.
struct PrintAttribute {
    DcmTagKey tag;
    DcmEVR vr;
    const char* logName;
};

// How a configured value is checked when its set is read; a value not checked goes as written, for the printer
// to judge.
enum class PrintValueCheck {
    None,
    Number,          // one value of the attribute's number VR, else the set does not validate
    NumberOrDefault  // as Number; a text that reads as no integer is replaced by the default when it is read
};

// When a configured attribute goes into its request; otherwise a non-empty value only gets a warning.
enum class PrintAttributeSent {
    Always,
    WithAnnotationBox,    // the client supports the Basic Annotation Box
    WithPresentationLut,  // the client supports the Presentation LUT
    InGrayscale           // grayscale print modes only
};

// One attribute of a configured set, named once: its configuration key (none for a field the print action
// writes), its field and default, the request attribute it fills, its check and when it is sent. `title` is
// the attribute's name in the warning of a value not sent.
template <typename Set>
struct PrintAttributeRow {
    const char* key;
    std::string Set::*field;
    const char* defaultText;
    PrintAttribute attribute;
    PrintValueCheck check = PrintValueCheck::None;
    PrintAttributeSent sent = PrintAttributeSent::Always;
    const char* title = nullptr;
};

template <typename Set>
using PrintAttributeTable = std::vector<PrintAttributeRow<Set>>;

// The attribute sets, each in the order its request carries it.
const PrintAttributeTable<PrintScu::BasicFilmSessionAttributes>& filmSessionAttributeTable();
const PrintAttributeTable<PrintScu::BasicFilmBoxAttributes>& filmBoxAttributeTable();
const PrintAttributeTable<PrintScu::BasicImageBoxAttributes>& imageBoxAttributeTable();

class DcmSequenceOfItems;

// Ends the step's block with "Memory allocation failed." at ERROR; false, for a step's `return`.
bool failOutOfMemory(LogStep& step);

// Creates the element of the attribute's VR, puts the text into it with the VR's own conversion, inserts it
// into the container (replacing an element of the same tag) and logs "Setting `name' to: `text'.". False when
// the attribute could not be put; the step's block is then closed: with "Memory allocation failed." when memory
// for the element ran out, else with the step's failure line after the toolkit's refusal at ERROR.
bool putPrintAttribute(DcmItem& container, const PrintAttribute& attribute, const std::string& text, LogStep& step);
// The same without the "Setting" line, for the elements the client fills in itself.
bool putRequestElement(DcmItem& container, const DcmTagKey& tag, DcmEVR vr, const std::string& text,
                       LogStep& step);

// Whether the client sends attributes of the condition; when not, `unsentAttributeWarning` says so for a value.
bool sendsPrintAttribute(const PrintScu& scu, PrintAttributeSent sent);
QString unsentAttributeWarning(PrintAttributeSent sent, const char* title);

// Puts the set's non-empty values into the request in table order, as putPrintAttribute; a value the client
// does not send gets its warning instead. False when one could not be put (the step's block is then closed).
template <typename Set>
bool putPrintAttributes(DcmItem& request, const Set& set, const PrintAttributeTable<Set>& table,
                        const PrintScu& scu, LogStep& step)
{
    for (const PrintAttributeRow<Set>& row : table) {
        const std::string& text = set.*row.field;
        if (text.empty())
            continue;
        if (!sendsPrintAttribute(scu, row.sent)) {
            logWarning(unsentAttributeWarning(row.sent, row.title));
            continue;
        }
        if (!putPrintAttribute(request, row.attribute, text, step))
            return false;
    }
    return true;
}

// Inserts an element or a sequence into its container, which owns it from then on (with `replace`, in place of
// an element of the same tag). A refused insert frees it, writes "Unable to insert `name' into the request." at
// ERROR with the toolkit's reason and closes the step's block with its failure line: a request is never sent
// without one of its parts.
bool insertRequestElement(DcmItem& container, std::unique_ptr<DcmElement> element, bool replace, LogStep& step);
// Appends an item to a sequence, which owns it from then on; a refusal as above.
bool insertRequestItem(DcmSequenceOfItems& sequence, std::unique_ptr<DcmItem> item, LogStep& step);

// Test seam: when set, asked before each insert into a print request with the tag of what is inserted; false
// makes the insert fail as when the toolkit refuses it. Null (the default) inserts without asking.
using PrintInsertCheck = bool (*)(const DcmTagKey& tag);
void setPrintInsertCheck(PrintInsertCheck check);

// The UIDs of print management.
extern const char* const basicFilmSessionSopClassUid;
extern const char* const basicFilmBoxSopClassUid;
extern const char* const basicGrayscaleImageBoxSopClassUid;
extern const char* const basicColorImageBoxSopClassUid;
