#include "dicomnet/scu.h"

#include "core/dicomtags.h"
#include "core/dumpfile.h"
#include "core/log.h"
#include "core/platform.h"
#include "dicomnet/connectionparameters.h"
#include "dicomnet/presentationcontext.h"
#include "dicomnet/responsewait.h"
#include "dicomnet/toolkitlog.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dul.h>

#include <dcmtk/ofstd/ofstd.h>

#include <csignal>

#include <unistd.h>

namespace {

// Longest AE title and presentation address the toolkit keeps; longer ones it would cut silently.
constexpr std::size_t maxAeTitleLength = 16;
constexpr std::size_t maxPresentationAddressLength = sizeof(DUL_ASSOCIATESERVICEPARAMETERS::calledPresentationAddress) - 1;

// The local host name, the calling presentation address.
std::string localHostName()
{
    char buffer[128] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0)
        return "localhost";
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

// Every request waits for its answer, so with Nagle's algorithm the last segment of each message waits for
// the peer's delayed acknowledgement, about 40 ms per message. The toolkit turns the algorithm off on the
// association's socket when the environment sets TCP_NODELAY; an operator's own setting is kept.
void disableNagleAlgorithm()
{
    if (!qEnvironmentVariableIsSet("TCP_NODELAY"))
        qputenv("TCP_NODELAY", "1");
}

// Starts the network stack for one association attempt; stopNetworkStack() ends what it started. Each start
// is balanced by exactly one stop.
void startNetworkStack()
{
    OFStandard::initializeNetwork();
}

void stopNetworkStack()
{
    OFStandard::shutdownNetwork();
}

} // namespace

void prepareProcessForAssociations()
{
    // Writing to a socket the peer has closed must fail with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    disableNagleAlgorithm();
}

Scu::Scu() = default;

Scu::~Scu()
{
    if (associationHandle_ != nullptr || parametersHandle_ != nullptr || networkHandle_ != nullptr)
        abort();
}

bool Scu::connect(const std::string& callingAeTitle, const std::string& calledAeTitle, const std::string& host,
                  int port, const std::vector<std::string>& abstractSyntaxes,
                  const std::vector<std::string>& preferredTransferSyntaxes, quint32 maxPdu, int timeout)
{
    // Each step below writes its lines, an ERROR line too when it fails; the block then ends here.
    LogStep step(QStringLiteral("Establishing association."), QStringLiteral("Unable to establish association."));
    routeToolkitLog();
    startNetworkStack();

    if (!initializeNetwork(timeout) || !createAssociationParameters(maxPdu)
        || !setAeTitles(callingAeTitle, calledAeTitle) || !setPresentationAddresses(host, port)
        || !setTransportLayerType()) {
        step.fail();
        return false;
    }
    if (!addPresentationContexts(abstractSyntaxes, preferredTransferSyntaxes)) {
        step.fail(QStringLiteral("Unable to request association."), LogLevel::Error);
        return false;
    }
    if (!requestAssociation(timeout)) {
        step.fail();
        return false;
    }
    if (ASC_countAcceptedPresentationContexts(associationHandle_->params) == 0)
        return step.failWith(QStringLiteral("None of proposed presentation context is supported."));

    step.end(QStringLiteral("Association established properly."));
    return true;
}

bool Scu::initializeNetwork(int timeout)
{
    logInfo(QStringLiteral("Initializing network with timeout set to: `%1'.").arg(timeout));
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, timeout, &networkHandle_).bad()) {
        networkHandle_ = nullptr;
        logError(QStringLiteral("Unable to initialise network."));
        return false;
    }
    // The association's connection bounds the whole wait for each response (dicomnet/responsewait.h).
    if (ASC_setTransportLayer(networkHandle_, new ResponseWaitLayer, 1).bad()) {
        logError(QStringLiteral("Unable to initialise network."));
        return false;
    }
    return true;
}

bool Scu::createAssociationParameters(quint32 maxPdu)
{
    logInfo(QStringLiteral("Creating association parameters with max PDU: `%1'.").arg(maxPdu));
    if (ASC_createAssociationParameters(&parametersHandle_, long(maxPdu)).bad()) {
        parametersHandle_ = nullptr;
        logError(QStringLiteral("Creating association parameters failed."));
        return false;
    }
    // The toolkit corrects a length it does not take (an odd one) with a warning of its own; the log says what
    // the peer is told.
    if (parametersHandle_->ourMaxPDUReceiveSize != long(maxPdu))
        logInfo(QStringLiteral("Max PDU in use: `%1'.").arg(parametersHandle_->ourMaxPDUReceiveSize));
    return true;
}

bool Scu::setAeTitles(const std::string& callingAeTitle, const std::string& calledAeTitle)
{
    logInfo(QStringLiteral("Setting AE titles; calling AE: `%1', called AE: `%2'.")
                .arg(fromDicomText(callingAeTitle), fromDicomText(calledAeTitle)));
    if (callingAeTitle.size() > maxAeTitleLength || calledAeTitle.size() > maxAeTitleLength
        || ASC_setAPTitles(parametersHandle_, callingAeTitle.c_str(), calledAeTitle.c_str(), nullptr).bad()) {
        logError(QStringLiteral("Setting AE titles failed."));
        return false;
    }
    return true;
}

bool Scu::setPresentationAddresses(const std::string& host, int port)
{
    const std::string callingAddress = localHostName();
    const std::string calledAddress = host + ":" + std::to_string(port);
    logInfo(QStringLiteral("Setting addresses titles; calling: `%1', called: `%2'.")
                .arg(fromDicomText(callingAddress), fromDicomText(calledAddress)));
    // A called address that does not fit would be cut and the association would go to another host.
    if (calledAddress.size() > maxPresentationAddressLength
        || ASC_setPresentationAddresses(parametersHandle_, callingAddress.c_str(), calledAddress.c_str()).bad()) {
        logError(QStringLiteral("Setting association parameters failed."));
        return false;
    }
    return true;
}

bool Scu::setTransportLayerType()
{
    logInfo(QStringLiteral("Setting transport layer type."));
    if (ASC_setTransportLayerType(parametersHandle_, OFFalse).bad()) {
        logError(QStringLiteral("Setting transport layer failed."));
        return false;
    }
    return true;
}

bool Scu::addPresentationContexts(const std::vector<std::string>& abstractSyntaxes,
                                  const std::vector<std::string>& preferredTransferSyntaxes)
{
    // Every context proposes the preferred syntaxes, then the explicit syntaxes in the host's byte order
    // first, then Implicit VR Little Endian.
    const char* standardSyntaxes[3] = {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
                                       UID_LittleEndianImplicitTransferSyntax};
    if (gLocalByteOrder != EBO_LittleEndian)
        std::swap(standardSyntaxes[0], standardSyntaxes[1]);
    std::vector<const char*> transferSyntaxes;
    for (const std::string& syntax : preferredTransferSyntaxes)
        transferSyntaxes.push_back(syntax.c_str());
    for (const char* syntax : standardSyntaxes) {
        transferSyntaxes.push_back(syntax);
        logInfo(QStringLiteral("Adding transfer syntax: `%1'.").arg(QLatin1String(syntax)));
    }
    for (const std::string& syntax : preferredTransferSyntaxes)
        logInfo(QStringLiteral("Adding transfer syntax: `%1'.").arg(fromDicomText(syntax)));

    int contextId = 1;
    for (const std::string& abstractSyntax : abstractSyntaxes) {
        logInfo(QStringLiteral("Adding abstract syntax: `%1'.").arg(fromDicomText(abstractSyntax)));
        // Identifiers are odd numbers of one byte: 1, 3, ... 255.
        if (contextId > 255
            || ASC_addPresentationContext(parametersHandle_, T_ASC_PresentationContextID(contextId),
                                          abstractSyntax.c_str(), transferSyntaxes.data(),
                                          int(transferSyntaxes.size()), ASC_SC_ROLE_DEFAULT).bad()) {
            logError(QStringLiteral("Adding presentation context failed."));
            return false;
        }
        contextId += 2;
    }
    return true;
}

bool Scu::requestAssociation(int timeout)
{
    logInfo(QStringLiteral("Requesting association."));
    // The toolkit's TCP connect is otherwise unbounded (minutes on an unreachable host).
    dcmConnectionTimeout.set(Sint32(timeout));
    T_ASC_Parameters* const parameters = parametersHandle_;
    const OFCondition condition = ASC_requestAssociation(networkHandle_, parameters, &associationHandle_);
    // An association the toolkit created holds the parameters and frees them with itself.
    if (associationHandle_ != nullptr)
        parametersHandle_ = nullptr;

    if (condition == DUL_ASSOCIATIONREJECTED) {
        T_ASC_RejectParameters rejection;
        ASC_getRejectParameters(parameters, &rejection);
        const QString path = makeDumpFileName(QStringLiteral("reject_paramteres"));
        logError(QStringLiteral("Association rejected."),
                 QStringLiteral("Dumping rejection parameters to temporary file: `%1'.").arg(path));
        OFString dump;
        ASC_printRejectParameters(dump, &rejection);
        openDumpFile(path) << dump.c_str() << std::endl;
        return false;
    }

    if (condition.bad()) {
        // No association stands to be aborted.
        freeHandles(false);

        const QString path = makeDumpFileName(QStringLiteral("dimse_status"));
        logError(QStringLiteral("Association requesting failed."),
                 QStringLiteral("Dumping DIMSE status to file: `%1'.").arg(path));
        OFString dump;
        DimseCondition::dump(dump, condition);
        openDumpFile(path) << dump.c_str() << std::endl;
        return false;
    }
    return true;
}

bool Scu::connect(const ConnectionParameters& peer, const std::vector<std::string>& abstractSyntaxes,
                  const std::vector<std::string>& preferredTransferSyntaxes)
{
    return connect(peer.callingAeTitleText(), peer.calledAeTitleText(), peer.hostText(), peer.port,
                   abstractSyntaxes, preferredTransferSyntaxes, quint32(peer.maxPdu), peer.associationTimeout);
}

bool Scu::isAccepted(const std::string& abstractSyntax) const
{
    return acceptedPresentationContext(associationHandle_, abstractSyntax) != 0;
}

bool Scu::release()
{
    logBegin(QStringLiteral("Releasing association."));
    if (associationHandle_ != nullptr) {
        if (ASC_releaseAssociation(associationHandle_).bad())
            logWarning(QStringLiteral("Encounted errors while releasing association."));
        if (ASC_destroyAssociation(&associationHandle_).bad())
            logWarning(QStringLiteral("Encounted errors while destroying association."));
    }
    if (networkHandle_ != nullptr && ASC_dropNetwork(&networkHandle_).bad())
        logWarning(QStringLiteral("Encounted errors while droping network."));
    associationHandle_ = nullptr;
    networkHandle_ = nullptr;
    stopNetworkStack();
    logEnd(QStringLiteral("Association released."));
    return true;
}

void Scu::abort()
{
    freeHandles(true);
    stopNetworkStack();
}

void Scu::freeHandles(bool sendAbort)
{
    if (associationHandle_ != nullptr) {
        if (sendAbort)
            ASC_abortAssociation(associationHandle_);
        ASC_destroyAssociation(&associationHandle_);
    }
    if (parametersHandle_ != nullptr)
        ASC_destroyAssociationParameters(&parametersHandle_);
    if (networkHandle_ != nullptr)
        ASC_dropNetwork(&networkHandle_);
    associationHandle_ = nullptr;
    parametersHandle_ = nullptr;
    networkHandle_ = nullptr;
}
