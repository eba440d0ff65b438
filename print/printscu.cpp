/*
 * Implements the Basic Print Management client and the helpers that build its request data sets. A
 * run goes through connect, which opens an association proposing only the mode's meta SOP class
 * and then asks for the printer's status with an N-GET, then createFilmSession, createFilmBox and
 * printFilmSession. Each request goes through handler_, and checkStatus judges the printer's
 * status. The film session UID the printer assigns is referenced by every film box request. Image
 * box UIDs from film box answers collect in imageBoxUids_, and across the session in
 * issuedImageBoxUids_. Elements are built by newElement, filled by putString and inserted through
 * insertOwned, which hands ownership to the container only when the insert succeeds.
 */
#include "print/printscu.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "print/printelements.h"

#include <QStringList>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvris.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrsh.h>
#include <dcmtk/dcmdata/dcvrst.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>

const char* const basicFilmSessionSopClassUid = "1.2.840.10008.5.1.1.1";
const char* const basicFilmBoxSopClassUid = "1.2.840.10008.5.1.1.2";
const char* const basicGrayscaleImageBoxSopClassUid = "1.2.840.10008.5.1.1.4";
const char* const basicColorImageBoxSopClassUid = "1.2.840.10008.5.1.1.4.1";

namespace {

// These UIDs are used only in this file: the two meta classes are proposed on the association, and
// the printer's class and instance are the target of the status request and the filter for event
// reports.
const char* const grayscaleMetaSopClassUid = "1.2.840.10008.5.1.1.9";
const char* const colorMetaSopClassUid = "1.2.840.10008.5.1.1.18";
const char* const printerSopClassUid = "1.2.840.10008.5.1.1.16";
const char* const printerSopInstanceUid = "1.2.840.10008.5.1.1.17";

// Allocates without throwing, so a null result means memory ran out; callers report that through
// failOutOfMemory. The tag carries the VR, and any VR other than the seven listed gets an unsigned
// short element.
DcmElement* newElement(const DcmTagKey& key, DcmEVR vr)
{
    const DcmTag tag(key, vr);
    switch (vr) {
    case EVR_IS: return new (std::nothrow) DcmIntegerString(tag);
    case EVR_CS: return new (std::nothrow) DcmCodeString(tag);
    case EVR_LO: return new (std::nothrow) DcmLongString(tag);
    case EVR_SH: return new (std::nothrow) DcmShortString(tag);
    case EVR_ST: return new (std::nothrow) DcmShortText(tag);
    case EVR_DS: return new (std::nothrow) DcmDecimalString(tag);
    case EVR_UI: return new (std::nothrow) DcmUniqueIdentifier(tag);
    default: return new (std::nothrow) DcmUnsignedShort(tag);
    }
}

// A text of the printer's answer as it goes into the log: capped like all outside text.
QString peerText(const OFString& value)
{
    return outsideText(fromDicomText(value.c_str()));
}

// Null until a test calls setPrintInsertCheck. insertOwned reads it before every insert, and since
// it is file-wide, a check left set affects every later request.
PrintInsertCheck insertCheck = nullptr;

// The events of the Printer SOP Class that tell of trouble (DICOM PS3.4 H.4.9.1.2) get a WARNING with the
// printer's own words; the printer decides whether the print goes on, and the answer to its report is success.
void logPrinterEvent(const T_DIMSE_N_EventReportRQ& report, DcmDataset* information)
{
    // Event reports from any other SOP class return without writing a line.
    if (std::strcmp(report.AffectedSOPClassUID, printerSopClassUid) != 0)
        return;
    const char* type = nullptr;
    // Event type 2 is logged as WARNING and 3 as FAILURE; any other type, such as 1, writes
    // nothing.
    switch (report.EventTypeID) {
    case 2: type = "WARNING"; break;
    case 3: type = "FAILURE"; break;
    default: return;
    }
    QString detail;
    DcmElement* info = nullptr;
    // The status info is optional: with no information data set or no such element, the warning
    // carries no detail.
    if (information != nullptr && information->findAndGetElement(DCM_PrinterStatusInfo, info).good()
        && info != nullptr)
        detail = QStringLiteral("Printer status info: `%1'.").arg(elementLogText(*information, *info));
    logWarning(QStringLiteral("The printer reports a `%1' event.").arg(QLatin1String(type)), detail);
}

// Why an image box instance UID of a film box answer cannot be used, empty when it can: the printer's UIDs go
// back to it in the N-SET of each page, so a UID that is no UID, or one given twice, would put a page into a
// box the printer never issued, or two pages into one box.
QString imageBoxUidFault(const OFString& uid, const std::set<std::string>& issued)
{
    // The checks run in order of length, characters and repetition, and the first fault names the
    // reason; for example, `1.2.3' passes and `1.2a' fails on characters. An empty UID would pass
    // all three, so the caller skips empty instances before asking.
    if (uid.size() > 64)
        return QStringLiteral("is longer than 64 characters");
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const char c = uid[i];
        if ((c < '0' || c > '9') && c != '.')
            return QStringLiteral("holds characters other than digits and dots");
    }
    // Because issued holds every UID of the film session, a UID repeated inside one answer fails
    // just like one repeated from an earlier film box: the first copy has already been inserted
    // when the second is checked.
    if (issued.count(uid.c_str()) != 0)
        return QStringLiteral("was given for another image box before");
    return QString();
}

// The attributes of a request, for the failure line of a refused one: "Sent: FilmSizeID: `A4', ...". The
// sequences (the film session that a film box refers to) are left out: they hold no value of the configuration.
QString sentAttributesText(DcmDataset& request)
{
    QStringList sent;
    // Walks only the top level of the request, so the referenced UIDs nested inside the film
    // session sequence are never listed.
    for (unsigned long i = 0; i < request.card(); ++i) {
        DcmElement* element = request.getElement(i);
        if (element != nullptr && element->ident() != EVR_SQ)
            sent.append(QStringLiteral("%1: `%2'").arg(tagName(element->getTag()), elementLogText(request, *element)));
    }
    if (sent.isEmpty())
        return QStringLiteral("Sent: no attributes.");
    return QStringLiteral("Sent: %1.").arg(sent.join(QStringLiteral(", ")));
}

// Runs an insert that leaves the child to the caller when it fails: the owner lets go only of what the container
// took.
template <typename Child, typename Insert>
bool insertOwned(std::unique_ptr<Child> child, LogStep& step, Insert insert)
{
    const DcmTag tag(child->getTag());
    // When the test check refuses, the toolkit insert is not called and EC_IllegalCall is reported
    // as the reason.
    const OFCondition result = insertCheck != nullptr && !insertCheck(tag) ? EC_IllegalCall : insert(child.get());
    // On failure the unique_ptr still owns the child and deletes it on return, so the container
    // never points to a freed child.
    if (result.bad())
        return step.failWith(QStringLiteral("Unable to insert `%1' into the request.").arg(tagName(tag)),
                             QString::fromLatin1(result.text()));
    // Ownership is released only after a successful insert, when the container deletes the child
    // along with itself.
    child.release();
    return true;
}

} // namespace

void setPrintInsertCheck(PrintInsertCheck check)
{
    insertCheck = check;
}

bool failOutOfMemory(LogStep& step)
{
    // fail closes the step's block at ERROR; the false return lets callers write `return
    // failOutOfMemory(step)'.
    step.fail(QStringLiteral("Memory allocation failed."), LogLevel::Error);
    return false;
}

bool insertRequestElement(DcmItem& container, std::unique_ptr<DcmElement> element, bool replace, LogStep& step)
{
    // With replace true, a later value of the same tag overwrites the earlier one; with false, the
    // toolkit refuses an insert whose tag is already present.
    return insertOwned(std::move(element), step,
                       [&container, replace](DcmElement* child) { return container.insert(child, replace); });
}

bool insertRequestItem(DcmSequenceOfItems& sequence, std::unique_ptr<DcmItem> item, LogStep& step)
{
    return insertOwned(std::move(item), step, [&sequence](DcmItem* child) { return sequence.insert(child); });
}

bool putRequestElement(DcmItem& container, const DcmTagKey& tag, DcmEVR vr, const std::string& text,
                       LogStep& step)
{
    // The element is built and filled before it is inserted, so a text its VR rejects never
    // reaches the container.
    std::unique_ptr<DcmElement> element(newElement(tag, vr));
    if (!element)
        return failOutOfMemory(step);
    // putString converts the text with the element's VR. On a refusal, the failure line names the
    // tag and the text, with the toolkit's reason as detail.
    const OFCondition put = element->putString(text.c_str());
    if (put.bad())
        return step.failWith(
            QStringLiteral("Unable to set `%1' to: `%2'.").arg(tagName(DcmTag(tag)), fromDicomText(text)),
            QString::fromLatin1(put.text()));
    // Always replaces, so putting the same tag twice keeps the last text.
    return insertRequestElement(container, std::move(element), true, step);
}

bool putPrintAttribute(DcmItem& container, const PrintAttribute& attribute, const std::string& text, LogStep& step)
{
    // The Setting line is written only once the element is in the container, so the log never
    // reports a value that was not put.
    if (!putRequestElement(container, attribute.tag, attribute.vr, text, step))
        return false;
    logInfo(QStringLiteral("Setting `%1' to: `%2'.").arg(QLatin1String(attribute.logName), fromDicomText(text)));
    return true;
}

bool sendsPrintAttribute(const PrintScu& scu, PrintAttributeSent sent)
{
    // The conditions are read from the client at the moment of the put, so the print mode and
    // support flags must be in place before a request is built.
    switch (sent) {
    case PrintAttributeSent::WithAnnotationBox: return scu.isAnnotationBoxSupported();
    case PrintAttributeSent::WithPresentationLut: return scu.isPresentationLutSupported();
    case PrintAttributeSent::InGrayscale: return !scu.isColor();
    default: return true;
    }
}

QString unsentAttributeWarning(PrintAttributeSent sent, const char* title)
{
    switch (sent) {
    case PrintAttributeSent::WithAnnotationBox:
        return QStringLiteral("The Basic Annotation Box SOP class support is disabled. The attribute: `%1' will be "
                              "ignored.")
            .arg(QLatin1String(title));
    case PrintAttributeSent::WithPresentationLut:
        return QStringLiteral("The Presentation LUT SOP class support is disabled. The attribute: `%1' will be "
                              "ignored.")
            .arg(QLatin1String(title));
    // Reached for InGrayscale. Always never arrives here from putPrintAttributes, because
    // sendsPrintAttribute passes it.
    default:
        // Densities and configuration information have no meaning for colour pixels.
        return QStringLiteral("The attribute: `%1' has no meaning while printing in colour mode. Ignoring.")
            .arg(QLatin1String(title));
    }
}

PrintScu::PrintScu()
{
    // The handler works through scu_ and hands incoming event reports to logPrinterEvent.
    handler_.attach(&scu_);
    handler_.setEventReportReader(logPrinterEvent);
}

void PrintScu::setMetaSopClass(int printMode)
{
    // printMode_ selects the meta SOP class that connect proposes and that every request names, so
    // this call must come before connect.
    printMode_ = printMode;
    if (printMode == PrintMode::Color)
        logInfo(QStringLiteral("Setting meta SOP class to: `Basic Color Print Management Meta SOP Class'."));
    else
        logInfo(QStringLiteral("Setting meta SOP class to: `Basic Grayscale Print Management Meta SOP Class'."));
}

const char* PrintScu::metaSopClassUid() const
{
    return isColor() ? colorMetaSopClassUid : grayscaleMetaSopClassUid;
}

bool PrintScu::connect(const ConnectionParameters& printer)
{
    LogStep step(QStringLiteral("Connecting to printer: `%1'.").arg(fromDicomText(printer.calledAeTitleText())),
                 QStringLiteral("Unable to establish connection to printer."));
    // The meta SOP class is the only abstract syntax, so an association that stands has it accepted.
    if (!scu_.connect(printer, {metaSopClassUid()}) || !scu_.isAccepted(metaSopClassUid())) {
        step.fail(QStringLiteral("Unable to establish connection."), LogLevel::Error);
        return false;
    }
    logInfo(QStringLiteral("Found accepted presentation context."));
    // The blocking mode and DIMSE timeout apply to the N-service requests that follow, starting
    // with the status N-GET below.
    handler_.setBlockingMode(printer.blockingMode, printer.dimseTimeout);

    logInfo(QStringLiteral("Getting printer status."));
    DIC_US status = 0;
    std::unique_ptr<DcmDataset> attributes;
    // The printer is addressed by its fixed SOP instance UID. The null list with count 0 sends no
    // attribute identifier list, which in N-GET asks for every attribute.
    const bool answered =
        handler_.nGet(printerSopClassUid, printerSopInstanceUid, nullptr, 0, status, attributes, metaSopClassUid());
    // A printer that answers its status with a failure is not ready to print.
    if (!answered || !checkStatus(status)) {
        step.fail();
        return false;
    }
    // An answer without a data set still counts as connected; only the evaluation block is
    // skipped.
    if (attributes) {
        static const struct {
            DcmTagKey tag;
            const char* line;
        } printerAttributes[] = {
            {DCM_PrinterStatus, "Printer status: `%1'."},
            {DCM_PrinterStatusInfo, "Printer status info: `%1'."},
            {DCM_PrinterName, "Printer name: `%1'."},
            {DCM_Manufacturer, "Manufactirer: `%1'."},
            {DCM_ManufacturerModelName, "Manufacturer's model name: `%1'."},
            {DCM_DeviceSerialNumber, "Device serial number: `%1'."},
            {DCM_SoftwareVersions, "Software versions: `%1'."},
            {DCM_DateOfLastCalibration, "Date of last calibration: `%1'."},
            {DCM_TimeOfLastCalibration, "Time of last calibration: `%1'."},
        };
        logBegin(QStringLiteral("Evaluating received printer attributes."));
        for (const auto& attribute : printerAttributes) {
            DcmStack stack;
            // Any VR a printer chooses is read through the element's own string conversion, every value joined,
            // no blanks trimmed, decoded by the character set the answer declares.
            if (attributes->search(attribute.tag, stack, ESM_fromHere, OFTrue).good() && stack.top()->isLeaf())
                logInfo(QString::fromLatin1(attribute.line)
                            .arg(elementLogText(*attributes, *static_cast<DcmElement*>(stack.top()))));
        }
        logEnd(QStringLiteral("Evaluating finished."), LogLevel::Info);
    }
    step.end(QStringLiteral("Printer connected."));
    return true;
}

void PrintScu::abort()
{
    // Only the film box and its image boxes are forgotten; filmSessionUid_ and issuedImageBoxUids_
    // keep their contents.
    scu_.abort();
    filmBoxUid_.clear();
    imageBoxUids_.clear();
}

bool PrintScu::createFilmSession(const BasicFilmSessionAttributes& attributes)
{
    LogStep step(QStringLiteral("Creating Basic Film Session."), QStringLiteral("Basic Film Session creation failed."));
    DcmDataset request;
    // A UID already present means a session was created before on this object; the warning is all,
    // and the request goes on.
    if (!filmSessionUid_.empty())
        logWarning(QStringLiteral("Basic Film Session Instance UID is not empty."));
    logInfo(QStringLiteral("Preperaing dataset with Film Session attributes."));
    if (!putPrintAttributes(request, attributes, filmSessionAttributeTable(), *this, step))
        return false;

    std::unique_ptr<DcmDataset> response;
    // Clearing the UID on failure makes a later createFilmBox refuse at once, instead of referring
    // to a session the printer did not create.
    if (!createInstance(basicFilmSessionSopClassUid, filmSessionUid_, request, response, step)) {
        filmSessionUid_.clear();
        return false;
    }
    step.end(QStringLiteral("Basic Film Session created."));
    return true;
}

bool PrintScu::createFilmBox(const BasicFilmBoxAttributes& attributes)
{
    LogStep step(QStringLiteral("Creating Basic Film Box."), QStringLiteral("Basic Film Box creation failed."));
    if (filmSessionUid_.empty())
        return step.failWith(QStringLiteral("Basic Film Session Instance UID is not set."));
    // The film box UID is cleared only once every image box of the previous film box is used up;
    // with boxes left, it stays as it is going into the new N-CREATE.
    if (imageBoxUids_.empty())
        filmBoxUid_.clear();

    DcmDataset request;
    logInfo(QStringLiteral("Preperaing dataset with Film Box attributes."));
    // The || chain stops at the first step that fails, and each step has already closed the block.
    if (!putPrintAttributes(request, attributes, filmBoxAttributeTable(), *this, step)
        || !putReferencedFilmSession(request, step))
        return false;

    std::unique_ptr<DcmDataset> response;
    if (!createInstance(basicFilmBoxSopClassUid, filmBoxUid_, request, response, step))
        return false;
    // addImageBoxUids writes its own ERROR line, so the step fails without a detail.
    if (!addImageBoxUids(response.get())) {
        step.fail();
        return false;
    }
    // Boxes left over from an earlier film box count here too, so an answer with no matching UID
    // fails only when no unused box remains at all.
    if (imageBoxUids_.empty())
        return step.failWith(QStringLiteral("No valid image box instance UID's returned while creating film BOX."));
    step.end(QStringLiteral("Basic Film Box created."));
    return true;
}

bool PrintScu::putReferencedFilmSession(DcmDataset& request, LogStep& step)
{
    // Both objects are allocated without throwing. The sequence is tried only when the item
    // exists, so the single null check on the sequence covers both.
    std::unique_ptr<DcmItem> item(new (std::nothrow) DcmItem);
    std::unique_ptr<DcmSequenceOfItems> sequence(
        item ? new (std::nothrow) DcmSequenceOfItems(DCM_ReferencedFilmSessionSequence) : nullptr);
    if (!sequence)
        return failOutOfMemory(step);
    // The item is filled while still owned here, then moved into the sequence, then the sequence
    // into the request; a failure at any point frees whatever has not been handed over. Because
    // replace is false, a request already holding the sequence is refused.
    return putRequestElement(*item, DCM_ReferencedSOPClassUID, EVR_UI, basicFilmSessionSopClassUid, step)
           && putRequestElement(*item, DCM_ReferencedSOPInstanceUID, EVR_UI, filmSessionUid_, step)
           && insertRequestItem(*sequence, std::move(item), step)
           && insertRequestElement(request, std::move(sequence), false, step);
}

bool PrintScu::createInstance(const char* sopClassUid, std::string& instanceUid, DcmDataset& request,
                              std::unique_ptr<DcmDataset>& response, LogStep& step)
{
    DIC_US status = 0;
    if (handler_.nCreate(sopClassUid, instanceUid, &request, status, response, metaSopClassUid())
        && checkStatus(status))
        return true;
    // The printer's status does not say which value it refused: the failure line names every one that was sent.
    step.fail(sentAttributesText(request));
    return false;
}

bool PrintScu::addImageBoxUids(DcmDataset* response)
{
    logBegin(QStringLiteral("Evaluating received dataset."));
    // Only references of the mode's image box class are taken; for example, a grayscale run skips
    // color image box references.
    const std::string expectedClass = isColor() ? basicColorImageBoxSopClassUid : basicGrayscaleImageBoxSopClassUid;
    DcmSequenceOfItems* imageBoxes = nullptr;
    // A null response or a missing sequence leaves the count at zero, so the method returns true
    // with nothing added, and createFilmBox judges the list.
    if (response && response->findAndGetSequence(DCM_ReferencedImageBoxSequence, imageBoxes).bad())
        imageBoxes = nullptr;
    const unsigned long count = imageBoxes != nullptr ? imageBoxes->card() : 0;
    std::size_t added = 0;
    for (unsigned long i = 0; i < count; ++i) {
        DcmItem* box = imageBoxes->getItem(i);
        OFString boxClass;
        OFString boxInstance;
        // A UID the item lacks leaves its string empty, and the check below then skips the item.
        box->findAndGetOFStringArray(DCM_ReferencedSOPClassUID, boxClass);
        box->findAndGetOFStringArray(DCM_ReferencedSOPInstanceUID, boxInstance);
        const QString instanceText = peerText(boxInstance);
        logInfo(QStringLiteral("Referenced SOP Class UID: `%1'.").arg(peerText(boxClass)));
        logInfo(QStringLiteral("Referenced SOP Instance UID: %1'.").arg(instanceText));
        if (!boxClass.empty() && expectedClass == boxClass.c_str() && !boxInstance.empty()) {
            const QString fault = imageBoxUidFault(boxInstance, issuedImageBoxUids_);
            if (!fault.isEmpty()) {
                // The film box is refused whole: none of its image boxes is used.
                imageBoxUids_.resize(imageBoxUids_.size() - added);
                logError(QStringLiteral("Basic Image Box Instance UID: `%1' %2.").arg(instanceText, fault));
                logEnd(QStringLiteral("Evaluating finished."), LogLevel::Info);
                return false;
            }
            logInfo(QStringLiteral("Adding Basic Image Box Instance UID: `%1'.").arg(instanceText));
            imageBoxUids_.push_back(boxInstance.c_str());
            issuedImageBoxUids_.insert(boxInstance.c_str());
            ++added;
        }
    }
    logEnd(QStringLiteral("Evaluating finished."), LogLevel::Info);
    return true;
}

bool PrintScu::printFilmSession()
{
    LogStep step(QStringLiteral("Printing."), QStringLiteral("Printing Film Session failed."));
    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool printed = handler_.nAction(basicFilmSessionSopClassUid, filmSessionUid_, 1, nullptr, status, response,
                                          metaSopClassUid());
    // No closing line is written here; checkStatus has already logged any status line of the
    // printer.
    if (!printed || !checkStatus(status))
        return false;
    step.end(QStringLiteral("Film Session printed."));
    return true;
}

bool PrintScu::checkStatus(const DIC_US& status)
{
    struct StatusText {
        DIC_US status;
        const char* text;
    };
    static const StatusText warnings[] = {
        {0xb600, "Memory allocation not supported."},
        {0xb601, "Film session printing (collation) is not supported."},
        {0xb602, "Film Session SOP Instance hierarchy does not contain Image Box SOP Instances (empty page)."},
        {0xb603, "Film Box SOP Instance hierarchy does not contain Image Box SOP Instances (empty page)."},
        {0xb604, "Image size larger than image box size, the image has been demagnified."},
        {0xb605, "Requested Min Density or Max Density outside of printer\u2019s operating range. The printer will "
                 "use its respective minimum or maximum density value instead."},
        {0xb609, "Image size is larger than the Image Box size. The Image has been cropped to fit."},
        {0xb60a, "Image size or Combined Print Image size is larger than the Image Box size. The Image or Combined "
                 "Print Image has been decimated to fit."},
    };
    static const StatusText failures[] = {
        {0xc600, "Film Session SOP Instance hierarchy does not contain Film Box SOP Instances."},
        {0xc601, "Unable to create Print Job SOP Instance; print queue is full."},
        {0xc602, "Unable to create Print Job SOP Instance; print queue is full."},
        {0xc603, "Image size is larger than image box size."},
        {0xc605, "Insufficient memory in printer to store the image."},
        {0xc613, "Combined Print Image size is larger than the Image Box size."},
        {0xc616, "There is an existing Film Box that has not been printed and N-ACTION at the Film Session level is "
                 "not supported. A new Film Box will not be created when a previous Film Box has not been printed."},
    };
    // A generic lambda, so one linear look-up serves both tables.
    const auto lookUp = [status](const auto& table) -> const char* {
        for (const StatusText& entry : table) {
            if (entry.status == status)
                return entry.text;
        }
        return nullptr;
    };
    // Written in lowercase hex without leading zeros; for example, 0x0a05 appears as `a05'.
    const QString hex = QString::number(status, 16);

    if (status == 0x0000)
        return true;
    // The general N-service warnings have had their line from the N-service status check.
    if (status == 0x0001 || status == 0x0107 || status == 0x0116)
        return true;
    // Only the top four bits pick the class. For example, 0xb605 masks to 0xb000 and gets its own
    // warning line, while 0xb6ff gets the unrecognized warning, and both pass.
    switch (status & 0xf000) {
    case 0xb000:
        if (const char* line = lookUp(warnings))
            logWarning(QString::fromUtf8(line));
        else
            logWarning(QStringLiteral("Unrecognized warning status = `%1'.").arg(hex));
        return true;
    case 0xc000:
        if (const char* line = lookUp(failures))
            logError(QString::fromUtf8(line));
        else
            logError(QStringLiteral("Unrecognized error status = `%1'.").arg(hex));
        return false;
    default:
        // Any other status (the N-service status check lets none through) cannot count as done.
        logError(QStringLiteral("Unrecognized status = `%1'.").arg(hex));
        return false;
    }
}
