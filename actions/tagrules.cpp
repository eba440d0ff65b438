#include "actions/tagrules.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <QDomElement>

#include <dcmtk/dcmdata/dcdict.h>

namespace {

// Reads the rule of one `DcmTag' element; false after the ERROR line of the first fault.
bool readTagRule(const QDomElement& element, const TagRuleReading& reading, std::vector<TagRule>& rules)
{
    const QString tagText = element.attribute(QStringLiteral("tag"));
    if (tagText.isEmpty()) {
        logError(QStringLiteral("No `tag' attribute found in `DcmTag' element."));
        return false;
    }
    const QString pattern = element.text();
    if (pattern.isEmpty()) {
        logError(QStringLiteral("Empty `DcmTag' element found. You have to provide a regular expression for matching."));
        return false;
    }
    const QRegExp expression(pattern);
    if (!expression.isValid()) {
        logError(QStringLiteral("Invalid regular expression :`%1' provided.").arg(pattern));
        return false;
    }
    if (reading.requireDictionary && !dcmDataDict.isDictionaryLoaded())
        return false;

    const TagNotation notation = readTagNotation(tagText);
    if (notation.result != TagNotation::Ok) {
        logError(tagNotationError(notation, tagText));
        return false;
    }
    // The VR is looked up once, now: a tag that the dictionary does not know keeps an unknown VR, and every
    // value written for it is refused.
    DcmTag tag = makeTag(notation.group, notation.element);
    logInfo(QStringLiteral("Adding tag: `%1' with coresponding regexp: `%2'.")
                .arg(tagName(tag), pattern));
    if (reading.valueIsFirstGroup && expression.captureCount() == 0)
        logWarning(QStringLiteral("The expression: `%1' has no capture group: its tag is set to an empty value "
                                  "whenever it matches.")
                       .arg(pattern));
    rules.push_back(TagRule{tag, expression});
    return true;
}

} // namespace

bool readTagRules(const QDomElement& element, const TagRuleReading& reading, std::vector<TagRule>& rules)
{
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.tagName() != QLatin1String("DcmTag")) {
            logWarning(reading.unrecognizedChild.arg(child.tagName()));
            continue;
        }
        if (!readTagRule(child, reading, rules))
            return false;
    }
    return true;
}

bool haveTagRules(const std::vector<TagRule>& rules)
{
    if (!rules.empty())
        return true;
    logError(QStringLiteral("None valid `DcmTag' element found."));
    return false;
}

bool writeRuleValue(DcmItem& item, DcmTag& tag, const QString& text, const QString& failure)
{
    // The line shows what the dataset gets: a value ends at a NUL of the text.
    const QString value = storableText(text);
    logInfo(QStringLiteral("Setting tag's: `%1' value to: `%2'.")
                .arg(tagName(tag), outsideText(value)));
    if (writeTagText(item, tag, value).good())
        return true;
    logError(failure);
    return false;
}
