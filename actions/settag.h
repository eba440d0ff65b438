#pragma once

#include "workflow/action.h"

#include <QString>

#include <dcmtk/dcmdata/dctag.h>

class DcmItem;

// Gives one attribute of the job's dataset a fixed value. A private tag (odd group) gets its data dictionary
// entry under PRIVATE_CREATOR while the configuration is read, and its private creator element is written
// into the dataset ahead of the value.
class SetTag : public Action {
public:
    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    // Adds the dictionary entry of the private tag (group, element) unless the dictionary has one already.
    void registerPrivateTag(quint16 group, quint16 element);
    // Writes the private creator element (odd groups, when absent) and the value into the item.
    OFCondition insertInto(DcmItem& item);

private:
    DcmTag tag_;
    QString tagName_;
    QString value_;
    QString vr_;
};
