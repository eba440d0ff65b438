#include "app/actionslist.h"

#include "core/log.h"
#include "workflow/action.h"

#include <QHash>

#include <memory>
#include <new>

namespace {

const ActionTableEntry* findEntry(const QList<ActionTableEntry>& table, const QString& tag)
{
    for (const ActionTableEntry& entry : table) {
        if (entry.create != nullptr && tag == QLatin1String(entry.tag))
            return &entry;
    }
    return nullptr;
}

} // namespace

bool readActionsList(const QDomElement& section, ActionMap& actions, const QList<ActionTableEntry>& table)
{
    const QString failed = QStringLiteral("Parsing configuration file failed.");
    logBegin(QStringLiteral("Parsing `ActionsList' section."), LogLevel::Info);

    // Where each action name was given last, for the WARNING when it is given again.
    QHash<QString, QDomElement> named;
    for (QDomElement element = section.firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        const ReadingElement reading(element);
        const QString tag = element.tagName();
        const ActionTableEntry* entry = findEntry(table, tag);
        if (entry == nullptr) {
            logError(QStringLiteral("Unkown action: `%1'.").arg(tag));
            logEndFailure(failed, LogLevel::FatalError);
            return false;
        }

        const QString name = readAttribute(element, QStringLiteral("name"));
        if (name.isEmpty()) {
            logError(QStringLiteral("No `name' attribute found."));
            logEndFailure(failed, LogLevel::FatalError);
            return false;
        }

        QString type;
        if (entry->needsType) {
            type = readAttribute(element, QStringLiteral("type"));
            if (type.isEmpty()) {
                logError(QStringLiteral("No `type' attribute found."));
                logEndFailure(failed, LogLevel::FatalError);
                return false;
            }
            logInfo(QStringLiteral("Parsing `%1' element with name: `%2' and type: `%3'.").arg(tag, name, type));
        } else {
            logInfo(QStringLiteral("Parsing `%1' element with name: `%2'.").arg(tag, name));
        }

        std::unique_ptr<Action> action;
        try {
            action = entry->create(type);
        } catch (const std::bad_alloc&) {
            logEndFailure(QStringLiteral("Memory allocation failed."), LogLevel::FatalError);
            return false;
        }
        if (!action) {
            // Only a typed element (`Query`) has no action for some values of its type.
            logError(QStringLiteral("Unkown query type: `%1'.").arg(type));
            return false;
        }

        if (!action->parse(element)) {
            logEndFailure(failed, LogLevel::FatalError);
            return false;
        }
        reading.warnUnreadAttributes();
        // A later element of the same name replaces the earlier one, which the map then frees. Told: a pasted
        // element left with the name of the one it follows would otherwise take that one's place unseen.
        const auto earlier = named.constFind(name);
        if (earlier != named.cend()) {
            logWarning(QStringLiteral("Action name: `%1' is given twice: to `%2' element (%3) and to `%4' element (%5). "
                                      "The later action replaces the earlier one.")
                           .arg(name, earlier->tagName(), elementPosition(*earlier), tag, elementPosition(element)));
        }
        named.insert(name, element);
        actions[name] = std::move(action);
    }

    logEnd(QStringLiteral("Parsing `ActionsList' section finished."), LogLevel::Success);
    return true;
}
