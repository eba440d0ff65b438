#pragma once

#include <QList>
#include <QString>

#include <memory>

class Action;

// The action elements of `ActionsList`: their tags, tested in this order, and how each creates its action.
struct ActionTableEntry {
    const char* tag;
    // The `Query` element picks its class by its `type` attribute, which it must have.
    bool needsType;
    // Creates the action for the element's `type` (ignored by all but `Query`); nullptr for an unknown type,
    // which only an entry that needs a type may return.
    // A null function means the action is not available, and the tag is refused like an unknown one.
    std::unique_ptr<Action> (*create)(const QString& type);
};

const QList<ActionTableEntry>& actionTable();
