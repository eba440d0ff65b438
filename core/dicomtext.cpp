#include "core/dicomtext.h"

#include "core/dicomtags.h"
#include "core/log.h"

#include <QStringDecoder>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrcs.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

const char* const latin1Set = "ISO_IR 100";
const char* const utf8Set = "ISO_IR 192";
// Latin alphabet No. 9 (ISO 8859-15), which the toolkit's converter does not know.
const char* const latin9Set = "ISO_IR 203";

// How the bytes of a character set are handled: the two sets of the rule and Latin-9 directly, the others
// through the toolkit's converter.
enum class SetKind { Undeclared, Latin1, Utf8, Latin9, Other };

SetKind kindOf(const OFString& set)
{
    if (set.empty() || set == "ISO_IR 6")
        return SetKind::Undeclared;
    if (set == latin1Set)
        return SetKind::Latin1;
    if (set == utf8Set)
        return SetKind::Utf8;
    if (set == latin9Set)
        return SetKind::Latin9;
    return SetKind::Other;
}

// Latin-9 is Latin-1 but for eight bytes, which hold these characters instead.
struct Latin9Difference {
    unsigned char byte;
    char16_t character;
};
const Latin9Difference latin9Differences[] = {
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
};

// U+0080 to U+009F: the C1 controls, which no ISO 8859 set holds (the bytes 0x80 to 0x9F are unused there) and
// no value may carry; only a set of all Unicode writes them.
bool isC1Control(char16_t code)
{
    return code >= 0x80 && code <= 0x9f;
}

QString fromLatin9(const char* bytes, size_t length)
{
    QString text = QString::fromLatin1(bytes, qsizetype(length));
    for (QChar& c : text) {
        for (const Latin9Difference& difference : latin9Differences)
            if (c.unicode() == difference.byte)
                c = QChar(difference.character);
    }
    return text;
}

// The text in Latin-9 bytes; false when a character is not in the set.
bool toLatin9(const QString& text, QByteArray& bytes)
{
    QByteArray result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        bool replaced = false;
        bool held = code < 0x100 && !isC1Control(code);
        for (const Latin9Difference& difference : latin9Differences) {
            if (code == difference.byte)
                held = false;
            if (code == difference.character) {
                result += char(difference.byte);
                replaced = true;
            }
        }
        if (replaced)
            continue;
        if (!held)
            return false;
        result += char(code);
    }
    bytes = result;
    return true;
}

// A set as the toolkit compares it: the white space around each value removed, line ends included (a term
// written on a line of its own in the configuration).
OFString normalizedSet(const OFString& text)
{
    const char* const whiteSpace = " \t\n\v\f\r";
    OFString result;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\\', start);
        OFString value = text.substr(start, end == OFString_npos ? OFString_npos : end - start);
        const size_t first = value.find_first_not_of(whiteSpace);
        const size_t last = value.find_last_not_of(whiteSpace);
        result += first == OFString_npos ? OFString() : value.substr(first, last - first + 1);
        if (end == OFString_npos)
            return result;
        result += '\\';
        start = end + 1;
    }
}

// The character set that the dataset's top level declares; empty when it declares none.
OFString declaredSet(const DcmItem& dataset)
{
    // The toolkit's lookups are not const (a value may be loaded from its file on first use), though they
    // change no value.
    OFString value;
    if (const_cast<DcmItem&>(dataset).findAndGetOFStringArray(DCM_SpecificCharacterSet, value, OFFalse).bad())
        return OFString();
    return normalizedSet(value);
}

// Bytes that read alike in every character set: ASCII without the escape that switches sets by ISO 2022.
bool isPlain(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x80 || byte == 0x1b)
            return false;
    }
    return true;
}

// Bytes 0x80 to 0x9F: the C1 controls, which ISO_IR 100 (and so the Latin-1 reading of a dataset that declares
// no set) does not hold; text in UTF-8 read as Latin-1 has them in most characters beyond Latin-1.
bool hasC1Controls(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x80 && byte <= 0x9f)
            return true;
    }
    return false;
}

bool hasBytesBeyondAscii(const char* bytes, size_t length)
{
    return std::any_of(bytes, bytes + length, [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; });
}

// True when every byte beyond ASCII belongs to a well-formed UTF-8 sequence: no overlong form, no surrogate,
// nothing beyond U+10FFFF, no sequence cut short.
bool isWellFormedUtf8(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The bytes that follow the lead, and the range of the first of them, which rules out the overlong
        // forms, the surrogates and what lies beyond U+10FFFF; the others are 0x80 to 0xBF.
        size_t following = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (length - i - 1 < following)
            return false;
        for (size_t k = 1; k <= following; ++k) {
            const unsigned char byte = static_cast<unsigned char>(bytes[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF))
                return false;
        }
        i += following + 1;
    }
    return true;
}

bool isPlain(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80 || c.unicode() == 0x1b)
            return false;
    }
    return true;
}

// Text that ISO_IR 100 holds: Latin-1 without the C1 controls.
bool fitsLatin1(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xff || isC1Control(c.unicode()))
            return false;
    }
    return true;
}

bool hasC1Controls(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return isC1Control(c.unicode()); });
}

// Where a set switched in by an escape sequence ends: at the value and component separators of the VR.
OFString delimitersOf(DcmEVR vr)
{
    switch (vr) {
    case EVR_PN:
        return "\\^=";
    case EVR_LT: case EVR_ST: case EVR_UT:
        return "";
    default:
        return "\\";
    }
}

// True when every value of the set is one of the Japanese code extensions (or the default repertoire).
bool isJapaneseSet(const OFString& set)
{
    size_t start = 0;
    while (true) {
        const size_t end = set.find('\\', start);
        const OFString value = set.substr(start, end == OFString_npos ? OFString_npos : end - start);
        if (!value.empty() && value != "ISO 2022 IR 6" && value != "ISO 2022 IR 13" && value != "ISO 2022 IR 87"
            && value != "ISO 2022 IR 159")
            return false;
        if (end == OFString_npos)
            return true;
        start = end + 1;
    }
}

// Text in the Japanese code extensions, which the toolkit's converter cannot open with this platform's C
// library (it has no JIS X 0208 or JIS X 0212 of their own): the escape sequences are followed here and the
// text rebuilt as EUC-JP, which holds the three Japanese sets, for Qt's decoder. Each value and each part of
// a name starts again in the single-byte set.
bool decodeJapanese(const char* bytes, size_t length, const OFString& delimiters, QString& text)
{
    enum class Set { SingleByte, Jisx0208, Jisx0212 };
    Set set = Set::SingleByte;
    QByteArray euc;
    euc.reserve(qsizetype(length) * 2);
    for (size_t i = 0; i < length;) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0x1b) {
            const OFString rest(bytes + i + 1, std::min<size_t>(3, length - i - 1));
            auto startsWith = [&rest](const char* sequence) { return rest.compare(0, strlen(sequence), sequence) == 0; };
            if (startsWith("(B") || startsWith("(J")) {
                set = Set::SingleByte;
                i += 3;
            } else if (startsWith("$B") || startsWith("$@")) {
                set = Set::Jisx0208;
                i += 3;
            } else if (startsWith("$(D")) {
                set = Set::Jisx0212;
                i += 4;
            } else if (startsWith(")I")) {
                i += 3;  // the half-width katakana in the upper half, taken below
            } else {
                return false;
            }
            continue;
        }
        if (set != Set::SingleByte && byte >= 0x21 && byte <= 0x7e && i + 1 < length) {
            if (set == Set::Jisx0212)
                euc += char(0x8f);
            euc += char(byte | 0x80);
            euc += char(static_cast<unsigned char>(bytes[i + 1]) | 0x80);
            i += 2;
            continue;
        }
        if (byte >= 0xa1 && byte <= 0xdf) {
            euc += char(0x8e);
        } else if (byte >= 0x80) {
            return false;
        } else if (delimiters.find(char(byte)) != OFString_npos || byte < 0x20) {
            set = Set::SingleByte;
        }
        euc += char(byte);
        ++i;
    }
    QStringDecoder decoder("EUC-JP");
    text = decoder.decode(euc);
    return !decoder.hasError();
}

// Text whose G1 holds one multi-byte set from the start of every value, as a single "ISO 2022 IR 149"
// (KS X 1001) or "ISO 2022 IR 58" (GB 2312) declares: its bytes are that set's EUC form once the escape
// sequences that designate it again (or ASCII into G0) are taken out. The toolkit accepts these sets only
// beside another one.
// The bytes without the escape sequences that designate the one G1 set (`designation`, what follows the
// escape) or ASCII into G0; false at any other escape sequence.
bool withoutDesignations(const char* bytes, size_t length, const char* designation, QByteArray& result)
{
    const size_t designationLength = strlen(designation);
    result.clear();
    result.reserve(qsizetype(length));
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0x1b) {
            result += bytes[i];
            continue;
        }
        const size_t rest = length - i - 1;
        if (rest >= designationLength && memcmp(bytes + i + 1, designation, designationLength) == 0)
            i += designationLength;
        else if (rest >= 2 && memcmp(bytes + i + 1, "(B", 2) == 0)
            i += 2;
        else
            return false;
    }
    return true;
}

bool decodeMultiByteG1(const char* bytes, size_t length, const char* designation, const char* codec, QString& text)
{
    QByteArray euc;
    if (!withoutDesignations(bytes, length, designation, euc))
        return false;
    QStringDecoder decoder(codec, QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return false;
    text = decoder.decode(euc);
    return !decoder.hasError();
}

// A set as the standard spells it, value by value: "iso 2022 ir 149", "ISO_IR100" or "ISO IR 100" name the
// sets the toolkit knows only as "ISO 2022 IR 149" and "ISO_IR 100".
OFString standardSpelling(const OFString& set)
{
    OFString result;
    size_t start = 0;
    while (true) {
        const size_t end = set.find('\\', start);
        OFString compact;
        for (size_t i = start; i < (end == OFString_npos ? set.length() : end); ++i) {
            const char c = set[i];
            if (c != ' ' && c != '_')
                compact += char(toupper(static_cast<unsigned char>(c)));
        }
        auto numberAfter = [&compact](const char* prefix) {
            const size_t length = strlen(prefix);
            return compact.length() > length && compact.compare(0, length, prefix) == 0
                           && compact.find_first_not_of("0123456789", length) == OFString_npos
                       ? compact.substr(length)
                       : OFString();
        };
        const OFString extension = numberAfter("ISO2022IR");
        const OFString single = numberAfter("ISOIR");
        result += !extension.empty() ? "ISO 2022 IR " + extension : !single.empty() ? "ISO_IR " + single : compact;
        if (end == OFString_npos)
            return result;
        result += '\\';
        start = end + 1;
    }
}

const char* const koreanSet = "ISO 2022 IR 149";
const char* const chineseSet = "ISO 2022 IR 58";

// The values of a set, split at its backslashes.
std::vector<OFString> setValues(const OFString& set)
{
    std::vector<OFString> values;
    size_t start = 0;
    while (true) {
        const size_t end = set.find('\\', start);
        values.push_back(set.substr(start, end == OFString_npos ? OFString_npos : end - start));
        if (end == OFString_npos)
            return values;
        start = end + 1;
    }
}

// True for Latin-9 with code extensions: "ISO 2022 IR 203", alone or beside the default repertoire. Its G1 holds
// Latin-9 from the start of every value; its escape sequences only designate it (or ASCII) again.
bool isLatin9Extension(const OFString& set)
{
    bool latin9 = false;
    for (const OFString& value : setValues(set)) {
        if (value == "ISO 2022 IR 203")
            latin9 = true;
        else if (!value.empty() && value != "ISO 2022 IR 6")
            return false;
    }
    return latin9;
}

// The set in the form it is decoded in. A single code-extension term, which the toolkit refuses alone, means
// its set from the start of every value: the default repertoire for "ISO 2022 IR 6", the Japanese and the
// multi-byte G1 sets are decoded here, any other single-byte set goes to the toolkit with the default
// repertoire beside it, so that its escape sequence is understood too.
OFString decodableSet(const OFString& declared)
{
    const OFString set = standardSpelling(declared);
    if (set.find('\\') != OFString_npos || set.compare(0, 12, "ISO 2022 IR ") != 0)
        return set;
    if (set == "ISO 2022 IR 6")
        return "ISO_IR 6";
    if (isJapaneseSet(set) || set == koreanSet || set == chineseSet)
        return set;
    return set + "\\ISO 2022 IR 6";
}

// Reads the bytes by the set into `text`. False when the set cannot decode them (a set unknown here or to the
// toolkit, bytes that the set does not hold); `text` then holds their best reading: UTF-8 with replacement
// characters, otherwise Latin-1.
bool decode(const char* bytes, size_t length, const OFString& declared, DcmEVR vr, QString& text)
{
    const auto readLatin1 = [&](bool decoded) {
        text = QString::fromLatin1(bytes, qsizetype(length));
        return decoded;
    };
    if (isPlain(bytes, length))
        return readLatin1(true);
    const OFString set = decodableSet(declared);
    // An escape sequence switches sets only under code extensions (ISO 2022): under a set without them it
    // brings in bytes of a set that the declared one does not name, and the value cannot be read.
    const bool foreignEscape = set.find("ISO 2022") == OFString_npos && memchr(bytes, 0x1b, length) != nullptr;
    switch (kindOf(set)) {
    case SetKind::Undeclared:
    case SetKind::Latin1:
        return readLatin1(!foreignEscape && !hasC1Controls(bytes, length));
    case SetKind::Utf8: {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = decoder.decode(QByteArrayView(bytes, qsizetype(length)));
        return !decoder.hasError() && !foreignEscape;
    }
    case SetKind::Latin9:
        text = fromLatin9(bytes, length);
        return !foreignEscape;
    case SetKind::Other:
        break;
    }
    if (isLatin9Extension(set)) {
        QByteArray latin9;
        if (!withoutDesignations(bytes, length, "-b", latin9))
            return readLatin1(false);
        text = fromLatin9(latin9.constData(), size_t(latin9.size()));
        return true;
    }
    if (set == koreanSet || set == chineseSet) {
        const bool korean = set == koreanSet;
        return decodeMultiByteG1(bytes, length, korean ? "$)C" : "$)A", korean ? "EUC-KR" : "GB2312", text)
               || readLatin1(false);
    }
    if (isJapaneseSet(set) && decodeJapanese(bytes, length, delimitersOf(vr), text))
        return true;
    DcmSpecificCharacterSet converter;
    OFString utf8;
    if (converter.selectCharacterSet(set, utf8Set).bad()
        || converter.convertString(bytes, length, utf8, delimitersOf(vr)).bad())
        return readLatin1(false);
    text = QString::fromUtf8(utf8.c_str(), qsizetype(utf8.length()));
    return !foreignEscape;
}

// The bytes' best reading by the set, for the system's own datasets, whose set it chose.
QString decode(const char* bytes, size_t length, const OFString& set, DcmEVR vr)
{
    QString text;
    decode(bytes, length, set, vr, text);
    return text;
}

// The text in the set's bytes; false when the set cannot hold it.
bool encode(const QString& text, const OFString& set, QByteArray& bytes)
{
    if (isPlain(text)) {
        bytes = text.toLatin1();
        return true;
    }
    switch (kindOf(set)) {
    case SetKind::Undeclared:
        return false;
    case SetKind::Latin1:
        if (!fitsLatin1(text))
            return false;
        bytes = text.toLatin1();
        return true;
    case SetKind::Utf8:
        bytes = text.toUtf8();
        return true;
    case SetKind::Latin9:
        return toLatin9(text, bytes);
    case SetKind::Other:
        break;
    }
    // The converter writes a single set only, never code extensions; of those, only GB18030 holds all Unicode,
    // the C1 controls included (the converter would write them as the bytes 0x80 to 0x9F of an ISO 8859 set).
    if (set.find('\\') != OFString_npos || (set != "GB18030" && hasC1Controls(text)))
        return false;
    DcmSpecificCharacterSet converter;
    const QByteArray utf8 = text.toUtf8();
    OFString converted;
    if (converter.selectCharacterSet(utf8Set, set).bad()
        || converter.convertString(utf8.constData(), size_t(utf8.size()), converted).bad())
        return false;
    bytes = QByteArray(converted.c_str(), qsizetype(converted.length()));
    return true;
}

// The stored bytes of an element, every value joined.
bool rawText(DcmElement& element, OFString& bytes)
{
    return element.getOFStringArray(bytes, OFFalse).good();
}

// Calls visit(element, bytes) for every element of a text VR in the dataset, nested items included, whose
// bytes are not plain, the character set itself excepted.
template <class Visit>
void forEachText(DcmItem& dataset, Visit visit)
{
    DcmStack stack;
    while (dataset.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        if (!object->isLeaf() || !isTextVr(object->ident()) || object->getTag() == DCM_SpecificCharacterSet)
            continue;
        DcmElement* element = static_cast<DcmElement*>(object);
        OFString bytes;
        if (element->getLength() == 0 || !rawText(*element, bytes) || isPlain(bytes.c_str(), bytes.length()))
            continue;
        visit(*element, bytes);
    }
}

// The set the rule chooses for the dataset's text and the extra text: none when all is plain ASCII, Latin-1
// when all fits it, otherwise UTF-8.
OFString chosenSet(DcmItem& dataset, const QString& extra)
{
    const OFString current = declaredSet(dataset);
    bool plain = isPlain(extra);
    bool latin1 = fitsLatin1(extra);
    forEachText(dataset, [&](DcmElement& element, const OFString& bytes) {
        plain = false;
        latin1 = latin1 && fitsLatin1(decode(bytes.c_str(), bytes.length(), current, element.ident()));
    });
    return plain ? OFString() : latin1 ? OFString(latin1Set) : OFString(utf8Set);
}

// Rewrites every text of the dataset from one set into the other and declares the new one; false, with
// nothing changed, when a text does not fit the new set.
bool recode(DcmItem& dataset, const OFString& from, const OFString& to)
{
    std::vector<std::pair<DcmElement*, QByteArray>> recoded;
    bool fits = true;
    forEachText(dataset, [&](DcmElement& element, const OFString& bytes) {
        QByteArray converted;
        if (fits && encode(decode(bytes.c_str(), bytes.length(), from, element.ident()), to, converted))
            recoded.emplace_back(&element, converted);
        else
            fits = false;
    });
    if (!fits)
        return false;
    for (auto& [element, bytes] : recoded)
        element->putString(bytes.constData(), Uint32(bytes.size()));
    // The default repertoire is declared by no element at all: an empty (0008,0005) is an empty Type 1C element.
    if (to.empty())
        dataset.findAndDeleteElement(DCM_SpecificCharacterSet, OFFalse, OFFalse);
    else
        dataset.putAndInsertString(DCM_SpecificCharacterSet, to.c_str(), OFTrue);
    return true;
}

// Automatic sets: those the rule itself chooses, which it may leave without a word.
bool isAutomatic(const OFString& set)
{
    const SetKind kind = kindOf(set);
    return kind == SetKind::Undeclared || kind == SetKind::Latin1 || kind == SetKind::Utf8;
}

QString setText(const OFString& set)
{
    return QString::fromLatin1(set.c_str(), qsizetype(set.length()));
}

// The set as a WARNING names it at the start of its sentence: a dataset that declares none holds the default
// repertoire.
QString setSubject(const OFString& set)
{
    if (set.empty())
        return QStringLiteral("The default repertoire (no Specific Character Set)");
    return QStringLiteral("Specific Character Set: `%1'").arg(outsideText(setText(set)));
}

// The set a dataset is written in, as a WARNING's last words name it.
QString setTarget(const OFString& set)
{
    return set.empty() ? QStringLiteral("the default repertoire") : QStringLiteral("`%1'").arg(setText(set));
}

// The terms that (0008,0005) may hold, each value alone: the single-byte sets without and with code extensions,
// the multi-byte sets and the default repertoire, which a dataset may also name by leaving the element out.
bool isDefinedTerm(const OFString& value)
{
    static const char* const terms[] = {
        "ISO_IR 6", "ISO_IR 100", "ISO_IR 101", "ISO_IR 109", "ISO_IR 110", "ISO_IR 144", "ISO_IR 127",
        "ISO_IR 126", "ISO_IR 138", "ISO_IR 148", "ISO_IR 203", "ISO_IR 166", "ISO_IR 13", "ISO_IR 192",
        "GB18030", "GBK", "ISO 2022 IR 6", "ISO 2022 IR 100", "ISO 2022 IR 101", "ISO 2022 IR 109",
        "ISO 2022 IR 110", "ISO 2022 IR 144", "ISO 2022 IR 127", "ISO 2022 IR 126", "ISO 2022 IR 138",
        "ISO 2022 IR 148", "ISO 2022 IR 203", "ISO 2022 IR 166", "ISO 2022 IR 13", "ISO 2022 IR 87",
        "ISO 2022 IR 159", "ISO 2022 IR 149", "ISO 2022 IR 58"};
    return std::any_of(std::begin(terms), std::end(terms), [&value](const char* term) { return value == term; });
}

// Whether every value of a set is a defined term; only the first of several may be empty (the default
// repertoire before the code extensions).
bool isDefinedSet(const OFString& set)
{
    const std::vector<OFString> values = setValues(set);
    for (size_t i = 0; i < values.size(); ++i) {
        if (!isDefinedTerm(values[i]) && !(values[i].empty() && i == 0))
            return false;
    }
    return true;
}

// (0008,0005) as the configuration wrote it. The rule may declare the same set itself, but only a set that the
// configuration asked for is worth a WARNING when a value moves the dataset to another one; the element's own
// class keeps that through every copy of the dataset (a suspended job's).
class ConfiguredCharacterSet : public DcmCodeString {
public:
    using DcmCodeString::DcmCodeString;
    DcmObject* clone() const override { return new ConfiguredCharacterSet(*this); }
};

OFCondition putConfiguredSet(DcmItem& dataset, const OFString& set)
{
    auto element = std::make_unique<ConfiguredCharacterSet>(DcmTag(DCM_SpecificCharacterSet));
    OFCondition status = element->putOFStringArray(set);
    if (status.good())
        status = dataset.insert(element.get(), OFTrue);
    if (status.good())
        element.release();
    return status;
}

bool isConfiguredSet(const DcmItem& dataset)
{
    DcmElement* element = nullptr;
    return const_cast<DcmItem&>(dataset).findAndGetElement(DCM_SpecificCharacterSet, element, OFFalse).good()
           && dynamic_cast<ConfiguredCharacterSet*>(element) != nullptr;
}

// Writes the character set the configuration asks for, when every text fits it. The default repertoire, asked
// for as an empty value or as "ISO_IR 6" (which names it but is no defined term of the element), is kept as an
// empty element, so that a value that leaves it later is said as for any set the configuration chose; a
// dataset that leaves the service does not hold it (removeEmptyCharacterSet).
OFCondition changeCharacterSet(DcmItem& dataset, const QString& value)
{
    const OFString requested = normalizedSet(OFString(toDicomText(value).constData()));
    const OFString current = declaredSet(dataset);
    const bool defined = isDefinedSet(requested);
    const OFString target = requested == "ISO_IR 6" ? OFString() : requested;
    if (defined && (target == current || recode(dataset, current, target)))
        return putConfiguredSet(dataset, target);
    const OFString chosen = chosenSet(dataset, QString());
    if (!defined)
        logWarning(QStringLiteral("%1 is not a defined term. Writing the dataset in: %2.")
                       .arg(setSubject(requested), setTarget(chosen)));
    else
        logWarning(QStringLiteral("%1 cannot hold every text of the dataset. Writing it in: %2.")
                       .arg(setSubject(requested), setTarget(chosen)));
    if (!recode(dataset, current, chosen))
        return EC_IllegalCall;
    return EC_Normal;
}

// The most characters that one value of the VR holds (of a PN, each of its component groups); 0 for a VR
// without such a bound.
int maximumLength(DcmEVR vr)
{
    switch (vr) {
    case EVR_AS:
        return 4;
    case EVR_DA:
        return 8;
    case EVR_IS:
        return 12;
    case EVR_TM:
        return 14;
    case EVR_AE: case EVR_CS: case EVR_DS: case EVR_SH:
        return 16;
    case EVR_DT:
        return 26;
    case EVR_LO: case EVR_PN: case EVR_UI:
        return 64;
    case EVR_ST:
        return 1024;
    case EVR_LT:
        return 10240;
    default:
        return 0;
    }
}

// Characters as the standard counts them: a character outside the Basic Multilingual Plane is one.
qsizetype characterCount(QStringView text)
{
    qsizetype count = 0;
    for (const QChar c : text)
        count += c.isLowSurrogate() ? 0 : 1;
    return count;
}

// The multiplicity that the data dictionary gives the tag, as it reads ("1", "1-3"); empty when the tag has
// no entry or any number of values is allowed.
QString allowedValues(const DcmTag& tag)
{
    const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
    const DcmDictEntry* entry = dictionary.findEntry(tag, tag.getPrivateCreator());
    const int minimum = entry == nullptr ? 0 : entry->getVMMin();
    const int maximum = entry == nullptr ? DcmVariableVM : entry->getVMMax();
    dcmDataDict.rdunlock();
    if (maximum == DcmVariableVM)
        return QString();
    return minimum == maximum || minimum < 1 ? QString::number(maximum) : QStringLiteral("%1-%2").arg(minimum).arg(maximum);
}

// A value that the dataset holds all the same but an instance may not: more values than the tag allows, or a
// value (of a PN, a component group) longer than its VR allows. Each gets a WARNING; the value is stored as
// written, as the toolkit and other systems store it.
void warnIfUnfit(const DcmTag& tag, const QString& value)
{
    const DcmEVR vr = tag.getEVR();
    if (value.isEmpty())
        return;
    // LT, ST and UT hold one value, in which a backslash is a character.
    const bool oneValue = vr == EVR_LT || vr == EVR_ST || vr == EVR_UT;
    const QList<QStringView> values = oneValue ? QList<QStringView>{QStringView(value)}
                                               : QStringView(value).split(QLatin1Char('\\'));
    const QString allowed = allowedValues(tag);
    if (!allowed.isEmpty() && values.size() > allowed.section(QLatin1Char('-'), -1).toInt())
        logWarning(QStringLiteral("Value `%1' of `%2' has %3 values; the tag allows %4.")
                       .arg(outsideText(value), tagName(tag), QString::number(values.size()), allowed));
    const int limit = maximumLength(vr);
    if (limit == 0)
        return;
    qsizetype longest = 0;
    for (const QStringView one : values) {
        if (vr != EVR_PN) {
            longest = std::max(longest, characterCount(one));
            continue;
        }
        for (const QStringView group : one.split(QLatin1Char('=')))
            longest = std::max(longest, characterCount(group));
    }
    if (longest > limit)
        logWarning(QStringLiteral("Value `%1' of `%2' is longer than its VR allows: %3 characters in one %4; %5 "
                                  "allows %6.")
                       .arg(outsideText(value), tagName(tag), QString::number(longest),
                            vr == EVR_PN ? QStringLiteral("component group") : QStringLiteral("value"),
                            QString::fromLatin1(DcmVR(vr).getVRName()), QString::number(limit)));
}

// The value representations whose text is written in the dataset's character set; every other one takes the
// default repertoire alone.
bool takesCharacterSet(DcmEVR vr)
{
    switch (vr) {
    case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_UC: case EVR_UT:
        return true;
    default:
        return false;
    }
}

bool isAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// An IRI as the URI it stands for: every character outside ASCII as the percent-encoded bytes of its UTF-8
// form (a u with diaeresis as "%C3%BC").
QString percentEncoded(const QString& text)
{
    QString result;
    for (const char byte : text.toUtf8()) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x80)
            result += QLatin1Char(byte);
        else
            result += QLatin1Char('%') + QStringLiteral("%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return result;
}

// Reads one top-level element as text: all its values (firstOnly false) or only the first one. All values are
// read only from text value representations; the first value alone from any that has a text form.
bool readText(const DcmItem& dataset, const DcmTagKey& tag, bool firstOnly, QString& value)
{
    DcmItem& readable = const_cast<DcmItem&>(dataset);
    DcmElement* element = nullptr;
    if (readable.findAndGetElement(tag, element, OFFalse).bad() || element == nullptr)
        return false;
    if ((!firstOnly && !isTextVr(element->ident())) || element->getLength() == 0)
        return false;
    OFString text;
    // All values: as stored. The first value alone: with the leading and trailing blanks that the value
    // representation does not keep removed, as the toolkit hands out a single value.
    const OFCondition status = firstOnly ? element->getOFString(text, 0, OFTrue) : element->getOFStringArray(text, OFFalse);
    if (status.bad())
        return false;
    value = decode(text.c_str(), text.length(), declaredSet(dataset), element->ident());
    return true;
}

} // namespace

bool readTagText(const DcmItem& dataset, const DcmTagKey& tag, QString& value)
{
    return readText(dataset, tag, false, value);
}

bool readFirstTagText(const DcmItem& dataset, const DcmTagKey& tag, QString& value)
{
    return readText(dataset, tag, true, value);
}

QString elementText(const DcmItem& dataset, DcmElement& element)
{
    OFString bytes;
    if (element.getLength() == 0 || !rawText(element, bytes))
        return QString();
    return decode(bytes.c_str(), bytes.length(), declaredSet(dataset), element.ident());
}

UndeclaredReading undeclaredReading(const DcmItem& dataset)
{
    UndeclaredReading reading;
    if (kindOf(decodableSet(declaredSet(dataset))) != SetKind::Undeclared)
        return reading;
    bool utf8 = true;
    DcmItem& readable = const_cast<DcmItem&>(dataset);
    for (DcmObject* object = readable.nextInContainer(nullptr); object != nullptr;
         object = readable.nextInContainer(object)) {
        if (!isTextVr(object->ident()) || object->getTag() == DCM_SpecificCharacterSet || object->getLength() == 0)
            continue;
        char* value = nullptr;
        Uint32 length = 0;
        if (static_cast<DcmElement*>(object)->getString(value, length).bad() || value == nullptr
            || !hasBytesBeyondAscii(value, length))
            continue;
        if (reading.set.isEmpty())
            reading.firstValue = object->getTag();
        reading.set = QString::fromLatin1(latin1Set);
        utf8 = utf8 && isWellFormedUtf8(value, length);
    }
    if (!reading.set.isEmpty() && utf8)
        reading.set = QString::fromLatin1(utf8Set);
    return reading;
}

bool readPeerText(const DcmItem& dataset, DcmElement& element, const UndeclaredReading& undeclared, QString& text)
{
    OFString bytes;
    text.clear();
    if (element.getLength() == 0 || !rawText(element, bytes))
        return true;
    const OFString declared = declaredSet(dataset);
    const bool readUndeclared = !undeclared.set.isEmpty() && kindOf(decodableSet(declared)) == SetKind::Undeclared;
    const OFString set = readUndeclared ? OFString(undeclared.set.toLatin1().constData()) : declared;
    if (decode(bytes.c_str(), bytes.length(), set, element.ident(), text))
        return true;
    // A term that names no set is unknown, whatever the bytes.
    const char* const warning = isDefinedSet(standardSpelling(declared))
        ? "%1 cannot decode the value of `%2'. Leaving it out."
        : "%1 is not a defined term and cannot decode the value of `%2'. Leaving it out.";
    logWarning(QString::fromLatin1(warning).arg(setSubject(declared), tagName(element.getTag())));
    text.clear();
    return false;
}

QString elementLogText(const DcmItem& dataset, DcmElement& element)
{
    // Each character of a value takes at least one byte of its UTF-8 form, except the escape sequences of an
    // ISO 2022 set: twice the limit of stored bytes gives a full line in any set.
    const std::size_t readLimit = std::size_t(outsideTextLimit) * 2;
    const std::size_t length = element.getLength();
    if (length <= readLimit)
        return outsideText(elementText(dataset, element));

    // Only the beginning of a long value is read and decoded: a value sent by a peer may be many megabytes.
    OFString bytes;
    std::size_t left = 0;
    char* value = nullptr;
    Uint32 valueLength = 0;
    if (element.isaString()) {
        if (element.getString(value, valueLength).bad() || value == nullptr)
            return QString();
        std::size_t taken = std::min<std::size_t>(valueLength, readLimit);
        const OFString set = declaredSet(dataset);
        const SetKind kind = kindOf(decodableSet(set));
        // A UTF-8 value is cut between two characters.
        if (kind == SetKind::Utf8)
            while (taken > 0 && (static_cast<unsigned char>(value[taken]) & 0xC0) == 0x80)
                --taken;
        bytes.assign(value, taken);
        // The bytes left out are counted in UTF-8, as outsideText counts: a Latin-1 byte outside ASCII takes
        // two, and so does a Latin-9 one but the euro sign, which takes three. Other sets are counted as stored.
        const bool latin = kind == SetKind::Undeclared || kind == SetKind::Latin1 || kind == SetKind::Latin9;
        for (std::size_t i = taken; i < valueLength; ++i) {
            const unsigned char byte = static_cast<unsigned char>(value[i]);
            left += !latin || byte < 0x80 ? 1 : kind == SetKind::Latin9 && byte == 0xA4 ? 3 : 2;
        }
    } else {
        // Binary values in their text form, one after the other, as far as the line reaches.
        const unsigned long count = element.getNumberOfValues();
        unsigned long position = 0;
        for (; position < count && bytes.length() < readLimit; ++position) {
            OFString one;
            if (element.getOFString(one, position).bad())
                break;
            if (position > 0)
                bytes += '\\';
            bytes += one;
        }
        // What is left is counted in the bytes the values take as stored.
        if (count > 0)
            left = std::size_t(double(length) * double(count - position) / double(count));
    }
    return outsideTextOfHead(decode(bytes.c_str(), bytes.length(), declaredSet(dataset), element.ident()).toUtf8(),
                             qint64(left));
}

void removeEmptyCharacterSet(DcmItem& dataset)
{
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_SpecificCharacterSet, element, OFFalse).good() && element != nullptr
        && element->getLength() == 0)
        dataset.findAndDeleteElement(DCM_SpecificCharacterSet, OFFalse, OFFalse);
}

QString storableText(const QString& text)
{
    const qsizetype end = text.indexOf(QChar(0));
    return end < 0 ? text : text.left(end);
}

OFCondition writeTagText(DcmItem& dataset, const DcmTag& tag, const QString& text)
{
    QString value = storableText(text);
    // An escape is no character of any text: in a value of a set without code extensions, which are the only
    // sets written here, a reader would take it for the start of an escape sequence that switches sets. The
    // value is left out, as a peer's value with one is.
    if (value.contains(QChar(0x1b))) {
        logWarning(QStringLiteral("%1 cannot decode the value of `%2'. Leaving it out.")
                       .arg(setSubject(declaredSet(dataset)), tagName(tag)));
        return EC_Normal;
    }
    if (tag == DCM_SpecificCharacterSet)
        return changeCharacterSet(dataset, value);
    const DcmEVR vr = tag.getEVR();
    // A value representation that takes no character set holds ASCII only. A URI's other characters are written
    // as the URI that the IRI maps to; any other value is written as it stands, and an instance may not hold it.
    QString outsideAscii;
    if (!takesCharacterSet(vr) && !isAscii(value)) {
        if (vr == EVR_UR) {
            const QString encoded = percentEncoded(value);
            outsideAscii = QStringLiteral("Value `%1' of `%2' has characters outside ASCII, which UR does not allow. "
                                          "Writing them percent-encoded as UTF-8: `%3'.")
                               .arg(outsideText(value), tagName(tag), outsideText(encoded));
            value = encoded;
        } else {
            outsideAscii = QStringLiteral("Value `%1' of `%2' has characters outside ASCII, which %3 does not allow.")
                               .arg(outsideText(value), tagName(tag), QString::fromLatin1(DcmVR(vr).getVRName()));
        }
    }
    // Only text value representations carry a character set; any other takes the text's 8-bit form, which
    // the toolkit converts or refuses.
    if (!isTextVr(vr)) {
        const OFCondition status = dataset.putAndInsertString(tag, toDicomText(value).constData(), OFTrue);
        if (status.good() && !outsideAscii.isEmpty())
            logWarning(outsideAscii);
        return status;
    }
    const OFString current = declaredSet(dataset);
    QByteArray bytes;
    if (!encode(value, current, bytes)) {
        // The element the value replaces has no say in the dataset's new set.
        dataset.findAndDeleteElement(tag, OFFalse, OFFalse);
        const OFString chosen = chosenSet(dataset, value);
        // Every move has its line, so that the log's last word on the set is what the dataset holds: a set the
        // rule chose moves on at INFO, one the configuration asked for with a WARNING.
        const QString move = QStringLiteral("%1 cannot hold the value of `%2'. Writing the dataset in: %3.")
                                 .arg(setSubject(current), tagName(tag), setTarget(chosen));
        if (!isAutomatic(current) || isConfiguredSet(dataset))
            logWarning(move);
        else
            logInfo(move);
        if (!recode(dataset, current, chosen) || !encode(value, chosen, bytes))
            return EC_IllegalCall;
    }
    const OFCondition status = dataset.putAndInsertString(tag, bytes.constData(), OFTrue);
    if (status.good()) {
        if (!outsideAscii.isEmpty())
            logWarning(outsideAscii);
        warnIfUnfit(tag, value);
    }
    return status;
}

QByteArray toDicomText(const QString& text)
{
    return text.toLatin1();
}

QString fromDicomText(const std::string& text)
{
    return QString::fromLatin1(text.c_str());
}
