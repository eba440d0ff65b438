/*
 * Notes which attributes of configuration elements are read, so that the unread ones can be warned
 * about. Each ReadingElement pushes itself onto a chain of readings, kept through a file-scope
 * pointer, and pops itself when destroyed. readAttribute records the name in the outermost reading
 * of the same element, and warnUnreadAttributes reports only from that reading. Nested readings of
 * one element therefore share a single record.
 */
#include "core/configfilereader.h"

#include <QDomNamedNodeMap>
#include <QStringList>

namespace {

// The innermost reading under way; the configuration is read on one thread.
ReadingElement* innermostReading = nullptr;

} // namespace

QString elementPosition(const QDomNode& node)
{
    return QStringLiteral("Line: %1, column: %2").arg(node.lineNumber()).arg(node.columnNumber());
}

QString readAttribute(const QDomElement& element, const QString& name, const QString& absent)
{
    // With no reading of the element under way, nothing is recorded and the value is still
    // returned.
    if (ReadingElement* reading = ReadingElement::outermostOf(element))
        reading->read_.insert(name);
    return element.attribute(name, absent);
}

ReadingElement::ReadingElement(const QDomElement& element)
    : element_(element)
    , place_(elementPosition(element))
    , enclosing_(innermostReading)
{
    innermostReading = this;
}

ReadingElement::~ReadingElement()
{
    // Restores the enclosing reading; this is correct only when readings end in the reverse order
    // of their start, as scoped objects do.
    innermostReading = enclosing_;
}

ReadingElement* ReadingElement::outermostOf(const QDomElement& element)
{
    ReadingElement* found = nullptr;
    // Walks from the innermost reading outward and overwrites found at each match, so the last
    // match, the outermost, is returned.
    for (ReadingElement* reading = innermostReading; reading != nullptr; reading = reading->enclosing_) {
        if (reading->element_ == element)
            found = reading;
    }
    return found;
}

void ReadingElement::warnUnreadAttributes() const
{
    // A nested reading of the same element stays silent, so each unread attribute is told once.
    if (outermostOf(element_) != this)
        return;
    const QDomNamedNodeMap attributes = element_.attributes();
    QStringList unread;
    for (int i = 0; i < attributes.length(); ++i) {
        const QString name = attributes.item(i).nodeName();
        if (!read_.contains(name))
            unread.append(name);
    }
    // In the order of their names: the map keeps no order of the file.
    unread.sort();
    for (const QString& name : unread) {
        logWarning(QStringLiteral("Unknown attribute: `%1' in `%2' element. Ignoring.").arg(name, element_.tagName()),
                   elementPosition(element_));
    }
}
