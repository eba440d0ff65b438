#pragma once

#include "core/log.h"

#include <QDomElement>
#include <QSet>

// Every object configured from an element of the configuration file: `parse` reads the element and,
// as a rule, ends by calling `validate`, which checks that the mandatory settings were given.
// Owners hold such objects through their interfaces and destroy them through the virtual destructor.
class ConfigFileReader {
public:
    ConfigFileReader() = default;
    ConfigFileReader(const ConfigFileReader&) = default;
    ConfigFileReader& operator=(const ConfigFileReader&) = default;
    virtual ~ConfigFileReader() = default;

    virtual bool parse(const QDomElement& element) = 0;
    virtual bool validate() = 0;
};

// Where a node stands in the configuration file, for the line that names it: "Line: %1, column: %2", the line
// and column at which its start tag (or its text) ends.
QString elementPosition(const QDomNode& node);

// The value of an element's attribute, `absent` when the element has none. The reading of the element that is
// under way notes the attribute as read, so that it is not told as one that nothing reads.
QString readAttribute(const QDomElement& element, const QString& name, const QString& absent = QString());

// An element of the configuration being read, while it lives: an ERROR line without a detail of its own says
// where the element stands, and the attributes taken from it through readAttribute are noted. Readings nest.
class ReadingElement {
public:
    explicit ReadingElement(const QDomElement& element);
    ~ReadingElement();
    ReadingElement(const ReadingElement&) = delete;
    ReadingElement& operator=(const ReadingElement&) = delete;

    // Once the element is read: one WARNING for each of its attributes that nothing read (a misspelt optional
    // attribute would otherwise leave its default in force unseen), naming it, the element and where it stands.
    // Only the outermost reading of an element tells, once its readers are all done.
    void warnUnreadAttributes() const;

private:
    // The outermost reading of the element under way, or null.
    static ReadingElement* outermostOf(const QDomElement& element);

    QDomElement element_;
    LogErrorPlace place_;
    ReadingElement* enclosing_;
    QSet<QString> read_;

    friend QString readAttribute(const QDomElement& element, const QString& name, const QString& absent);
};
