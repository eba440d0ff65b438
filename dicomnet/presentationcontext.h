#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>

#include <string>

// The one lookup of an accepted presentation context, for every client and handler: the identifier of the first
// context the peer accepted on the association for the abstract syntax (with a transfer syntax, only one
// accepted with it); 0 when there is none or no association.
T_ASC_PresentationContextID acceptedPresentationContext(T_ASC_Association* association,
                                                        const std::string& abstractSyntax,
                                                        const char* transferSyntax = nullptr);

// The transfer syntax the peer accepted for the presentation context on the association (one that is held);
// unknown when it did not accept that context.
E_TransferSyntax acceptedTransferSyntax(T_ASC_Association* association, T_ASC_PresentationContextID context);
