#include "storequery/findscu.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>

FindScu::FindScu()
{
    handler_.attach(&scu_);
}

FindScu::~FindScu() = default;

bool FindScu::connect(const ConnectionParameters& peer, const std::string& sopClassUid)
{
    logBegin(QStringLiteral("Connecting to Find SCP: `%1'.").arg(fromDicomText(peer.calledAeTitleText())),
             LogLevel::Info);
    // The SOP class is the only abstract syntax proposed, so an association that stands has it accepted.
    if (!scu_.connect(peer, {sopClassUid})) {
        logEndFailure(QStringLiteral("Unable to establish connection."), LogLevel::Error);
        return false;
    }
    handler_.setBlockingMode(peer.blockingMode, peer.dimseTimeout);
    sopClassUid_ = sopClassUid;
    logEnd(QStringLiteral("Find SCP succesfully connected."), LogLevel::Success);
    return true;
}

bool FindScu::find(DcmDataset* identifier)
{
    logBegin(QStringLiteral("Querying."), LogLevel::Info);
    if (!handler_.find(sopClassUid_, identifier, answers_)) {
        logEndFailure(QStringLiteral("Query failed."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Query finished succesfully."), LogLevel::Success);
    return true;
}

bool FindScu::release()
{
    return scu_.release();
}

void FindScu::abort()
{
    scu_.abort();
}
