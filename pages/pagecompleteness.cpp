#include "pages/pagecompleteness.h"

#include "core/platform.h"

#include <QIODevice>
#include <QtEndian>

namespace {

// How much of a file's end is looked at for its closing marker: writers may pad a little after it.
constexpr qint64 tailBytes = 4096;

QByteArray readAt(QIODevice& file, qint64 offset, qint64 length)
{
    if (offset < 0 || offset > file.size() || !file.seek(offset))
        return QByteArray();
    return file.read(length);
}

QByteArray tail(QIODevice& file)
{
    const qint64 size = file.size();
    return readAt(file, qMax<qint64>(0, size - tailBytes), qMin(size, tailBytes));
}

bool cutShort(QString* reason)
{
    setReason(reason, QStringLiteral("the file ends before its picture"));
    return false;
}

// A TIFF's first image: the end of its last strip or tile must lie within the file.
bool tiffIsWhole(QIODevice& file, QString* reason)
{
    const QByteArray header = readAt(file, 0, 8);
    if (header.size() < 8)
        return cutShort(reason);
    const bool little = header.startsWith("II");
    const auto u16 = [little](const char* p) {
        return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
    };
    const auto u32 = [little](const char* p) {
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    };
    const qint64 size = file.size();
    const qint64 ifd = u32(header.constData() + 4);
    const QByteArray count = readAt(file, ifd, 2);
    if (count.size() < 2)
        return cutShort(reason);
    const int entries = u16(count.constData());
    // The directory's entries and the offset of the next one after them.
    const QByteArray table = readAt(file, ifd + 2, qint64(entries) * 12 + 4);
    if (table.size() < qint64(entries) * 12 + 4)
        return cutShort(reason);
    // The values of a SHORT or LONG field, in place or at their offset (bounded: a page has few strips).
    const auto values = [&](int tag, QList<quint32>* out) {
        for (int i = 0; i < entries; ++i) {
            const char* entry = table.constData() + i * 12;
            if (u16(entry) != tag)
                continue;
            const int type = u16(entry + 2);
            const quint32 n = u32(entry + 4);
            const int width = type == 3 ? 2 : type == 4 ? 4 : 0;
            if (width == 0 || n > 1000000)
                return false;
            const qint64 bytes = qint64(n) * width;
            const QByteArray data = bytes <= 4 ? QByteArray(entry + 8, 4) : readAt(file, u32(entry + 8), bytes);
            if (data.size() < bytes)
                return false;
            for (quint32 k = 0; k < n; ++k)
                out->append(width == 2 ? u16(data.constData() + k * 2) : u32(data.constData() + k * 4));
            return true;
        }
        return false;
    };
    QList<quint32> offsets;
    QList<quint32> counts;
    if (!(values(273, &offsets) && values(279, &counts)) && !(values(324, &offsets) && values(325, &counts)))
        return true; // no strips to measure: left to the page reader
    if (offsets.size() != counts.size())
        return cutShort(reason);
    for (int i = 0; i < offsets.size(); ++i) {
        if (qint64(offsets.at(i)) + counts.at(i) > size)
            return cutShort(reason);
    }
    return true;
}

// A PNG: its chunks, walked by their lengths from the signature on, reach the IEND chunk within the file. The
// walk is bounded (a crafted file of millions of empty chunks): past the bound the page reader judges the file.
bool pngIsWhole(QIODevice& file, QString* reason)
{
    constexpr int chunkLimit = 100000;
    const qint64 size = file.size();
    int chunks = 0;
    for (qint64 offset = 8; offset + 12 <= size; ++chunks) {
        if (chunks == chunkLimit)
            return true;
        const QByteArray chunk = readAt(file, offset, 8);
        if (chunk.size() < 8)
            break;
        if (chunk.mid(4, 4) == "IEND")
            return true;
        offset += 12 + qint64(qFromBigEndian<quint32>(chunk.constData()));
    }
    return cutShort(reason);
}

} // namespace

bool pageFileIsWhole(QIODevice& file, QString* reason)
{
    const QByteArray head = readAt(file, 0, 16);
    const qint64 size = file.size();
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return pngIsWhole(file, reason);
    if (head.startsWith("\xff\xd8"))
        return tail(file).contains("\xff\xd9") ? true : cutShort(reason);
    if (head.startsWith("GIF8")) {
        QByteArray end = tail(file);
        while (end.endsWith('\0'))
            end.chop(1);
        return end.endsWith('\x3b') ? true : cutShort(reason);
    }
    if (head.startsWith("BM") && head.size() >= 6) {
        const quint32 declared = qFromLittleEndian<quint32>(head.constData() + 2);
        return declared == 0 || size >= qint64(declared) ? true : cutShort(reason);
    }
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4)))
        return tiffIsWhole(file, reason);
    return true;
}

PageShape pageShape(QIODevice& file, QString* reason)
{
    const QByteArray head = readAt(file, 0, 16);
    const bool known = head.startsWith("\x89PNG\r\n\x1a\n") || head.startsWith("\xff\xd8") || head.startsWith("GIF8")
        || head.startsWith("BM") || head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4));
    if (!known)
        return PageShape::Unknown;
    return pageFileIsWhole(file, reason) ? PageShape::Whole : PageShape::Cut;
}
