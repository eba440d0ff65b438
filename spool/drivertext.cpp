/*
 * Turns bytes from the printer driver into text, whole or line by line, and names into log text.
 * Every path asks isValidUtf8 first and falls back to decodeWindows1252 where the bytes are not
 * UTF-8. decodeTextLines decodes UTF-16 or UTF-32 marked data itself and hands all other data to
 * decodeDriverLines.
 */
#include "spool/drivertext.h"

#include <QStringConverter>
#include <QStringDecoder>

#include <optional>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five bytes it leaves undefined map to the
// C1 control of the same value, as the Windows conversion does.
const char16_t windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString decodeWindows1252(const QByteArray& bytes)
{
    // Each byte gives exactly one character, so the text is sized up front and filled in place.
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        *out++ = (c >= 0x80 && c < 0xA0) ? QChar(windows1252High[c - 0x80]) : QChar(c);
    }
    return text;
}

} // namespace

bool isValidUtf8(const QByteArray& bytes)
{
    // Stateless: each call judges its bytes alone, carrying nothing over from an earlier call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

QString nameShown(const QByteArray& bytes)
{
    if (isValidUtf8(bytes))
        return QString::fromUtf8(bytes);
    QString shown;
    for (qsizetype i = 0; i < bytes.size();) {
        const unsigned char lead = static_cast<unsigned char>(bytes.at(i));
        // The length of the sequence that the lead byte starts; 1 for a byte that starts none.
        const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const QByteArray sequence = bytes.mid(i, length);
        if (sequence.size() == length && (lead < 0x80 || (length > 1 && isValidUtf8(sequence)))) {
            shown += QString::fromUtf8(sequence);
            i += length;
        } else {
            // Only the lead byte is escaped and the scan moves on by one, so a valid sequence just
            // after a broken one still shows as text.
            shown += QStringLiteral("\\x%1").arg(lead, 2, 16, QLatin1Char('0'));
            ++i;
        }
    }
    return shown;
}

QString decodeDriverText(const QByteArray& bytes)
{
    if (isValidUtf8(bytes)) {
        // A byte order mark is not part of the text.
        const bool bom = bytes.startsWith("\xEF\xBB\xBF");
        return QString::fromUtf8(bom ? bytes.mid(3) : bytes);
    }
    return decodeWindows1252(bytes);
}

QStringList decodeDriverLines(const QByteArray& bytes)
{
    qsizetype start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    qsizetype size = bytes.size();
    // One trailing LF is dropped: "a\nb\n" has size 3 after this, giving "a" and "b", not a third
    // empty line.
    if (size > start && bytes.at(size - 1) == '\n')
        --size;
    QStringList lines;
    // Empty input, or input holding only the mark, gives no lines.
    if (start >= bytes.size())
        return lines;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    for (;;) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0 || end > size)
            end = size;
        QByteArray line = bytes.mid(start, end - start);
        line.replace("\r", "");
        QString decoded = decoder.decode(line);
        if (decoder.hasError()) {
            // Clears the error so that the next line is judged on its own.
            decoder.resetState();
            decoded = decodeWindows1252(line);
        }
        lines.append(decoded);
        if (end >= size)
            break;
        start = end + 1;
    }
    return lines;
}

QStringList decodeTextLines(const QByteArray& bytes)
{
    const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(bytes);
    if (!marked || *marked == QStringConverter::Utf8)
        return decodeDriverLines(bytes);
    // The decoder takes the mark out.
    QString text = QStringDecoder(*marked).decode(bytes);
    text.remove(QLatin1Char('\r'));
    // Text holding only a mark decodes to nothing; splitting it would give one empty line instead
    // of none.
    if (text.isEmpty())
        return {};
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}
