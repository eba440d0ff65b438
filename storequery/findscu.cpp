#include "storequery/findscu.h"

#include "core/log.h"

#include <dcmtk/dcmdata/dcdatset.h>

FindScu::FindScu() = default;

FindScu::~FindScu()
{
    qDeleteAll(results_);
}

bool FindScu::connect(const std::string& callingAeTitle, const std::string& calledAeTitle, const std::string& host,
                      int port, const std::string& sopClassUid, int maxPdu, int networkTimeout, int blockingMode,
                      int dimseTimeout)
{
    logBegin(QStringLiteral("Connecting to Find SCP: `%1'.").arg(QString::fromLatin1(calledAeTitle.c_str())),
             LogLevel::Info);
    // The SOP class is the only abstract syntax proposed, so an association that stands has it accepted.
    if (!scu_.connect(callingAeTitle, calledAeTitle, host, port, {sopClassUid}, {}, quint32(maxPdu),
                      networkTimeout)) {
        logEndFailure(QStringLiteral("Unable to establish connection."), LogLevel::Error);
        return false;
    }
    handler_.setAssociation(scu_.association());
    handler_.setBlockingMode(blockingMode, dimseTimeout);
    sopClassUid_ = sopClassUid;
    logEnd(QStringLiteral("Find SCP succesfully connected."), LogLevel::Success);
    return true;
}

bool FindScu::find(DcmDataset* identifier)
{
    logBegin(QStringLiteral("Querying."), LogLevel::Info);
    if (!handler_.find(sopClassUid_, identifier, results_)) {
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
