#pragma once

// DICOM text values and the system's text: the one place where they are converted into each other.
//
// Every dataset holds all its text in the one character set that its Specific Character Set (0008,0005)
// declares. Reading decodes by that set; writing encodes into it. A dataset whose text all fits Latin-1 is
// held as Latin-1 bytes, declared "ISO_IR 100" once any byte is outside ASCII (a dataset of ASCII text, in the
// default repertoire, has no (0008,0005) at all); a text outside Latin-1 turns the whole dataset into UTF-8,
// "ISO_IR 192", every text already present included. A character set written into (0008,0005) is honoured when
// every text of the dataset can be written in it; otherwise the dataset keeps a set chosen by the rule above,
// with a WARNING. Every later move of the set that a value makes has its line: a WARNING where the configuration
// chose the set left (the default repertoire included), INFO where the rule did. The C1 controls (U+0080 to
// U+009F) are in no ISO 8859 set: a value with one moves the dataset to UTF-8, so that no byte 0x80 to 0x9F is
// written under such a set.
// A set is read by its meaning whatever its case and blanks, a single code-extension term ("ISO 2022 IR 149")
// too; "ISO_IR 203" (Latin-9) is read and written here, as the toolkit does not know it. Bytes of the system's
// own dataset that declares no set are read as Latin-1, which holds no bytes 0x80 to 0x9F; a peer's dataset
// that declares none is read in the set its bytes are in (undeclaredReading), and a peer's value that its set
// cannot decode is left out (readPeerText).

#include <QByteArray>
#include <QString>

#include <dcmtk/dcmdata/dctag.h>

#include <string>

class DcmElement;
class DcmItem;

// Reads a top-level element of the dataset as text: only text value representations give a value; a
// missing or empty element gives none; several values are joined with backslashes.
bool readTagText(const DcmItem& dataset, const DcmTagKey& tag, QString& value);
// Reads only the first value of a top-level element as text, with the blanks that its value representation
// does not keep removed. Numbers and the other binary values give their text form (a US 512 gives "512");
// a missing or empty element and a sequence give none.
bool readFirstTagText(const DcmItem& dataset, const DcmTagKey& tag, QString& value);
// The text of an element of the dataset (or of an item nested in it), any value representation, every value
// joined with backslashes, as stored; empty when it has no text form.
QString elementText(const DcmItem& dataset, DcmElement& element);
// How a peer's dataset that declares no set of its own (none, or the default repertoire) is read: in the set
// its bytes are in, decided once for the whole dataset from its top-level text values (one pass over them).
struct UndeclaredReading {
    // "ISO_IR 192" where every byte beyond ASCII belongs to a well-formed UTF-8 sequence, otherwise "ISO_IR 100";
    // empty where the dataset declares a set or no value holds a byte beyond ASCII.
    QString set;
    // The first value that holds such bytes.
    DcmTag firstValue;
};
UndeclaredReading undeclaredReading(const DcmItem& dataset);

// The text of an element of a peer's dataset, as elementText reads it, a dataset that declares no set read as
// `undeclared` says. When the set cannot decode the element's bytes (a set unknown here, bytes the set does not
// hold, such as invalid UTF-8, an escape sequence under a set without code extensions), the text is not guessed:
// a WARNING names the set and the tag, and the result is false with no text.
bool readPeerText(const DcmItem& dataset, DcmElement& element, const UndeclaredReading& undeclared, QString& text);
// The text of such an element for a log line, capped as outsideText caps a text; of a long value only its
// beginning is read and decoded, so that a value of any size costs no more than the line.
QString elementLogText(const DcmItem& dataset, DcmElement& element);

// The part of a text that a DICOM value holds: a value ends at its first NUL, the padding of DICOM values.
// A log line about a value that is written shows this part, which is what the dataset gets.
QString storableText(const QString& text);

// Writes the text as the value of the tag into the dataset's top level, replacing an element that is there,
// in the dataset's one character set (see above): its storableText. An empty text gives an empty element.
// Writing (0008,0005) changes the character set of the whole dataset; the term is read without the white space
// around it, and the default repertoire asked for so is kept as an empty element (see removeEmptyCharacterSet).
// A text value that an instance cannot hold, with more values than the tag's multiplicity allows, a value longer
// than its VR allows or characters outside ASCII in a VR that takes no character set (AE, CS, UI and the like),
// is stored as written, with a WARNING that says so; a UR value gets its characters outside ASCII percent-encoded as UTF-8, with a WARNING.
// A text with an escape character is not written (a WARNING, as for a peer's value with one); the result is
// then good and the element stays as it was.
OFCondition writeTagText(DcmItem& dataset, const DcmTag& tag, const QString& text);

// Takes out an empty (0008,0005), which marks the default repertoire that the configuration chose: a dataset
// that leaves the service (an instance, an identifier) declares the default repertoire by no element.
void removeEmptyCharacterSet(DcmItem& dataset);

// Values of the default repertoire (UIDs, AE titles, code strings the system makes): the text as 8-bit
// bytes, characters outside Latin-1 as "?", and such bytes as text.
QByteArray toDicomText(const QString& text);
QString fromDicomText(const std::string& text);
