/*
 * Wraps the toolkit's lookups of accepted presentation contexts, so callers get 0 or EXS_Unknown
 * rather than a condition to test.
 */
#include "dicomnet/presentationcontext.h"

T_ASC_PresentationContextID acceptedPresentationContext(T_ASC_Association* association,
                                                        const std::string& abstractSyntax, const char* transferSyntax)
{
    // Checked before the toolkit is called, so a client without an association gets 0.
    if (association == nullptr)
        return 0;
    // A null transfer syntax selects the overload that matches on the abstract syntax alone.
    return transferSyntax != nullptr
               ? ASC_findAcceptedPresentationContextID(association, abstractSyntax.c_str(), transferSyntax)
               : ASC_findAcceptedPresentationContextID(association, abstractSyntax.c_str());
}

E_TransferSyntax acceptedTransferSyntax(T_ASC_Association* association, T_ASC_PresentationContextID context)
{
    T_ASC_PresentationContext accepted;
    // A context the peer did not accept yields EXS_Unknown.
    if (ASC_findAcceptedPresentationContext(association->params, context, &accepted).bad())
        return EXS_Unknown;
    return DcmXfer(accepted.acceptedTransferSyntax).getXfer();
}
