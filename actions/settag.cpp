#include "actions/settag.h"

#include "core/dicomtags.h"
#include "spool/job.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcvr.h>

namespace {

const char* const defaultPrivateVr = "LO";

// Number of the next generated name of a private dictionary entry; lasts as long as the process.
quint32 privateTagCounter = 1;

QString hex4(quint16 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// Holds the data dictionary's write lock for one scope. While it is held, only findEntry and addEntry of the
// dictionary may be used: a DcmTag lookup or a tag name takes the read lock and would never return.
class DictionaryWriteLock {
public:
    DictionaryWriteLock() : dictionary_(dcmDataDict.wrlock()) {}
    ~DictionaryWriteLock() { dcmDataDict.wrunlock(); }
    DictionaryWriteLock(const DictionaryWriteLock&) = delete;
    DictionaryWriteLock& operator=(const DictionaryWriteLock&) = delete;
    DcmDataDictionary& dictionary() { return dictionary_; }

private:
    DcmDataDictionary& dictionary_;
};

} // namespace

bool SetTag::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `SetTag' action."), QStringLiteral("Parsing `SetTag' action failed."));

    const QString tagText = readAttribute(element, QStringLiteral("tag"));
    if (tagText.isEmpty())
        return step.failWith(QStringLiteral("No `tag' attribute found in `SetTag' element."));
    vr_ = readAttribute(element, QStringLiteral("vr"));
    tagName_ = readAttribute(element, QStringLiteral("tagName"));

    const TagNotation notation = readTagNotation(tagText);
    if (notation.result != TagNotation::Ok)
        return step.failWith(tagNotationError(notation, tagText));

    if (notation.group & 1) {
        logInfo(QStringLiteral("Tag (%1, %2) is a private one.").arg(hex4(notation.group), hex4(notation.element)));
        registerPrivateTag(notation.group, notation.element);
    }
    // Carries PRIVATE_CREATOR for an odd group; its status tells whether the dictionary knows the tag.
    tag_ = makeTag(notation.group, notation.element);

    value_ = element.text();
    logInfo(QStringLiteral("Tag: `%1'; value: `%2'.").arg(tagName(tag_), value_));

    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `SetTag' action finished."));
    return true;
}

bool SetTag::validate()
{
    if (tag_.error().good())
        return true;
    logInfo(QStringLiteral(
        "Tag is invalid. Either it isn't an element of DICOM standard ones or cannot be used as a private one."));
    return false;
}

bool SetTag::perform(Job& job)
{
    const QString name = tagName(tag_);
    LogStep step(QStringLiteral("Performing `SetTag' action."),
                 QStringLiteral("Unable to set global tag: `%1' value.").arg(name));
    logInfo(QStringLiteral("Setting global tag: `%1'. Value: `%2'.").arg(name, value_));
    if (insertInto(*job.dataset()).bad())
        return false;
    step.end(QStringLiteral("Performing `SetTag' action finished."), LogLevel::Info);
    return true;
}

void SetTag::registerPrivateTag(quint16 group, quint16 element)
{
    DictionaryWriteLock lock;
    if (lock.dictionary().findEntry(DcmTagKey(group, element), PRIVATE_CREATOR) != nullptr)
        return;

    logBegin(QStringLiteral("Adding tag (%1, %2) to the dictionary.").arg(hex4(group), hex4(element)), LogLevel::Info);

    if (tagName_.isEmpty()) {
        tagName_ = QStringLiteral("OV2_PRIVATE_TAG_%1").arg(privateTagCounter);
        ++privateTagCounter;
        logWarning(QStringLiteral("Unspecified private tag name. Setting: `%1'.").arg(tagName_));
    } else {
        logInfo(QStringLiteral("Setting tag name to: `%1'.").arg(tagName_));
    }

    DcmVR vr(defaultPrivateVr);
    if (vr_.isEmpty()) {
        logWarning(QStringLiteral("Unspecified private tag VR. Setting: `%1'.").arg(QLatin1String(defaultPrivateVr)));
    } else {
        DcmVR configured(vr_.toLatin1().constData());
        if (configured.isStandard()) {
            logInfo(QStringLiteral("Setting private tag VR: `%1'.").arg(vr_));
            vr = configured;
        } else {
            logWarning(QStringLiteral("Failed to set private tag VR to: `%1'. Using default: `%2'.")
                           .arg(vr_, QLatin1String(defaultPrivateVr)));
        }
    }

    // The entry copies name and private creator; the dictionary owns it until the process ends.
    lock.dictionary().addEntry(new DcmDictEntry(group, element, vr, tagName_.toLatin1().constData(), 1, 1, nullptr,
                                                OFTrue, PRIVATE_CREATOR));
    logEnd(QStringLiteral("Added."), LogLevel::Success);
}

OFCondition SetTag::insertInto(DcmItem& item)
{
    if (tag_.getGroup() & 1) {
        logInfo(QStringLiteral("Inserting Private Creator if needed."));
        // The creator of (gggg,xxyy) is (gggg,00xx); its VR comes from the dictionary without a private creator.
        const DcmTag creator(tag_.getGroup(), Uint16(tag_.getElement() >> 8));
        if (!item.tagExists(creator, OFFalse)) {
            const OFCondition status = item.putAndInsertString(creator, PRIVATE_CREATOR);
            if (status.bad()) {
                logError(QStringLiteral("Failed to insert Private Creator (%1, %2) into the dataset.")
                             .arg(hex4(creator.getGroup()), hex4(creator.getElement())));
                return status;
            }
        }
    }
    return writeTagText(item, tag_, value_);
}
