/*
 * Describes the print attribute sets as tables and drives their defaults, parsing and validation
 * from those tables. A row ties a configuration key to a string field of the set, its default
 * text, and the DICOM tag, VR and name. Some rows add a number check, and some also add a
 * PrintAttributeSent value with a display name. Each set's constructor fills every field from the
 * defaults, its parse reads child elements into fields by key and then calls validate, and
 * validate checks the number fields against their VR. The tables are function-local statics, built
 * on first call and shared by every set object.
 */
#include "print/printscu.h"

#include "core/dicomtext.h"
#include "core/log.h"
#include "print/printelements.h"

#include <QDomElement>
#include <QRegularExpression>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvr.h>

namespace {

// The texts of one attribute set's parse.
struct SetTexts {
    const char* elementName;
    const char* begin;
    const char* failed;        // wrong tag, or validate refused
    const char* emptyFailed;   // no child element
    const char* finished;
};

// Assigns through each row's pointer to member, so every field listed in the table, the keyless
// image position included, starts from its default text.
template <typename Set>
void setDefaults(Set& set, const PrintAttributeTable<Set>& table)
{
    for (const PrintAttributeRow<Set>& row : table)
        set.*row.field = row.defaultText;
}

// Sets the key a child element names to the child's text, untrimmed; a child that names no key is passed over
// with a warning.
template <typename Set>
void readKey(const QDomElement& child, const PrintAttributeTable<Set>& table, Set& set)
{
    const QString tag = child.tagName();
    const QString text = child.text();
    const PrintAttributeRow<Set>* found = nullptr;
    // Rows without a key never match, so no configuration element can set the image position. The
    // first row with the key is taken.
    for (const PrintAttributeRow<Set>& row : table) {
        if (row.key != nullptr && tag == QLatin1String(row.key)) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) {
        logWarning(QStringLiteral("Unrecognized attribute: `%1'.").arg(tag));
        return;
    }
    logInfo(QStringLiteral("Setting %1 to: `%2'.").arg(tag, text));
    // The field takes the Latin-1 form of the text, with each other character turned into "?", so
    // the value stored is the one the warning below shows.
    const QByteArray value = toDicomText(text);
    std::string& field = set.*found->field;
    field = std::string(value.constData(), std::size_t(value.size()));
    bool ok = true;
    // Among the tables below, only NumberOfCopies carries this check. The original text, such as
    // "two", is tested with toInt in base 10, and a rejected text is replaced by the row default
    // "1". Such a text gets only the copies warning, never the Latin-1 one, whatever row it
    // belongs to.
    if (found->check == PrintValueCheck::NumberOrDefault)
        text.toInt(&ok, 10);
    if (!ok) {
        logWarning(QStringLiteral("`%1' isn't a valid number of copies value.").arg(QLatin1String(value)),
                   QStringLiteral("Switching to default: `%1'.").arg(QLatin1String(found->defaultText)));
        field = found->defaultText;
    } else if (QLatin1String(value) != text) {
        // The requests carry no character set: their texts go out as Latin-1, other characters as "?".
        logWarning(QStringLiteral("Value `%1' of `%2' has characters outside Latin-1.").arg(text, tag),
                   QStringLiteral("Sending: `%1'.").arg(QLatin1String(value)));
    }
}

// Reads an attribute set from its element, then validates it.
template <typename Set>
bool parseSet(const QDomElement& element, const SetTexts& texts, const PrintAttributeTable<Set>& table, Set& set)
{
    const QString elementName = QLatin1String(texts.elementName);
    LogStep step(QLatin1String(texts.begin), QLatin1String(texts.failed));
    // A wrong tag fails before any field is touched.
    if (element.tagName() != elementName)
        return step.failWith(QStringLiteral("Expected `%1' element.").arg(elementName));
    // An element without child elements is refused, even though the defaults alone would pass
    // validation.
    if (element.firstChildElement().isNull()) {
        logError(QStringLiteral("Empty `%1' element.").arg(elementName));
        step.fail(QLatin1String(texts.emptyFailed), LogLevel::Error);
        return false;
    }
    // Fields are not reset first, so a key the element leaves out keeps its current value: the
    // default, or one from an earlier parse.
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        readKey(child, table, set);
    // validateNumbers logs the first value that fails, so no further message is written here.
    if (!set.validate())
        return false;
    step.end(QLatin1String(texts.finished));
    return true;
}

// Whether a configured text is one value of the number VR. US is a 16-bit binary number the toolkit converts
// from the text; IS (at most 12 characters, signed 32-bit range) and DS (at most 16 characters) go out as
// written, so only the blanks DICOM pads with are allowed around them.
bool fitsNumberVr(const std::string& text, DcmEVR vr)
{
    // The text is converted back from Latin-1 so that the patterns and number conversions work on
    // a QString.
    const QString value = fromDicomText(text);
    // The patterns are static, so each is compiled once and reused by every call.
    static const QRegularExpression digits(QStringLiteral("^ *[0-9]+ *$"));
    static const QRegularExpression integer(QStringLiteral("^ *[+-]?[0-9]+ *$"));
    static const QRegularExpression decimal(
        QStringLiteral("^ *[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)? *$"));
    bool ok = false;
    switch (vr) {
    case EVR_US:
        // Only digits, with blanks around them, are accepted. "70000" matches the pattern but
        // exceeds 0xffff, and "-1" does not match at all.
        return digits.match(value).hasMatch() && value.toUInt(&ok, 10) <= 0xffff && ok;
    case EVR_IS:
        // The comma operator runs toInt only for its ok flag. "2147483648" has 10 characters and
        // matches the pattern, but toInt fails on it.
        return value.size() <= 12 && integer.match(value).hasMatch() && (value.toInt(&ok, 10), ok);
    case EVR_DS:
        // DS is checked by its pattern and length only: "1.5e3" and ".5" fit, while "." and "1e"
        // do not.
        return value.size() <= 16 && decimal.match(value).hasMatch();
    default:
        // Every checked row in the tables below has US, IS or DS; a row with any other VR would
        // pass.
        return true;
    }
}

// Checks the set's number attributes; the first text that does not fit its VR is logged and fails the set.
template <typename Set>
bool validateNumbers(const Set& set, const PrintAttributeTable<Set>& table)
{
    for (const PrintAttributeRow<Set>& row : table) {
        const std::string& text = set.*row.field;
        // Rows without a check, and empty texts, are passed over. A NumberOrDefault row is checked
        // here too, against its IS VR.
        if (row.check != PrintValueCheck::None && !text.empty() && !fitsNumberVr(text, row.attribute.vr)) {
            logError(QStringLiteral("Value `%1' of `%2' doesn't fit its value representation %3.")
                         .arg(fromDicomText(text),
                              QLatin1String(row.key), QLatin1String(DcmVR(row.attribute.vr).getVRName())));
            return false;
        }
    }
    return true;
}

} // namespace

const PrintAttributeTable<PrintScu::BasicFilmSessionAttributes>& filmSessionAttributeTable()
{
    using Set = PrintScu::BasicFilmSessionAttributes;
    // setDefaults, readKey and validateNumbers walk the rows in this order. An empty default
    // leaves the field empty, and validateNumbers passes over it.
    static const PrintAttributeTable<Set> table{
        {"NumberOfCopies", &Set::NumberOfCopies, "1", {DCM_NumberOfCopies, EVR_IS, "DCM_NumberOfCopies"},
         PrintValueCheck::NumberOrDefault},
        {"PrintPriority", &Set::PrintPriority, "", {DCM_PrintPriority, EVR_CS, "DCM_PrintPriority"}},
        {"MediumType", &Set::MediumType, "PAPER", {DCM_MediumType, EVR_CS, "DCM_MediumType"}},
        {"FilmDestination", &Set::FilmDestination, "", {DCM_FilmDestination, EVR_CS, "DCM_FilmDestination"}},
        {"FilmSessionLabel", &Set::FilmSessionLabel, "ORVELLO PRINT SESSION",
         {DCM_FilmSessionLabel, EVR_LO, "DCM_FilmSessionLabel"}},
        {"MemoryAllocation", &Set::MemoryAllocation, "", {DCM_MemoryAllocation, EVR_IS, "DCM_MemoryAllocation"},
         PrintValueCheck::Number},
        {"OwnerId", &Set::OwnerId, "", {DCM_OwnerID, EVR_SH, "DCM_OwnerID"}},
    };
    return table;
}

const PrintAttributeTable<PrintScu::BasicFilmBoxAttributes>& filmBoxAttributeTable()
{
    using Set = PrintScu::BasicFilmBoxAttributes;
    // The ImageDisplayFormat default is STANDARD\1,1 with a single backslash, because the C++
    // literal escapes it. The rows with a PrintAttributeSent value follow it with the display
    // name.
    static const PrintAttributeTable<Set> table{
        {"ImageDisplayFormat", &Set::ImageDisplayFormat, "STANDARD\\1,1",
         {DCM_ImageDisplayFormat, EVR_ST, "DCM_ImageDisplayFormat"}},
        {"AnnotationDisplayFormatId", &Set::AnnotationDisplayFormatId, "",
         {DCM_AnnotationDisplayFormatID, EVR_CS, "DCM_AnnotationDisplayFormatID"}, PrintValueCheck::None,
         PrintAttributeSent::WithAnnotationBox, "Annotation Display Format ID"},
        {"FilmOrientation", &Set::FilmOrientation, "", {DCM_FilmOrientation, EVR_CS, "DCM_FilmOrientation"}},
        {"FilmSizeId", &Set::FilmSizeId, "", {DCM_FilmSizeID, EVR_CS, "DCM_FilmSizeID"}},
        {"MagnificationType", &Set::MagnificationType, "BILINEAR",
         {DCM_MagnificationType, EVR_CS, "DCM_MagnificationType"}},
        {"SmoothingType", &Set::SmoothingType, "", {DCM_SmoothingType, EVR_CS, "DCM_SmoothingType"}},
        {"BorderDensity", &Set::BorderDensity, "", {DCM_BorderDensity, EVR_CS, "DCM_BorderDensity"}},
        {"EmptyImageDensity", &Set::EmptyImageDensity, "", {DCM_EmptyImageDensity, EVR_CS, "DCM_EmptyImageDensity"}},
        {"MinDensity", &Set::MinDensity, "", {DCM_MinDensity, EVR_US, "DCM_MinDensity"}, PrintValueCheck::Number},
        {"MaxDensity", &Set::MaxDensity, "", {DCM_MaxDensity, EVR_US, "DCM_MaxDensity"}, PrintValueCheck::Number},
        {"Trim", &Set::Trim, "NO", {DCM_Trim, EVR_CS, "DCM_Trim"}},
        {"ConfigurationInformation", &Set::ConfigurationInformation, "",
         {DCM_ConfigurationInformation, EVR_ST, "DCM_ConfigurationInformation"}},
        {"Illumination", &Set::Illumination, "", {DCM_Illumination, EVR_US, "DCM_Illumination"},
         PrintValueCheck::Number, PrintAttributeSent::WithPresentationLut, "Illumination"},
        {"ReflectedAmbientLight", &Set::ReflectedAmbientLight, "",
         {DCM_ReflectedAmbientLight, EVR_US, "DCM_ReflectedAmbientLight"}, PrintValueCheck::Number,
         PrintAttributeSent::WithPresentationLut, "Reflected Ambient Light"},
        {"RequestedResolutionId", &Set::RequestedResolutionId, "",
         {DCM_RequestedResolutionID, EVR_CS, "DCM_RequestedResolutionID"}},
    };
    return table;
}

const PrintAttributeTable<PrintScu::BasicImageBoxAttributes>& imageBoxAttributeTable()
{
    using Set = PrintScu::BasicImageBoxAttributes;
    // The first row has no key, so imagePosition holds only its default "1" or the slot that
    // Print::printPage writes before each page.
    static const PrintAttributeTable<Set> table{
        {nullptr, &Set::imagePosition, "1", {DCM_ImageBoxPosition, EVR_US, "DCM_ImagePosition"}},
        {"Polarity", &Set::Polarity, "NORMAL", {DCM_Polarity, EVR_CS, "DCM_Polarity"}},
        {"MagnificationType", &Set::MagnificationType, "", {DCM_MagnificationType, EVR_CS, "DCM_MagnificationType"}},
        {"SmoothingType", &Set::SmoothingType, "", {DCM_SmoothingType, EVR_CS, "DCM_SmoothingType"}},
        {"MinDensity", &Set::MinDensity, "", {DCM_MinDensity, EVR_US, "DCM_MinDensity"}, PrintValueCheck::Number,
         PrintAttributeSent::InGrayscale, "Min Density"},
        {"MaxDensity", &Set::MaxDensity, "", {DCM_MaxDensity, EVR_US, "DCM_MaxDensity"}, PrintValueCheck::Number,
         PrintAttributeSent::InGrayscale, "Max Density"},
        {"ConfigurationInformation", &Set::ConfigurationInformation, "",
         {DCM_ConfigurationInformation, EVR_ST, "DCM_ConfigurationInformation"}, PrintValueCheck::None,
         PrintAttributeSent::InGrayscale, "Configuration Information"},
        {"RequestedImageSize", &Set::RequestedImageSize, "",
         {DCM_RequestedImageSize, EVR_DS, "DCM_RequestedImageSize"}, PrintValueCheck::Number},
        {"RequestedDecimateCropBehavior", &Set::RequestedDecimateCropBehavior, "",
         {DCM_RequestedDecimateCropBehavior, EVR_CS, "DCM_RequestedDecimateCropBehavior"}},
    };
    return table;
}

// The table is built on its first call, so a set that is constructed before any other use of the
// table still finds the table complete.
PrintScu::BasicFilmSessionAttributes::BasicFilmSessionAttributes()
{
    setDefaults(*this, filmSessionAttributeTable());
}

// Each set's constructor, parse and validate differ only in the table and the texts they pass to
// the shared templates.
bool PrintScu::BasicFilmSessionAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{elementName, "Parsing Basic Film Session attributes.",
                                "Parsing Basic Film Session attributes failed.",
                                "Parsing Basic Film Session Attributes failed.",
                                "Parsing Basic Film Session attributes finished."};
    return parseSet(element, texts, filmSessionAttributeTable(), *this);
}

bool PrintScu::BasicFilmSessionAttributes::validate()
{
    // Runs at the end of parseSet and again through Print::validate once the whole action has been
    // read.
    return validateNumbers(*this, filmSessionAttributeTable());
}

PrintScu::BasicFilmBoxAttributes::BasicFilmBoxAttributes()
{
    setDefaults(*this, filmBoxAttributeTable());
}

bool PrintScu::BasicFilmBoxAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{elementName, "Parsing Basic Film Box attributes.",
                                "Parsing Basic Film Box attributes failed.",
                                "Parsing Basic Film Box attributes failed.",
                                "Parsing Basic Film Box attributes finished."};
    return parseSet(element, texts, filmBoxAttributeTable(), *this);
}

bool PrintScu::BasicFilmBoxAttributes::validate()
{
    return validateNumbers(*this, filmBoxAttributeTable());
}

PrintScu::BasicImageBoxAttributes::BasicImageBoxAttributes()
{
    setDefaults(*this, imageBoxAttributeTable());
}

bool PrintScu::BasicImageBoxAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{elementName, "Parsing Basic Image Box attributes.",
                                "Parsing Basic Image Box attributes failed.",
                                "Parsing Basic Image Box attributes failed.",
                                "Parsing Basic Image Box attributes finished."};
    return parseSet(element, texts, imageBoxAttributeTable(), *this);
}

bool PrintScu::BasicImageBoxAttributes::validate()
{
    return validateNumbers(*this, imageBoxAttributeTable());
}
