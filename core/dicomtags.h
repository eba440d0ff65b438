#pragma once

// Tags as the configuration names them, and tag values as text.

#include <QString>

#include <dcmtk/dcmdata/dctag.h>

#include <string>

class DcmItem;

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
// LO, LT, PN, SH, ST, TM, UI and UT.
bool isTextVr(DcmEVR vr);

// Reads a top-level element of the item as text: only text value representations give a value; a
// missing or empty element gives none; several values are joined with backslashes; bytes are Latin-1.
bool readTagText(const DcmItem& item, const DcmTagKey& tag, QString& value);
// Reads only the first value of a top-level element as text, with the blanks that its value representation
// does not keep removed. Numbers and the other binary values give their text form (a US 512 gives "512");
// a missing or empty element and a sequence give none.
bool readFirstTagText(const DcmItem& item, const DcmTagKey& tag, QString& value);

// Writes the text as the value of the tag, replacing an element that is there. The text goes in as
// Latin-1 bytes (other characters become "?"); an empty text gives an empty element.
OFCondition writeTagText(DcmItem& item, const DcmTag& tag, const QString& value);

// The text as 8-bit bytes for DICOM values: Latin-1, characters outside it as "?".
QByteArray toDicomText(const QString& text);
// An 8-bit DICOM text (a UID, an AE title) as text, read as Latin-1.
QString fromDicomText(const std::string& text);

// The data dictionary's name of the tag, for the log.
QString tagName(DcmTag tag);
