#include "print/printscu.h"

#include "core/dicomtags.h"
#include "core/log.h"
#include "print/printelements.h"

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

#include <memory>
#include <new>

const char* const basicFilmSessionSopClassUid = "1.2.840.10008.5.1.1.1";
const char* const basicFilmBoxSopClassUid = "1.2.840.10008.5.1.1.2";
const char* const basicGrayscaleImageBoxSopClassUid = "1.2.840.10008.5.1.1.4";
const char* const basicColorImageBoxSopClassUid = "1.2.840.10008.5.1.1.4.1";

namespace {

const char* const grayscaleMetaSopClassUid = "1.2.840.10008.5.1.1.9";
const char* const colorMetaSopClassUid = "1.2.840.10008.5.1.1.18";
const char* const printerSopClassUid = "1.2.840.10008.5.1.1.16";
const char* const printerSopInstanceUid = "1.2.840.10008.5.1.1.17";

const QString memoryFailed = QStringLiteral("Memory allocation failed.");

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

// A film session or film box row: the attribute and the configured text it is sent from.
struct Row {
    PrintAttribute attribute;
    const std::string& text;
};

// A text of the printer's answer as it goes into the log: capped like all outside text.
QString peerText(const OFString& value)
{
    return outsideText(fromDicomText(value.c_str()));
}

PrintInsertCheck insertCheck = nullptr;

// Runs an insert that leaves the child to the caller when it fails: the owner lets go only of what the container
// took.
template <typename Child, typename Insert>
bool insertOwned(std::unique_ptr<Child> child, const QString& failed, Insert insert)
{
    const DcmTag tag(child->getTag());
    const OFCondition result = insertCheck != nullptr && !insertCheck(tag) ? EC_IllegalCall : insert(child.get());
    if (result.bad()) {
        logError(QStringLiteral("Unable to insert `%1' into the request.").arg(tagName(tag)),
                 QString::fromLatin1(result.text()));
        logEndFailure(failed);
        return false;
    }
    child.release();
    return true;
}

} // namespace

void setPrintInsertCheck(PrintInsertCheck check)
{
    insertCheck = check;
}

bool insertRequestElement(DcmItem& container, std::unique_ptr<DcmElement> element, bool replace,
                          const QString& failed)
{
    return insertOwned(std::move(element), failed,
                       [&container, replace](DcmElement* child) { return container.insert(child, replace); });
}

bool insertRequestItem(DcmSequenceOfItems& sequence, std::unique_ptr<DcmItem> item, const QString& failed)
{
    return insertOwned(std::move(item), failed, [&sequence](DcmItem* child) { return sequence.insert(child); });
}

bool putRequestElement(DcmItem& container, const DcmTagKey& tag, DcmEVR vr, const std::string& text,
                       const QString& failed)
{
    std::unique_ptr<DcmElement> element(newElement(tag, vr));
    if (!element) {
        logEndFailure(memoryFailed);
        return false;
    }
    const OFCondition put = element->putString(text.c_str());
    if (put.bad()) {
        logError(QStringLiteral("Unable to set `%1' to: `%2'.").arg(tagName(DcmTag(tag)), fromDicomText(text)),
                 QString::fromLatin1(put.text()));
        logEndFailure(failed);
        return false;
    }
    return insertRequestElement(container, std::move(element), true, failed);
}

bool putPrintAttribute(DcmItem& container, const PrintAttribute& attribute, const std::string& text,
                       const QString& failed)
{
    if (!putRequestElement(container, attribute.tag, attribute.vr, text, failed))
        return false;
    logInfo(QStringLiteral("Setting `%1' to: `%2'.").arg(QLatin1String(attribute.logName), fromDicomText(text)));
    return true;
}

PrintScu::PrintScu()
{
    handler_.attach(&scu_);
}

void PrintScu::setMetaSopClass(int printMode)
{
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
    logBegin(QStringLiteral("Connecting to printer: `%1'.").arg(fromDicomText(printer.calledAeTitleText())));
    // The meta SOP class is the only abstract syntax, so an association that stands has it accepted.
    if (!scu_.connect(printer, {metaSopClassUid()}) || !scu_.isAccepted(metaSopClassUid())) {
        logEndFailure(QStringLiteral("Unable to establish connection."));
        return false;
    }
    logInfo(QStringLiteral("Found accepted presentation context."));
    handler_.setBlockingMode(printer.blockingMode, printer.dimseTimeout);

    logInfo(QStringLiteral("Getting printer status."));
    DIC_US status = 0;
    std::unique_ptr<DcmDataset> attributes;
    const bool answered =
        handler_.nGet(printerSopClassUid, printerSopInstanceUid, nullptr, 0, status, attributes, metaSopClassUid());
    // A printer that answers its status with a failure is not ready to print.
    if (!answered || !checkStatus(status)) {
        logEndFailure(QStringLiteral("Unable to establish connection to printer."));
        return false;
    }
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
    logEnd(QStringLiteral("Printer connected."));
    return true;
}

bool PrintScu::release()
{
    return scu_.release();
}

void PrintScu::abort()
{
    scu_.abort();
    filmBoxUid_.clear();
    imageBoxUids_.clear();
}

bool PrintScu::createFilmSession(const BasicFilmSessionAttributes& attributes)
{
    logBegin(QStringLiteral("Creating Basic Film Session."));
    const QString failed = QStringLiteral("Basic Film Session creation failed.");
    DcmDataset request;
    if (!filmSessionUid_.empty())
        logWarning(QStringLiteral("Basic Film Session Instance UID is not empty."));
    logInfo(QStringLiteral("Preperaing dataset with Film Session attributes."));

    const Row rows[] = {
        {{DCM_NumberOfCopies, EVR_IS, "DCM_NumberOfCopies"}, attributes.NumberOfCopies},
        {{DCM_PrintPriority, EVR_CS, "DCM_PrintPriority"}, attributes.PrintPriority},
        {{DCM_MediumType, EVR_CS, "DCM_MediumType"}, attributes.MediumType},
        {{DCM_FilmDestination, EVR_CS, "DCM_FilmDestination"}, attributes.FilmDestination},
        {{DCM_FilmSessionLabel, EVR_LO, "DCM_FilmSessionLabel"}, attributes.FilmSessionLabel},
        {{DCM_MemoryAllocation, EVR_IS, "DCM_MemoryAllocation"}, attributes.MemoryAllocation},
        {{DCM_OwnerID, EVR_SH, "DCM_OwnerID"}, attributes.OwnerId},
    };
    for (const Row& row : rows) {
        if (!row.text.empty() && !putPrintAttribute(request, row.attribute, row.text, failed))
            return false;
    }

    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool created =
        handler_.nCreate(basicFilmSessionSopClassUid, filmSessionUid_, &request, status, response, metaSopClassUid());
    if (created && checkStatus(status)) {
        logEnd(QStringLiteral("Basic Film Session created."));
        return true;
    }
    filmSessionUid_.clear();
    logEndFailure(failed);
    return false;
}

bool PrintScu::createFilmBox(const BasicFilmBoxAttributes& attributes)
{
    logBegin(QStringLiteral("Creating Basic Film Box."));
    const QString failed = QStringLiteral("Basic Film Box creation failed.");
    if (filmSessionUid_.empty()) {
        logErrorAndEnd(QStringLiteral("Basic Film Session Instance UID is not set."), failed);
        return false;
    }
    if (imageBoxUids_.empty())
        filmBoxUid_.clear();

    DcmDataset request;
    logInfo(QStringLiteral("Preperaing dataset with Film Box attributes."));
    // Rows with a support condition carry the warning written when the support is off.
    struct FilmBoxRow {
        Row row;
        bool supported;
        const char* unsupportedWarning;
    };
    const FilmBoxRow rows[] = {
        {{{DCM_ImageDisplayFormat, EVR_ST, "DCM_ImageDisplayFormat"}, attributes.ImageDisplayFormat}, true, nullptr},
        {{{DCM_AnnotationDisplayFormatID, EVR_CS, "DCM_AnnotationDisplayFormatID"},
          attributes.AnnotationDisplayFormatId},
         isAnnotationBoxSupported(),
         "The Basic Annotation Box SOP class support is disabled. The attribute: `Annotation Display Format ID' "
         "will be ignored."},
        {{{DCM_FilmOrientation, EVR_CS, "DCM_FilmOrientation"}, attributes.FilmOrientation}, true, nullptr},
        {{{DCM_FilmSizeID, EVR_CS, "DCM_FilmSizeID"}, attributes.FilmSizeId}, true, nullptr},
        {{{DCM_MagnificationType, EVR_CS, "DCM_MagnificationType"}, attributes.MagnificationType}, true, nullptr},
        {{{DCM_SmoothingType, EVR_CS, "DCM_SmoothingType"}, attributes.SmoothingType}, true, nullptr},
        {{{DCM_BorderDensity, EVR_CS, "DCM_BorderDensity"}, attributes.BorderDensity}, true, nullptr},
        {{{DCM_EmptyImageDensity, EVR_CS, "DCM_EmptyImageDensity"}, attributes.EmptyImageDensity}, true, nullptr},
        {{{DCM_MinDensity, EVR_US, "DCM_MinDensity"}, attributes.MinDensity}, true, nullptr},
        {{{DCM_MaxDensity, EVR_US, "DCM_MaxDensity"}, attributes.MaxDensity}, true, nullptr},
        {{{DCM_Trim, EVR_CS, "DCM_Trim"}, attributes.Trim}, true, nullptr},
        {{{DCM_ConfigurationInformation, EVR_ST, "DCM_ConfigurationInformation"}, attributes.ConfigurationInformation},
         true,
         nullptr},
        {{{DCM_Illumination, EVR_US, "DCM_Illumination"}, attributes.Illumination},
         isPresentationLutSupported(),
         "The Presentation LUT SOP class support is disabled. The attribute: `Illumination' will be ignored."},
        {{{DCM_ReflectedAmbientLight, EVR_US, "DCM_ReflectedAmbientLight"}, attributes.ReflectedAmbientLight},
         isPresentationLutSupported(),
         "The Presentation LUT SOP class support is disabled. The attribute: `Reflected Ambient Light' will be "
         "ignored."},
        {{{DCM_RequestedResolutionID, EVR_CS, "DCM_RequestedResolutionID"}, attributes.RequestedResolutionId},
         true,
         nullptr},
    };
    for (const FilmBoxRow& row : rows) {
        if (row.row.text.empty())
            continue;
        if (!row.supported) {
            logWarning(QLatin1String(row.unsupportedWarning));
            continue;
        }
        if (!putPrintAttribute(request, row.row.attribute, row.row.text, failed))
            return false;
    }

    // The film session the box belongs to.
    std::unique_ptr<DcmItem> item(new (std::nothrow) DcmItem);
    std::unique_ptr<DcmSequenceOfItems> sequence(
        item ? new (std::nothrow) DcmSequenceOfItems(DCM_ReferencedFilmSessionSequence) : nullptr);
    if (!sequence) {
        logEndFailure(memoryFailed);
        return false;
    }
    if (!putRequestElement(*item, DCM_ReferencedSOPClassUID, EVR_UI, basicFilmSessionSopClassUid, failed)
        || !putRequestElement(*item, DCM_ReferencedSOPInstanceUID, EVR_UI, filmSessionUid_, failed)
        || !insertRequestItem(*sequence, std::move(item), failed)
        || !insertRequestElement(request, std::move(sequence), false, failed))
        return false;

    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool created =
        handler_.nCreate(basicFilmBoxSopClassUid, filmBoxUid_, &request, status, response, metaSopClassUid());
    if (!created || !checkStatus(status)) {
        logEndFailure(failed);
        return false;
    }

    logBegin(QStringLiteral("Evaluating received dataset."));
    const std::string expectedClass = isColor() ? basicColorImageBoxSopClassUid : basicGrayscaleImageBoxSopClassUid;
    DcmSequenceOfItems* imageBoxes = nullptr;
    if (response && response->findAndGetSequence(DCM_ReferencedImageBoxSequence, imageBoxes).bad())
        imageBoxes = nullptr;
    const unsigned long count = imageBoxes != nullptr ? imageBoxes->card() : 0;
    for (unsigned long i = 0; i < count; ++i) {
        DcmItem* box = imageBoxes->getItem(i);
        OFString boxClass;
        OFString boxInstance;
        box->findAndGetOFStringArray(DCM_ReferencedSOPClassUID, boxClass);
        box->findAndGetOFStringArray(DCM_ReferencedSOPInstanceUID, boxInstance);
        const QString instanceText = peerText(boxInstance);
        logInfo(QStringLiteral("Referenced SOP Class UID: `%1'.").arg(peerText(boxClass)));
        logInfo(QStringLiteral("Referenced SOP Instance UID: %1'.").arg(instanceText));
        if (!boxClass.empty() && expectedClass == boxClass.c_str() && !boxInstance.empty()) {
            logInfo(QStringLiteral("Adding Basic Image Box Instance UID: `%1'.").arg(instanceText));
            imageBoxUids_.push_back(boxInstance.c_str());
        }
    }
    logEnd(QStringLiteral("Evaluating finished."), LogLevel::Info);

    if (imageBoxUids_.empty()) {
        logErrorAndEnd(QStringLiteral("No valid image box instance UID's returned while creating film BOX."), failed);
        return false;
    }
    logEnd(QStringLiteral("Basic Film Box created."));
    return true;
}

bool PrintScu::printFilmSession()
{
    logBegin(QStringLiteral("Printing."));
    DIC_US status = 0;
    std::unique_ptr<DcmDataset> response;
    const bool printed = handler_.nAction(basicFilmSessionSopClassUid, filmSessionUid_, 1, nullptr, status, response,
                                          metaSopClassUid());
    if (printed && checkStatus(status)) {
        logEnd(QStringLiteral("Film Session printed."));
        return true;
    }
    logEndFailure(QStringLiteral("Printing Film Session failed."));
    return false;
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
    const auto lookUp = [status](const auto& table) -> const char* {
        for (const StatusText& entry : table) {
            if (entry.status == status)
                return entry.text;
        }
        return nullptr;
    };
    const QString hex = QString::number(status, 16);

    if (status == 0x0000)
        return true;
    // The general N-service warnings have had their line from the N-service status check.
    if (status == 0x0001 || status == 0x0107 || status == 0x0116)
        return true;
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
