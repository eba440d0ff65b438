/*
 * Turns the configuration's tag notation into group and element numbers and builds DCMTK tags,
 * giving odd groups the system's private creator. readTagNotation yields a TagNotation whose
 * result picks, through tagNotationError, which of the three messages applies. isTextVr sorts
 * value representations, and tagName gives a tag's dictionary name for the log.
 */
#include "core/dicomtags.h"

#include <QtCore5Compat/QRegExp>

#include <dcmtk/dcmdata/dcvr.h>

const char* const PRIVATE_CREATOR = "ORVELLO_2_CREATOR";

TagNotation readTagNotation(const QString& text)
{
    // QRegExp, not QRegularExpression: the greedy leading ".*" must leave the four digits to the group.
    QRegExp pattern(QStringLiteral(".*([\\dA-Fa-f]{1,4})\\s*,\\s*([\\dA-Fa-f]{1,4}).*$"));
    TagNotation notation;
    // Without a match the result stays NoMatch, with zero numbers and empty captured texts.
    if (pattern.indexIn(text) == -1)
        return notation;
    notation.groupText = pattern.cap(1);
    notation.elementText = pattern.cap(2);
    bool ok = false;
    // Base 16: "(0010,0020)" captures "0010" and "0020", giving group 16 and element 32.
    notation.group = notation.groupText.toUShort(&ok, 16);
    if (!ok) {
        notation.result = TagNotation::BadGroup;
        return notation;
    }
    notation.element = notation.elementText.toUShort(&ok, 16);
    notation.result = ok ? TagNotation::Ok : TagNotation::BadElement;
    return notation;
}

DcmTag makeTag(quint16 group, quint16 element)
{
    DcmTag tag;
    // Only an odd group gets the creator: group 0x0009 does, while 0x0010 is looked up without
    // one.
    if (group & 1)
        tag.setPrivateCreator(PRIVATE_CREATOR);
    tag.setGroup(group);
    tag.setElement(element);
    tag.lookupVRinDictionary();
    return tag;
}

QString tagNotationMismatchMessage(const QString& text)
{
    return QStringLiteral("Tag: `%1' doesn't match standard DICOM tag notation: `(group, element)'.").arg(text);
}

QString tagGroupErrorMessage(const QString& groupText)
{
    return QStringLiteral("Unable to Capture DICOM tag group. Regexp group 1 value: `%1'.").arg(groupText);
}

QString tagElementErrorMessage(const QString& elementText)
{
    return QStringLiteral("Unable to Capture DICOM tag element. Regexp group 2 value: `%1'.").arg(elementText);
}

QString tagNotationError(const TagNotation& notation, const QString& text)
{
    switch (notation.result) {
    case TagNotation::NoMatch:
        return tagNotationMismatchMessage(text);
    case TagNotation::BadGroup:
        return tagGroupErrorMessage(notation.groupText);
    case TagNotation::BadElement:
        return tagElementErrorMessage(notation.elementText);
    case TagNotation::Ok:
        break;
    }
    // Reached only for Ok, which yields the empty text that means no error.
    return QString();
}

bool isTextVr(DcmEVR vr)
{
    switch (vr) {
    case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
    case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC: case EVR_UI: case EVR_UT:
        return true;
    default:
        return false;
    }
}

// Taken by value: getTagName is not const, it looks the name up lazily.
QString tagName(DcmTag tag)
{
    return QString::fromLatin1(tag.getTagName());
}
