/*
 * Wraps one find association. connect opens it with one proposed SOP class and stores that class.
 * find then sends one C-FIND for that stored class through handler_, which collects the answers
 * into answers_, so find relies on a successful connect before it. Each step logs its start and
 * its end or failure through LogStep.
 */
#include "storequery/findscu.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>

FindScu::FindScu()
{
    // The handler is attached to this client's own association object once, before any connect or
    // find can use it.
    handler_.attach(&scu_);
}

FindScu::~FindScu() = default;

bool FindScu::connect(const ConnectionParameters& peer, const std::string& sopClassUid)
{
    LogStep step(QStringLiteral("Connecting to Find SCP: `%1'.").arg(fromDicomText(peer.calledAeTitleText())),
                 QStringLiteral("Unable to establish connection."));
    // The SOP class is the only abstract syntax proposed, so an association that stands has it accepted.
    if (!scu_.connect(peer, {sopClassUid}))
        return false;
    handler_.setBlockingMode(peer.blockingMode, peer.dimseTimeout);
    sopClassUid_ = sopClassUid;
    step.end(QStringLiteral("Find SCP succesfully connected."));
    return true;
}

bool FindScu::find(DcmDataset* identifier)
{
    LogStep step(QStringLiteral("Querying."), QStringLiteral("Query failed."));
    if (!handler_.find(sopClassUid_, identifier, answers_))
        return false;
    step.end(QStringLiteral("Query finished succesfully."));
    return true;
}
