#include "dicomnet/dimsehandler.h"

#include <dcmtk/dcmdata/dcdatset.h>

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

bool DimseHandler::prepareRequest(T_DIMSE_Message& request, const DcmDataset* dataset, DIC_US& messageId,
                                  T_DIMSE_Command& expected)
{
    const T_DIMSE_DataSetType dataSetType =
        dataset != nullptr && dataset->card() > 0 ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    auto prepare = [&](auto& fields, T_DIMSE_Command answer) {
        fields.DataSetType = dataSetType;
        messageId = fields.MessageID;
        expected = answer;
        return true;
    };
    switch (request.CommandField) {
    case DIMSE_C_STORE_RQ: return prepare(request.msg.CStoreRQ, DIMSE_C_STORE_RSP);
    case DIMSE_C_FIND_RQ: return prepare(request.msg.CFindRQ, DIMSE_C_FIND_RSP);
    case DIMSE_N_GET_RQ: return prepare(request.msg.NGetRQ, DIMSE_N_GET_RSP);
    case DIMSE_N_SET_RQ: return prepare(request.msg.NSetRQ, DIMSE_N_SET_RSP);
    case DIMSE_N_ACTION_RQ: return prepare(request.msg.NActionRQ, DIMSE_N_ACTION_RSP);
    case DIMSE_N_CREATE_RQ: return prepare(request.msg.NCreateRQ, DIMSE_N_CREATE_RSP);
    default: return false;
    }
}
