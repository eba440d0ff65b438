/*
 * Reads the DICOM peer's connection settings from a `ConnectionParameters' configuration element
 * into the object's fields, then checks them together. parse walks the child elements in document
 * order, writes an INFO line for each setting and stores it, so a repeated element overwrites the
 * earlier one. A number that does not read falls back to its default with a WARNING, but a bad
 * port ends the step. validate runs only after the walk, so it judges the final values, and the
 * three text accessors hand the stored title and host texts to the toolkit through toDicomText.
 */
#include "dicomnet/connectionparameters.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

// The calling title the constructor starts with; it stays when no `MyAeTitle' element is given.
const QString defaultCallingAeTitle = QStringLiteral("ORVELLO");

namespace {

// The longest AE title DICOM allows; the toolkit would cut a longer one silently.
constexpr int maxAeTitleLength = 16;

// Reads a decimal number setting; a text that is not a number gives the WARNING and the default.
void readNumber(const QString& text, int& field, int defaultValue, const char* what)
{
    bool ok = false;
    // On failure toInt still writes 0 into the field, so the default must be set afterwards: "abc"
    // for MaxPdu leaves maxPdu at 16384.
    field = text.toInt(&ok, 10);
    if (!ok) {
        logWarning(QStringLiteral("`%1' isnt't a valid %2.").arg(text, QLatin1String(what)),
                   QStringLiteral("Setting to default value: `%1'.").arg(defaultValue));
        field = defaultValue;
    }
}

bool checkAeTitleLength(const QString& title, const char* which)
{
    // Counted in Latin-1 bytes, one per character (a character outside Latin-1 becomes `?'): a
    // 17-character title is refused, a 16-character one passes.
    if (title.toLatin1().size() <= maxAeTitleLength)
        return true;
    logError(QStringLiteral("%1: `%2' is longer than %3 characters.")
                 .arg(QLatin1String(which), title, QString::number(maxAeTitleLength)));
    return false;
}

} // namespace

ConnectionParameters::ConnectionParameters()
    : myAeTitle(defaultCallingAeTitle)
{
}

bool ConnectionParameters::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing connection parameters."), QStringLiteral("Parsing connection parameters failed."));

    // Any other element name ends the step with the ERROR line and the step's failure line, and
    // false.
    if (element.tagName() != QLatin1String("ConnectionParameters")) {
        return step.failWith(QStringLiteral("Expected `ConnectionParameters' element."));
    }
    // Only child elements count here: an element holding just text is refused as empty.
    if (element.firstChildElement().isNull()) {
        return step.failWith(QStringLiteral("Empty `ConnectionParameters' element."));
    }

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString name = child.tagName();
        const QString text = child.text();
        if (name == QLatin1String("PeerAeTitle")) {
            logInfo(QStringLiteral("Setting peer AE title to: `%1'.").arg(text));
            peerAeTitle = text;
        } else if (name == QLatin1String("MyAeTitle")) {
            logInfo(QStringLiteral("Setting my AE title to: `%1'.").arg(text));
            myAeTitle = text;
        } else if (name == QLatin1String("Host")) {
            logInfo(QStringLiteral("Setting host address to: `%1'.").arg(text));
            host = text;
        } else if (name == QLatin1String("Port")) {
            logInfo(QStringLiteral("Setting port number to: `%1'.").arg(text));
            // Unlike the other numbers, a Port that does not read ends the whole step; "0" reads
            // and is refused later by validate as not specified.
            bool ok = false;
            const int value = text.toInt(&ok, 10);
            if (!ok) {
                return step.failWith(QStringLiteral("`%1' isnt't a valid port number.").arg(text));
            }
            port = value;
        } else if (name == QLatin1String("MaxPdu")) {
            logInfo(QStringLiteral("Setting Max PDU to: `%1' kilobytes.").arg(text));
            readNumber(text, maxPdu, 16384, "Max PDU");
        } else if (name == QLatin1String("AssociationTimeout")) {
            logInfo(QStringLiteral("Setting association timeout to: `%1' seconds.").arg(text));
            readNumber(text, associationTimeout, 30, "association timeout");
        } else if (name == QLatin1String("DimseTimeout")) {
            logInfo(QStringLiteral("Setting DIMSE timeout to: `%1' seconds.").arg(text));
            // With no `DimseTimeout' element the field keeps whatever value it held before parse;
            // only a text that does not read falls back to -1.
            readNumber(text, dimseTimeout, -1, "DIMSE timeout");
        } else if (name == QLatin1String("BlockingMode")) {
            logInfo(QStringLiteral("Setting DIMSE blocking mode to: `%1'.").arg(text));
            if (text == QLatin1String("BLOCKING")) {
                blockingMode = Blocking;
            } else if (text == QLatin1String("NONBLOCKING")) {
                blockingMode = NonBlocking;
            } else {
                // Any other text, lower case included, falls back to `BLOCKING' with a WARNING.
                logWarning(QStringLiteral("`%1' isnt't a valid DIMSE blocking mode.").arg(text),
                           QStringLiteral("Valid values are only: `BLOCKING' and `NONBLOCKING'. "
                                          "Setting to default: `BLOCKING'."));
                blockingMode = Blocking;
            }
        } else {
            logWarning(QStringLiteral("Unsupported tag found: `%1'.").arg(name));
        }
    }

    // validate has written its own ERROR line; fail() then ends the block with the failure line
    // given at the start.
    if (!validate()) {
        step.fail();
        return false;
    }
    step.end(QStringLiteral("Parsing connection parameters finished."));
    return true;
}

bool ConnectionParameters::validate()
{
    if (peerAeTitle.isEmpty()) {
        logError(QStringLiteral("No peer AE title specified."));
        return false;
    }
    if (host.isEmpty()) {
        logError(QStringLiteral("No host address specified."));
        return false;
    }
    // Checked before the range test, so a port of 0 gets this ERROR instead of the invalid-number
    // one.
    if (port == 0) {
        logError(QStringLiteral("No port number specified."));
        return false;
    }
    // The toolkit keeps only the low 16 bits of a port: 70000 would call port 4464.
    if (port < 1 || port > 65535) {
        logError(QStringLiteral("`%1' isnt't a valid port number.").arg(port));
        return false;
    }
    // The toolkit refuses to request an association with a PDU length outside its limits, so every job would
    // fail on it.
    if (maxPdu < ASC_MINIMUMPDUSIZE || maxPdu > ASC_MAXIMUMPDUSIZE) {
        logError(QStringLiteral("`%1' isnt't a valid Max PDU: it must lie between `%2' and `%3'.")
                     .arg(maxPdu)
                     .arg(ASC_MINIMUMPDUSIZE)
                     .arg(ASC_MAXIMUMPDUSIZE));
        return false;
    }
    // `&&' stops at the first title that is too long: with both too long, only the peer title gets
    // an ERROR line.
    return checkAeTitleLength(peerAeTitle, "Peer AE title") && checkAeTitleLength(myAeTitle, "My AE title");
}

// Each accessor returns a std::string built from the field's current value, for calls into the
// toolkit.
std::string ConnectionParameters::callingAeTitleText() const
{
    return toDicomText(myAeTitle).toStdString();
}

std::string ConnectionParameters::calledAeTitleText() const
{
    return toDicomText(peerAeTitle).toStdString();
}

std::string ConnectionParameters::hostText() const
{
    return toDicomText(host).toStdString();
}
