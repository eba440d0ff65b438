#include "print/printscu.h"

#include "core/dicomtext.h"
#include "core/log.h"

#include <QDomElement>
#include <QRegularExpression>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <initializer_list>

namespace {

// The non-empty defaults, shared by the constructors and the number of copies fallback.
const std::string defaultNumberOfCopies = "1";
const std::string defaultMediumType = "PAPER";
const std::string defaultFilmSessionLabel = "ORVELLO PRINT SESSION";
const std::string defaultImageDisplayFormat = "STANDARD\\1,1";
const std::string defaultFilmBoxMagnificationType = "BILINEAR";
const std::string defaultTrim = "NO";
const std::string defaultPolarity = "NORMAL";

// One configuration key and the field it sets.
struct Key {
    const char* name;
    std::string* field;
};

// The texts of one attribute set's parse.
struct SetTexts {
    const char* elementName;
    const char* begin;
    const char* failed;        // wrong tag, or validate refused
    const char* emptyFailed;   // no child element
    const char* finished;
};

// Reads an attribute set from its element: every known child sets its key to the child's text, untrimmed.
// `copies`, when given, is the field whose text must read as a base-10 integer.
bool parseSet(const QDomElement& element, const SetTexts& texts, std::initializer_list<Key> keys,
              std::string* copies, ConfigFileReader& set)
{
    const QString elementName = QLatin1String(texts.elementName);
    logBegin(QLatin1String(texts.begin));
    if (element.tagName() != elementName) {
        logErrorAndEnd(QStringLiteral("Expected `%1' element.").arg(elementName), QLatin1String(texts.failed));
        return false;
    }
    if (element.firstChildElement().isNull()) {
        logErrorAndEnd(QStringLiteral("Empty `%1' element.").arg(elementName), QLatin1String(texts.emptyFailed));
        return false;
    }

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        const Key* found = nullptr;
        for (const Key& key : keys) {
            if (tag == QLatin1String(key.name)) {
                found = &key;
                break;
            }
        }
        if (found == nullptr) {
            logWarning(QStringLiteral("Unrecognized attribute: `%1'.").arg(tag));
            continue;
        }
        logInfo(QStringLiteral("Setting %1 to: `%2'.").arg(tag, text));
        const QByteArray value = toDicomText(text);
        *found->field = std::string(value.constData(), std::size_t(value.size()));
        bool ok = true;
        if (found->field == copies)
            text.toInt(&ok, 10);
        if (!ok) {
            logWarning(QStringLiteral("`%1' isn't a valid number of copies value.").arg(QLatin1String(value)),
                       QStringLiteral("Switching to default: `%1'.")
                           .arg(QString::fromStdString(defaultNumberOfCopies)));
            *copies = defaultNumberOfCopies;
        } else if (QLatin1String(value) != text) {
            // The requests carry no character set: their texts go out as Latin-1, other characters as "?".
            logWarning(QStringLiteral("Value `%1' of `%2' has characters outside Latin-1.").arg(text, tag),
                       QStringLiteral("Sending: `%1'.").arg(QLatin1String(value)));
        }
    }

    if (!set.validate()) {
        logEndFailure(QLatin1String(texts.failed));
        return false;
    }
    logEnd(QLatin1String(texts.finished));
    return true;
}

// A number attribute of a set: its key, the field and the value representation its text must fit.
struct NumberKey {
    const char* name;
    const std::string& text;
    DcmEVR vr;
};

// Whether a configured text is one value of the number VR. US is a 16-bit binary number the toolkit converts
// from the text; IS (at most 12 characters, signed 32-bit range) and DS (at most 16 characters) go out as
// written, so only the blanks DICOM pads with are allowed around them.
bool fitsNumberVr(const std::string& text, DcmEVR vr)
{
    const QString value = fromDicomText(text);
    static const QRegularExpression digits(QStringLiteral("^ *[0-9]+ *$"));
    static const QRegularExpression integer(QStringLiteral("^ *[+-]?[0-9]+ *$"));
    static const QRegularExpression decimal(
        QStringLiteral("^ *[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)? *$"));
    bool ok = false;
    switch (vr) {
    case EVR_US:
        return digits.match(value).hasMatch() && value.toUInt(&ok, 10) <= 0xffff && ok;
    case EVR_IS:
        return value.size() <= 12 && integer.match(value).hasMatch() && (value.toInt(&ok, 10), ok);
    case EVR_DS:
        return value.size() <= 16 && decimal.match(value).hasMatch();
    default:
        return true;
    }
}

// Checks the set's number attributes; the first text that does not fit its VR is logged and fails the set.
bool validateNumbers(std::initializer_list<NumberKey> keys)
{
    for (const NumberKey& key : keys) {
        if (!key.text.empty() && !fitsNumberVr(key.text, key.vr)) {
            logError(QStringLiteral("Value `%1' of `%2' doesn't fit its value representation %3.")
                         .arg(fromDicomText(key.text),
                              QLatin1String(key.name), QLatin1String(DcmVR(key.vr).getVRName())));
            return false;
        }
    }
    return true;
}

} // namespace

PrintScu::BasicFilmSessionAttributes::BasicFilmSessionAttributes()
    : NumberOfCopies(defaultNumberOfCopies), MediumType(defaultMediumType), FilmSessionLabel(defaultFilmSessionLabel)
{
}

bool PrintScu::BasicFilmSessionAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{"BasicFilmSessionAttributes", "Parsing Basic Film Session attributes.",
                                "Parsing Basic Film Session attributes failed.",
                                "Parsing Basic Film Session Attributes failed.",
                                "Parsing Basic Film Session attributes finished."};
    return parseSet(element, texts,
                    {{"NumberOfCopies", &NumberOfCopies},
                     {"PrintPriority", &PrintPriority},
                     {"MediumType", &MediumType},
                     {"FilmDestination", &FilmDestination},
                     {"FilmSessionLabel", &FilmSessionLabel},
                     {"MemoryAllocation", &MemoryAllocation},
                     {"OwnerId", &OwnerId}},
                    &NumberOfCopies, *this);
}

bool PrintScu::BasicFilmSessionAttributes::validate()
{
    return validateNumbers({{"NumberOfCopies", NumberOfCopies, EVR_IS}, {"MemoryAllocation", MemoryAllocation, EVR_IS}});
}

PrintScu::BasicFilmBoxAttributes::BasicFilmBoxAttributes()
    : ImageDisplayFormat(defaultImageDisplayFormat), MagnificationType(defaultFilmBoxMagnificationType),
      Trim(defaultTrim)
{
}

bool PrintScu::BasicFilmBoxAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{"BasicFilmBoxAttributes", "Parsing Basic Film Box attributes.",
                                "Parsing Basic Film Box attributes failed.",
                                "Parsing Basic Film Box attributes failed.",
                                "Parsing Basic Film Box attributes finished."};
    return parseSet(element, texts,
                    {{"ImageDisplayFormat", &ImageDisplayFormat},
                     {"AnnotationDisplayFormatId", &AnnotationDisplayFormatId},
                     {"FilmOrientation", &FilmOrientation},
                     {"FilmSizeId", &FilmSizeId},
                     {"MagnificationType", &MagnificationType},
                     {"SmoothingType", &SmoothingType},
                     {"BorderDensity", &BorderDensity},
                     {"EmptyImageDensity", &EmptyImageDensity},
                     {"MinDensity", &MinDensity},
                     {"MaxDensity", &MaxDensity},
                     {"Trim", &Trim},
                     {"ConfigurationInformation", &ConfigurationInformation},
                     {"Illumination", &Illumination},
                     {"ReflectedAmbientLight", &ReflectedAmbientLight},
                     {"RequestedResolutionId", &RequestedResolutionId}},
                    nullptr, *this);
}

bool PrintScu::BasicFilmBoxAttributes::validate()
{
    return validateNumbers({{"MinDensity", MinDensity, EVR_US},
                            {"MaxDensity", MaxDensity, EVR_US},
                            {"Illumination", Illumination, EVR_US},
                            {"ReflectedAmbientLight", ReflectedAmbientLight, EVR_US}});
}

PrintScu::BasicImageBoxAttributes::BasicImageBoxAttributes()
    : imagePosition("1"), Polarity(defaultPolarity)
{
}

bool PrintScu::BasicImageBoxAttributes::parse(const QDomElement& element)
{
    static const SetTexts texts{"BasicImageBoxAttributes", "Parsing Basic Image Box attributes.",
                                "Parsing Basic Image Box attributes failed.",
                                "Parsing Basic Image Box attributes failed.",
                                "Parsing Basic Image Box attributes finished."};
    return parseSet(element, texts,
                    {{"Polarity", &Polarity},
                     {"MagnificationType", &MagnificationType},
                     {"SmoothingType", &SmoothingType},
                     {"MinDensity", &MinDensity},
                     {"MaxDensity", &MaxDensity},
                     {"ConfigurationInformation", &ConfigurationInformation},
                     {"RequestedImageSize", &RequestedImageSize},
                     {"RequestedDecimateCropBehavior", &RequestedDecimateCropBehavior}},
                    nullptr, *this);
}

bool PrintScu::BasicImageBoxAttributes::validate()
{
    return validateNumbers({{"MinDensity", MinDensity, EVR_US},
                            {"MaxDensity", MaxDensity, EVR_US},
                            {"RequestedImageSize", RequestedImageSize, EVR_DS}});
}
