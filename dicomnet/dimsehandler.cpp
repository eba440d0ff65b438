#include "dicomnet/dimsehandler.h"


DimseHandler::DimseHandler() = default;

DimseHandler::~DimseHandler() = default;

void DimseHandler::setAssociation(T_ASC_Association* association)
{
    association_ = association;
}

void DimseHandler::setBlockingMode(int blockingMode, int timeout)
{
    blockingMode_ = blockingMode;
    timeout_ = timeout;
}

T_ASC_PresentationContextID DimseHandler::findPresentationContext(const std::string& sopClassUid,
                                                                  const std::string& metaSopClassUid) const
{
    if (association_ == nullptr)
        return 0;
    const std::string& uid = metaSopClassUid.empty() ? sopClassUid : metaSopClassUid;
    return ASC_findAcceptedPresentationContextID(association_, uid.c_str());
}

DIC_US DimseHandler::nextMessageId()
{
    return association_->nextMsgID++;
}

T_DIMSE_BlockingMode DimseHandler::dimseBlockingMode() const
{
    return blockingMode_ == 0 ? DIMSE_BLOCKING : DIMSE_NONBLOCKING;
}

bool DimseHandler::copyUid(DIC_UI& target, const std::string& uid)
{
    if (uid.size() >= sizeof(DIC_UI))
        return false;
    OFStandard::strlcpy(target, uid.c_str(), sizeof(DIC_UI));
    return true;
}
