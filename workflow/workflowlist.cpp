/*
 * Builds and runs the ordered node lists of the workflow. parse looks up each child element's tag
 * in a fixed table, creates the node through that entry's creator, lets the node read its element
 * through its ConfigFileReader side, and then keeps it. parseNestedList wraps this for the lists
 * inside the branching nodes. execute runs the nodes in order and returns early on a stop request
 * or a job flag, while namesOnlyActionsIn asks every node in turn.
 */
#include "workflow/workflowlist.h"

#include "spool/job.h"
#include "core/log.h"
#include "core/stopsignal.h"
#include "workflow/ifnode.h"
#include "workflow/performnode.h"
#include "workflow/suspendnode.h"
#include "workflow/switchnode.h"

#include <memory>
#include <new>
#include <utility>

namespace {

// Creates a node of one class; `reader` receives its configuration interface.
using NodeCreator = std::unique_ptr<WorkflowNode> (*)(ConfigFileReader*& reader);

template <class Node>
std::unique_ptr<WorkflowNode> createNode(ConfigFileReader*& reader)
{
    // The node is both a WorkflowNode and a ConfigFileReader. The creator hands out both pointers:
    // ownership goes with the returned pointer, and `reader` stays valid only while that node
    // lives.
    auto node = std::make_unique<Node>();
    reader = node.get();
    return node;
}

struct NodeKind {
    const char* tag;
    NodeCreator create;
};

// The node elements of a list, tested in this order.
const NodeKind nodeKinds[] = {
    {"Perform", createNode<PerformNode>},
    {"If", createNode<IfNode>},
    {"Switch", createNode<SwitchNode>},
    {"Suspend", createNode<SuspendNode>},
    {"Discard", createNode<DiscardNode>},
};

// Linear, case-sensitive search, so `perform` is not found. Returns nullptr for any tag not in the
// table.
const NodeKind* findNodeKind(const QString& tag)
{
    for (const NodeKind& kind : nodeKinds) {
        if (tag == QLatin1String(kind.tag))
            return &kind;
    }
    return nullptr;
}

// Text that stands among the nodes is no node, and nothing runs it: told, so that a node written as words
// (`Perform Archive please`) is not taken for one.
void warnOfText(const QDomElement& list)
{
    // Walks every child node, not only elements, since text and CDATA are not elements.
    // simplified() trims and collapses whitespace, so indentation between elements gives no
    // warning.
    for (QDomNode child = list.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (!child.isText() && !child.isCDATASection())
            continue;
        const QString text = child.nodeValue().simplified();
        if (!text.isEmpty()) {
            logWarning(QStringLiteral("Text: `%1' in `%2' element is no workflow node. Ignoring.")
                           .arg(outsideText(text), list.tagName()),
                       elementPosition(child));
        }
    }
}

} // namespace

void WorkflowList::append(std::unique_ptr<WorkflowNode> node)
{
    nodes_.push_back(std::move(node));
}

bool WorkflowList::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing workflow list."), QStringLiteral("Parsing workflow list failed."));
    // Made before the children are read, so unread attributes of the list element itself are
    // reported only after all nodes are done.
    const ReadingElement reading(element);
    warnOfText(element);

    QDomElement child = element.firstChildElement();
    if (child.isNull())
        return step.failWith(QStringLiteral("Empty element."));

    for (; !child.isNull(); child = child.nextSiblingElement()) {
        const ReadingElement nodeReading(child);
        const NodeKind* kind = findNodeKind(child.tagName());
        if (kind == nullptr) {
            return step.failWith(QStringLiteral("Unknown workflow node: `%1' in `%2' element.")
                                     .arg(child.tagName(), element.tagName()),
                                 elementPosition(child));
        }
        logInfo(QStringLiteral("`%1' element found.").arg(QLatin1String(kind->tag)));

        std::unique_ptr<WorkflowNode> node;
        ConfigFileReader* reader = nullptr;
        // Only the allocation is guarded. On bad_alloc the step ends at FATAL ERROR, and nodes
        // already kept stay in nodes_.
        try {
            node = kind->create(reader);
        } catch (const std::bad_alloc&) {
            step.fail(QStringLiteral("Memory allocation failed."), LogLevel::FatalError);
            return false;
        }
        // A node that fails to read ends the whole list's parse. The unfinished node is freed when
        // `node` goes out of scope.
        if (!reader->parse(child))
            return false;
        nodeReading.warnUnreadAttributes();
        // Kept only after a successful parse, so nodes_ holds parsed nodes only.
        nodes_.push_back(std::move(node));
    }

    reading.warnUnreadAttributes();
    step.end(QStringLiteral("Parsing workflow list finished."));
    return true;
}

void WorkflowList::execute(Job& job, const ActionMap& actions)
{
    logBegin(QStringLiteral("Executing workflow list."), LogLevel::Info);
    for (const std::unique_ptr<WorkflowNode>& node : nodes_) {
        // A stop asked for by a signal takes effect between two nodes: the job is left as it stands.
        if (StopSignal::requested()) {
            logEnd(QStringLiteral("Service is stopping. Terminating processing."), LogLevel::Info);
            return;
        }
        node->execute(job, actions);
        // The flags stay set on the job. When a nested list stops early, the enclosing list sees
        // the same flag right after the branching node and stops too.
        if (job.isDiscarded()) {
            logEnd(QStringLiteral("Job is discarded. Terminating processing."), LogLevel::Info);
            return;
        }
        if (job.isSuspended()) {
            logEnd(QStringLiteral("Job is suspended. Terminating processing."), LogLevel::Info);
            return;
        }
        if (job.isHeld()) {
            logEnd(QStringLiteral("Job is holded. Terminating processing."), LogLevel::Info);
            return;
        }
    }
    logEnd(QStringLiteral("Executing workflow list finished."), LogLevel::Info);
}

bool WorkflowList::namesOnlyActionsIn(const ActionMap& actions) const
{
    bool known = true;
    for (const std::unique_ptr<WorkflowNode>& node : nodes_)
        known = node->namesOnlyActionsIn(actions) && known;
    return known;
}

std::unique_ptr<WorkflowList> parseNestedList(const QDomElement& element, LogStep& nodeStep)
{
    std::unique_ptr<WorkflowList> list;
    try {
        // Allocation failure is caught here so that it is reported at FATAL ERROR through the
        // caller's step.
        list = std::make_unique<WorkflowList>();
    } catch (const std::bad_alloc&) {
        nodeStep.fail(QStringLiteral("Memory allocation failed."), LogLevel::FatalError);
        return nullptr;
    }
    // The list has already logged why it failed; fail() with no text closes the node's step with
    // its own failure line.
    if (!list->parse(element)) {
        nodeStep.fail();
        return nullptr;
    }
    return list;
}
