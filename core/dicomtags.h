#pragma once

// Tags as the configuration names them; tag values as text come from core/dicomtext.h.

#include "core/dicomtext.h"

#include <QString>

#include <dcmtk/dcmdata/dctag.h>

// Private creator of every private tag the system defines and of every odd-group tag read from the
// configuration.
extern const char* const PRIVATE_CREATOR;

// The tag notation: the group is the run of one to four hexadecimal digits right before the comma, the
// element the run right after it, blanks allowed around the comma, other text ignored: "(0010,0020)",
// "0010,0020", "(10, 20)" and "Patient ID (0010,0020)" all name (0010,0020).
struct TagNotation {
    enum Result { Ok, NoMatch, BadGroup, BadElement };
    Result result = NoMatch;
    quint16 group = 0;
    quint16 element = 0;
    QString groupText;    // the captured digits of the group
    QString elementText;  // the captured digits of the element
};

TagNotation readTagNotation(const QString& text);

// The tag of (group, element): an odd group gets PRIVATE_CREATOR before its value representation is
// looked up in the data dictionary, so that the private dictionary entry is found.
DcmTag makeTag(quint16 group, quint16 element);

// The messages of the readers that refuse a text.
QString tagNotationMismatchMessage(const QString& text);
QString tagGroupErrorMessage(const QString& groupText);
QString tagElementErrorMessage(const QString& elementText);
// The message of a reader that refuses every text but a well-formed tag: the one of the three above that fits
// the notation read from the text, or an empty text when the notation is well-formed.
QString tagNotationError(const TagNotation& notation, const QString& text);

// True for the value representations whose values are read and written as text: AE, AS, CS, DA, DS, DT, IS,
// LO, LT, PN, SH, ST, TM, UC, UI and UT.
bool isTextVr(DcmEVR vr);

// The data dictionary's name of the tag, for the log.
QString tagName(DcmTag tag);
