#include "pages/pagecompleteness.h"

#include "core/log.h"
#include "core/platform.h"

#include <QIODevice>
#include <QSet>
#include <QtEndian>

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const QString cutShort = QStringLiteral("the file is cut short");

PageShape cut(QString* reason, const QString& text)
{
    setReason(reason, text);
    return PageShape::Cut;
}

PageShape unknown(QString* reason, const QString& text)
{
    setReason(reason, text);
    return PageShape::Unknown;
}

PageShape noStructure(QString* reason)
{
    return unknown(reason, QStringLiteral("the file's format has no structure that tells where its picture ends"));
}

PageShape unjudgeable(QString* reason, const QString& text)
{
    setReason(reason, text);
    return PageShape::Unjudgeable;
}

// `length` bytes at `offset`, never past `size` (the file's size when the answer began).
QByteArray readAt(QIODevice& file, qint64 size, qint64 offset, qint64 length)
{
    if (offset < 0 || length <= 0 || offset >= size || !file.seek(offset))
        return QByteArray();
    return file.read(std::min(length, size - offset));
}

// The bytes of a file read front to back in large chunks, from where the device stands, at most `limit` of them.
class ByteStream {
public:
    ByteStream(QIODevice& device, qint64 limit) : device_(device), left_(limit) {}

    bool next(uchar& byte)
    {
        if (!fill())
            return false;
        byte = uchar(chunk_.at(at_++));
        return true;
    }

    bool skip(qint64 count)
    {
        while (count > 0) {
            if (!fill())
                return false;
            const qint64 step = std::min<qint64>(count, chunk_.size() - at_);
            at_ += int(step);
            count -= step;
        }
        return true;
    }

    // Moves past every byte up to and including the next 0xFF; false when the file ends first.
    bool skipPastFF()
    {
        while (fill()) {
            const char* start = chunk_.constData() + at_;
            const void* found = std::memchr(start, 0xff, size_t(chunk_.size() - at_));
            if (found != nullptr) {
                at_ += int(static_cast<const char*>(found) - start) + 1;
                return true;
            }
            at_ = int(chunk_.size());
        }
        return false;
    }

private:
    bool fill()
    {
        if (at_ < chunk_.size())
            return true;
        chunk_ = left_ > 0 ? device_.read(std::min<qint64>(left_, 1 << 20)) : QByteArray();
        left_ -= chunk_.size();
        at_ = 0;
        return !chunk_.isEmpty();
    }

    QIODevice& device_;
    qint64 left_;
    QByteArray chunk_;
    int at_ = 0;
};

// --- PNG ---

// Its chunks, walked by their lengths from the signature on, reach the IEND chunk within the file: Qt reads no
// PNG without one (libpng reads to it), and reads one whose IEND chunk lacks its checksum, so the chunk's
// length and type are enough. The walk is bounded (a crafted file of millions of empty chunks): past the bound
// the page reader judges the file (which it reads only up to an IEND chunk).
PageShape pngShape(QIODevice& file, qint64 size, QString* reason)
{
    constexpr int chunkLimit = 100000;
    int chunks = 0;
    for (qint64 offset = 8; offset + 8 <= size; ++chunks) {
        if (chunks == chunkLimit)
            return unjudgeable(reason, QStringLiteral("the PNG has more than %1 chunks").arg(chunkLimit));
        const QByteArray chunk = readAt(file, size, offset, 8);
        if (chunk.size() < 8)
            break;
        if (chunk.mid(4, 4) == "IEND")
            return PageShape::Whole;
        offset += 12 + qint64(qFromBigEndian<quint32>(chunk.constData()));
    }
    // The words the job's wait has always given for a page cut short.
    return cut(reason, QStringLiteral("the file ends before its picture"));
}

// --- JPEG ---

// Reads the next marker's code as libjpeg finds it: bytes up to a 0xFF are passed over (libjpeg warns of
// extraneous bytes and reads on), fill bytes are skipped, and a 0xFF followed by a stuffed zero or a restart
// marker belongs to a scan's entropy-coded data. False when the file ends first.
bool nextJpegMarker(ByteStream& bytes, uchar& marker)
{
    for (;;) {
        if (!bytes.skipPastFF())
            return false;
        do {
            if (!bytes.next(marker))
                return false;
        } while (marker == 0xff);
        if (marker != 0x00 && (marker < 0xd0 || marker > 0xd7))
            return true;
    }
}

// Whether libjpeg passes over a segment of the marker whose length is below 2 (as one of no bytes): an application
// segment, a comment or a number of lines. Any other such segment libjpeg refuses.
bool jpegSkipsShortSegment(uchar marker)
{
    return (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe || marker == 0xdc;
}

// Walks a JPEG's markers from the start of image to the end of image, skipping each segment by its length (so
// that the end-of-image marker of an Exif thumbnail inside APP1 is never taken for the file's own) and each
// scan's entropy-coded data up to the marker that ends it. Whole at the end-of-image marker, whatever follows.
// A structure that libjpeg refuses (a second start of image, a short segment it does not pass over) is no
// question of length: Unjudgeable.
PageShape jpegShape(QIODevice& file, qint64 size, QString* reason)
{
    const QString ended = QStringLiteral("the JPEG data ends before its end-of-image marker: ") + cutShort;
    if (!file.seek(0))
        return cut(reason, ended);
    ByteStream bytes(file, size);
    if (!bytes.skip(2))
        return cut(reason, ended);
    for (;;) {
        uchar marker = 0;
        if (!nextJpegMarker(bytes, marker))
            return cut(reason, ended);
        if (marker == 0xd9)
            return PageShape::Whole;
        if (marker == 0x01)  // TEM: no segment
            continue;
        if (marker == 0xd8)
            return unjudgeable(reason, QStringLiteral("the JPEG data is damaged: a second start-of-image marker"));
        uchar high = 0;
        uchar low = 0;
        if (!bytes.next(high) || !bytes.next(low))
            return cut(reason, ended);
        const int length = high << 8 | low;
        if (length < 2 && !jpegSkipsShortSegment(marker))
            return unjudgeable(reason, QStringLiteral("the JPEG data is damaged: a segment of length %1").arg(length));
        // A scan's entropy-coded data follows its header; the next marker search passes over it.
        if (!bytes.skip(length - 2))
            return cut(reason, ended);
    }
}

// --- GIF ---

// Moves past a run of data sub-blocks up to and including their zero-length terminator.
bool skipGifSubBlocks(ByteStream& bytes)
{
    for (;;) {
        uchar length = 0;
        if (!bytes.next(length))
            return false;
        if (length == 0)
            return true;
        if (!bytes.skip(length))
            return false;
    }
}

// Walks a GIF's blocks: header, logical screen descriptor, global colour table, extensions with their
// sub-blocks, then the first image's descriptor, local colour table, LZW minimum code size and data sub-blocks
// up to their terminator. Whole there: Qt reads a GIF without its trailer, and with anything after it. (A GIF
// that lacks only that last terminator is read by Qt as well when its data holds every pixel; telling so would
// take decoding its data, so such a file is called cut.)
PageShape gifShape(QIODevice& file, qint64 size, QString* reason)
{
    const QString ended = QStringLiteral("the GIF data ends before the end of its image's data: ") + cutShort;
    if (!file.seek(0))
        return cut(reason, ended);
    ByteStream bytes(file, size);
    uchar screen[13];
    for (uchar& byte : screen) {
        if (!bytes.next(byte))
            return cut(reason, ended);
    }
    if ((screen[10] & 0x80) != 0 && !bytes.skip(3 << ((screen[10] & 7) + 1)))
        return cut(reason, ended);
    for (;;) {
        uchar block = 0;
        if (!bytes.next(block))
            return cut(reason, ended);
        if (block == 0x21) {  // extension: its label, then its sub-blocks
            if (!bytes.skip(1) || !skipGifSubBlocks(bytes))
                return cut(reason, ended);
        } else if (block == 0x2c) {  // image descriptor: position, size, flags
            uchar descriptor[9];
            for (uchar& byte : descriptor) {
                if (!bytes.next(byte))
                    return cut(reason, ended);
            }
            if ((descriptor[8] & 0x80) != 0 && !bytes.skip(3 << ((descriptor[8] & 7) + 1)))
                return cut(reason, ended);
            // The LZW minimum code size, then the image's data.
            if (!bytes.skip(1) || !skipGifSubBlocks(bytes))
                return cut(reason, ended);
            return PageShape::Whole;
        } else if (block == 0x3b) {  // the trailer before any image: nothing more to come
            return PageShape::Whole;
        } else {
            // Qt's reader reads no such file.
            return unjudgeable(reason, QStringLiteral("the GIF data is damaged: a block starts with the byte %1")
                                       .arg(int(block)));
        }
    }
}

// --- TIFF ---

// A TIFF number of `size` bytes in the file's byte order.
quint64 tiffNumber(const char* bytes, int size, bool bigEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | uchar(bytes[bigEndian ? i : size - 1 - i]);
    return value;
}

// The bytes of one value of a TIFF field type; 0 for a type libtiff does not know (it ignores such an entry).
int tiffTypeSize(quint64 type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8; // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
    }
}

// libtiff finds no more entries in a directory than this (a sanity check of its own).
constexpr quint64 tiffEntryLimit = 4096;

// A page is one image, and the page reader refuses a file of several whatever their shape: a chain of more
// directories than this is not followed to its end.
constexpr int tiffDirectoryLimit = 1024;

struct TiffFormat {
    bool bigEndian = false;
    bool bigTiff = false;
    int offsetSize() const { return bigTiff ? 8 : 4; }
    // No directory can lie inside the header (its byte order, version and the first directory's offset).
    int headerSize() const { return bigTiff ? 16 : 8; }
    // The number of a directory's entries; an entry's count and value (or its values' offset) take offsetSize.
    int countSize() const { return bigTiff ? 8 : 2; }
    int entrySize() const { return bigTiff ? 20 : 12; }
};

// What the reasons call the directory of the image `index` (0 the first).
QString tiffDirectoryName(int index)
{
    return index == 0 ? QStringLiteral("its first directory") : QStringLiteral("the directory of its next image");
}

// Whether the page reader reads the value of a tag: Qt's TIFF reader asks libtiff for it, or libtiff reads it to
// decode the pixels (through its strips or tiles, its codecs, or its RGBA conversion, which Qt's reader uses for
// some kinds of pixels). libtiff reads every tag it knows while it reads a directory, but passes over a value
// past the file's end with a warning: a value that the reader takes from the file (a colour map, a resolution,
// a colour profile) would be lost, and the page read otherwise than the whole file; any other tag's value (a
// private tag, a note of the writer, the date, an Exif or XMP block, the offsets of sub-directories, which the
// reader does not follow) changes nothing of the page, whether it lies within the file or not.
bool tiffReaderReads(quint64 tag)
{
    switch (tag) {
    // Asked for by Qt's reader (libqtiff's calls of TIFFGetField).
    case 256: case 257:             // ImageWidth, ImageLength
    case 258: case 277: case 339:   // BitsPerSample, SamplesPerPixel, SampleFormat
    case 262: case 338:             // PhotometricInterpretation, ExtraSamples
    case 274:                       // Orientation
    case 282: case 283: case 296:   // XResolution, YResolution, ResolutionUnit
    case 320:                       // ColorMap
    case 322: case 323:             // TileWidth, TileLength
    case 34675:                     // ICCProfile
    // Read by libtiff to find and decode the pixels.
    case 259: case 266: case 284:   // Compression, FillOrder, PlanarConfiguration
    case 273: case 278: case 279:   // StripOffsets, RowsPerStrip, StripByteCounts
    case 324: case 325:             // TileOffsets, TileByteCounts
    case 292: case 293: case 317:   // T4Options, T6Options, Predictor
    case 318: case 332:             // WhitePoint, InkSet (its RGBA conversion of CIE L*a*b* and of inks)
    case 347:                       // JPEGTables
    case 512: case 513: case 514: case 515: case 517: case 518: case 519: case 520:
    case 521:                       // the tags of old-style JPEG
    case 529: case 530: case 531: case 532: // YCbCrCoefficients, YCbCrSubSampling, YCbCrPositioning,
                                            // ReferenceBlackWhite
    case 32997: case 32998:         // ImageDepth, TileDepth
        return true;
    default:
        return false;
    }
}

// Whether the out-of-line values of a directory's entries (its `table`) that the page reader reads lie within
// the file.
PageShape tiffValuesShape(qint64 size, const TiffFormat& format, const QByteArray& table, quint64 entries, int index,
                          QString* reason)
{
    const auto ended = [&] {
        return cut(reason, QStringLiteral("the TIFF data ends before the values of %1: ")
                               .arg(index == 0 ? tiffDirectoryName(0)
                                               : QStringLiteral("the directory of its image %1").arg(index + 1))
                           + cutShort);
    };
    const int inlineBytes = format.offsetSize();
    for (quint64 i = 0; i < entries; ++i) {
        const char* entry = table.constData() + i * format.entrySize();
        if (!tiffReaderReads(tiffNumber(entry, 2, format.bigEndian)))
            continue;
        const int typeSize = tiffTypeSize(tiffNumber(entry + 2, 2, format.bigEndian));
        if (typeSize == 0)
            continue;
        const quint64 n = tiffNumber(entry + 4, inlineBytes, format.bigEndian);
        // Every value takes a byte at least: a count past the file's size cannot lie within it.
        if (n > quint64(size))
            return ended();
        const quint64 bytes = n * quint64(typeSize);
        if (bytes <= quint64(inlineBytes))
            continue;
        const quint64 at = tiffNumber(entry + 4 + inlineBytes, inlineBytes, format.bigEndian);
        if (at > quint64(size) || bytes > quint64(size) - at)
            return ended();
    }
    return PageShape::Whole;
}

// Whether the directory at `offset` (its count, its entries and the offset of the next one) and the out-of-line
// values of its entries lie within the file; the next directory's offset is given. Cut with the reason
// otherwise, an empty directory too (libtiff links a directory before it writes it, and its place reads as
// zeros meanwhile; libtiff reads no image of one). Unjudgeable for a directory libtiff itself refuses.
PageShape tiffDirectoryShape(QIODevice& file, qint64 size, const TiffFormat& format, quint64 offset, int index,
                             quint64* next, QString* reason)
{
    const QString ended = QStringLiteral("the TIFF data ends before %1: ").arg(tiffDirectoryName(index)) + cutShort;
    if (offset > quint64(size))
        return cut(reason, ended);
    const QByteArray count = readAt(file, size, qint64(offset), format.countSize());
    if (count.size() < format.countSize())
        return cut(reason, ended);
    const quint64 entries = tiffNumber(count.constData(), format.countSize(), format.bigEndian);
    if (entries == 0)
        return cut(reason, ended);
    if (entries > tiffEntryLimit)
        return unjudgeable(reason, QStringLiteral("the TIFF directory has %1 entries").arg(entries));
    const qint64 tableBytes = qint64(entries) * format.entrySize() + format.offsetSize();
    const QByteArray table = readAt(file, size, qint64(offset) + format.countSize(), tableBytes);
    if (table.size() < tableBytes)
        return cut(reason, ended);
    *next = tiffNumber(table.constData() + entries * format.entrySize(), format.offsetSize(), format.bigEndian);
    return tiffValuesShape(size, format, table, entries, index, reason);
}

// Walks the chain of directories from the header on: each lies within the file with the values that the page
// reader reads, and the chain ends: a next offset of 0, or one inside the header, where no directory can lie
// (no writer links a directory there; the reader reads the images before it, as in a file whose chain ends).
// `directories` is given their number.
PageShape tiffChainShape(QIODevice& file, qint64 size, const TiffFormat& format, quint64 first, int* directories,
                         QString* reason)
{
    // libtiff writes the header with no directory and links the first one once its image is written.
    if (first == 0)
        return cut(reason, QStringLiteral("the TIFF data ends before %1: ").arg(tiffDirectoryName(0)) + cutShort);
    // A first directory inside the header: no writer links one there, and no later byte mends it. The reader
    // decides.
    if (first < quint64(format.headerSize()))
        return unjudgeable(reason, QStringLiteral("the TIFF's header gives its first directory the offset %1, inside "
                                                  "the header")
                                       .arg(first));
    QSet<quint64> seen;
    *directories = 0;
    for (quint64 offset = first; offset >= quint64(format.headerSize()); ++*directories) {
        if (*directories == tiffDirectoryLimit)
            return unjudgeable(reason, QStringLiteral("the TIFF has more than %1 images").arg(tiffDirectoryLimit));
        if (seen.contains(offset))
            return unjudgeable(reason, QStringLiteral("the TIFF's directories form a loop"));
        seen.insert(offset);
        quint64 next = 0;
        const PageShape shape = tiffDirectoryShape(file, size, format, offset, *directories, &next, reason);
        if (shape != PageShape::Whole)
            return shape;
        offset = next;
    }
    return PageShape::Whole;
}
// libtiff reads through the device, within the size the file had when the answer began: a read past it gives
// nothing, as at the end of a file.
struct TiffSource {
    QIODevice* device;
    qint64 size;
    qint64 position = 0;
    QString error;
};

tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t count)
{
    auto* source = static_cast<TiffSource*>(handle);
    if (count <= 0 || source->position >= source->size || !source->device->seek(source->position))
        return 0;
    const qint64 read = source->device->read(static_cast<char*>(buffer),
                                             std::min<qint64>(count, source->size - source->position));
    if (read > 0)
        source->position += read;
    return tmsize_t(read);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* source = static_cast<TiffSource*>(handle);
    const qint64 base = whence == SEEK_CUR ? source->position : whence == SEEK_END ? source->size : 0;
    const qint64 to = base + qint64(offset);
    if (to < 0)
        return toff_t(-1);
    source->position = to;
    return toff_t(to);
}

int tiffClose(thandle_t) { return 0; }

toff_t tiffSize(thandle_t handle) { return toff_t(static_cast<TiffSource*>(handle)->size); }

int tiffMap(thandle_t, void**, toff_t*) { return 0; }

void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's errors are kept (the first tells why the file would not open), its warnings dropped; nothing goes
// to its global handlers, nor to the standard error.
int tiffError(TIFF*, void* data, const char* module, const char* format, va_list arguments)
{
    auto* source = static_cast<TiffSource*>(data);
    if (source->error.isEmpty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        source->error = module != nullptr && *module != '\0' ? QString::fromUtf8(module) + QStringLiteral(": ")
                                                                   + QString::fromUtf8(text)
                                                             : QString::fromUtf8(text);
    }
    return 1;
}

int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Each strip or tile of the image of libtiff's current directory (the image `index`, 0 the first), at its offset
// and byte count after libtiff's own repairs (a single uncompressed strip whose count runs past the end is
// counted from the image's size, a count too many is ignored), lies within the file.
PageShape tiffStrilesShape(TIFF* tiff, qint64 size, int index, const TiffSource& source, QString* reason)
{
    const quint32 striles = TIFFNumberOfStrips(tiff);
    const bool tiled = TIFFIsTiled(tiff) != 0;
    for (quint32 i = 0; i < striles; ++i) {
        int error = 0;
        const quint64 offset = TIFFGetStrileOffsetWithErr(tiff, i, &error);
        const quint64 count = error == 0 ? TIFFGetStrileByteCountWithErr(tiff, i, &error) : 0;
        if (error != 0)
            return unjudgeable(reason, QStringLiteral("libtiff cannot read the TIFF: ") + outsideText(source.error));
        if (offset > quint64(size) || count > quint64(size) - offset)
            return cut(reason, QStringLiteral("the TIFF data ends before %1 %2 %3 does (%4 bytes at byte %5 of a file "
                                              "of %6): ")
                                   .arg(index == 0 ? QStringLiteral("its first image's")
                                                   : QStringLiteral("its image %1's").arg(index + 1))
                                   .arg(tiled ? QStringLiteral("tile") : QStringLiteral("strip"))
                                   .arg(i + 1)
                                   .arg(count)
                                   .arg(offset)
                                   .arg(size)
                               + cutShort);
    }
    return PageShape::Whole;
}

// Every image as libtiff reads it (as Qt's reader does): the chain of directories and the values they point at
// that the reader reads are checked first (libtiff passes over a value it cannot read, and stops counting images
// at a directory past the end, so that a file of several images, cut, would read as one), then each image's
// strips or tiles.
PageShape tiffShape(QIODevice& file, qint64 size, QString* reason)
{
    const QByteArray header = readAt(file, size, 0, 16);
    const QString headerEnded = QStringLiteral("the TIFF data ends before its first directory: ") + cutShort;
    if (header.size() < 8)
        return cut(reason, headerEnded);
    TiffFormat format;
    format.bigEndian = header.startsWith("MM");
    format.bigTiff = tiffNumber(header.constData() + 2, 2, format.bigEndian) == 43;
    if (format.bigTiff && header.size() < 16)
        return cut(reason, headerEnded);
    const quint64 first = tiffNumber(header.constData() + (format.bigTiff ? 8 : 4), format.offsetSize(),
                                     format.bigEndian);
    int directories = 0;
    PageShape shape = tiffChainShape(file, size, format, first, &directories, reason);
    if (shape != PageShape::Whole)
        return shape;

    TiffSource source{&file, size, 0, QString()};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return unknown(reason, QStringLiteral("libtiff cannot be used"));
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &source);
    // Read only, never mapped.
    TIFF* tiff = TIFFClientOpenExt("page", "rm", &source, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                   tiffMap, tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr)
        return unjudgeable(reason, QStringLiteral("libtiff cannot read the TIFF: ") + outsideText(source.error));
    for (int index = 0; shape == PageShape::Whole && index < directories; ++index) {
        if (index > 0 && TIFFReadDirectory(tiff) == 0)
            shape = unjudgeable(reason, QStringLiteral("libtiff cannot read the TIFF: ") + outsideText(source.error));
        else
            shape = tiffStrilesShape(tiff, size, index, source, reason);
    }
    TIFFClose(tiff);
    return shape;
}

// --- BMP ---

quint32 littleEndian(const QByteArray& bytes, int at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | uchar(bytes.at(at + i));
    return value;
}

// A BMP holds its pixels uncompressed (or run-length coded at 4 and 8 bits): its header tells how many bytes
// they take, and a file shorter than that is cut short (Qt's reader would fill the missing rows with black).
// The file-size field of its header is not read: Qt reads a file whose field is 0 or larger than the file.
PageShape bmpShape(QIODevice& file, qint64 size, QString* reason)
{
    const QByteArray start = readAt(file, size, 0, 18);
    const quint32 infoSize = start.size() == 18 ? littleEndian(start, 14, 4) : 0;
    const auto headersEnded = [&] {
        return cut(reason, QStringLiteral("the file holds %1 bytes, fewer than its BMP headers: ").arg(size)
                               + cutShort);
    };
    if (start.size() < 18)
        return headersEnded();
    // Headers that Qt's reader refuses whatever follows them, and that no more bytes can mend: the reader decides
    // at once.
    if (infoSize < 12 || infoSize > 1024)
        return unjudgeable(reason, QStringLiteral("the BMP's information header has %1 bytes").arg(infoSize));
    if (size < 14 + qint64(infoSize))
        return headersEnded();
    BmpLayout layout;
    if (!readBmpLayout(file, layout))
        return headersEnded();
    if (layout.runLength()) {
        QString why;
        if (!walkBmpRuns(file, layout, nullptr, &why))
            return cut(reason, why);
        return PageShape::Whole;
    }
    // Uncompressed and bit-field pixels: rows padded to 4 bytes. Other codings Qt's reader refuses itself.
    if (layout.compression != 0 && layout.compression != 3 && layout.compression != 6)
        return unjudgeable(reason, QStringLiteral("a BMP of compression %1").arg(layout.compression));
    if (layout.width <= 0 || layout.bitsPerPixel == 0 || layout.bitsPerPixel > 32)
        return unjudgeable(reason, QStringLiteral("the BMP's header gives no pixel size"));
    // A header's width and height may be any 32-bit numbers: a row takes less than 2^33 bytes and there are at
    // most 2^31 rows, so the bytes they need, the offset added, are counted without overflow in 64 bits
    // unsigned.
    const quint64 rowBytes = (quint64(layout.width) * layout.bitsPerPixel + 31) / 32 * 4;
    const quint64 needed = quint64(layout.offset) + rowBytes * quint64(std::abs(layout.height));
    if (quint64(size) >= needed)
        return PageShape::Whole;
    return cut(reason, QStringLiteral("the file holds %1 bytes, fewer than the %2 that its header's pixel data "
                                      "needs: ")
                               .arg(size)
                               .arg(needed)
                           + cutShort);
}

// --- XBM ---

// An XBM is read as Qt's reader reads it: line by line (QIODevice::readLine into 300 bytes: up to and including
// the newline, at most 299 bytes), its values found by "0x" in each line.
constexpr int xbmLineBuffer = 300;
// Qt's reader looks for the header in the first 4 KiB of the file only.
constexpr qint64 xbmHeaderLimit = 4096;

// The next line (see above) into `line`, ended by a zero byte; its length, 0 at the end of the file.
int xbmLine(ByteStream& bytes, char (&line)[xbmLineBuffer + 1])
{
    int length = 0;
    uchar byte = 0;
    while (length < xbmLineBuffer - 1 && bytes.next(byte)) {
        line[length++] = char(byte);
        if (byte == '\n')
            break;
    }
    line[length] = '\0';
    return length;
}

// The number a "#define <name> <number>" line gives (blanks of spaces and tabs between them), 0 for any other
// line.
int xbmDefine(const char* line, int length)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    const auto isName = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
    };
    if (length < 7 || std::strncmp(line, "#define", 7) != 0)
        return 0;
    int at = 7;
    const auto skip = [&](const auto& in) {
        const int from = at;
        while (at < length && in(line[at]))
            ++at;
        return at > from;
    };
    if (!skip(isBlank) || !skip(isName) || !skip(isBlank) || at == length || line[at] < '0' || line[at] > '9')
        return 0;
    return QByteArray(line + at, length - at).trimmed().toInt();
}

// Reads an XBM's header: lines up to the first one that starts with '#', which defines the width, and the next,
// which defines the height. Cut when the file ends before those two lines do; Unknown when the file is no XBM
// (no such line, a line or a start too long for one, a first '#' line that is no "#define"); Unjudgeable for a
// size that Qt's reader refuses.
PageShape xbmHeader(ByteStream& bytes, int* width, int* height, QString* reason)
{
    const auto ended = [reason] {
        return cut(reason, QStringLiteral("the XBM data ends before its header does: ") + cutShort);
    };
    char line[xbmLineBuffer + 1];
    qint64 read = 0;
    int length = 0;
    do {
        length = xbmLine(bytes, line);
        read += length;
        if (length == 0 || length >= xbmLineBuffer - 1 || read >= xbmHeaderLimit)
            return noStructure(reason);
    } while (line[0] != '#');
    if (std::strncmp(line, "#define", std::min(length, 7)) != 0)
        return noStructure(reason);
    // A line shorter than the buffer without its newline is the file's last, still being written.
    const auto unended = [&line, &length] { return length < xbmLineBuffer - 1 && line[length - 1] != '\n'; };
    if (unended())
        return ended();
    *width = xbmDefine(line, length);
    length = xbmLine(bytes, line);
    if (length == 0 || unended())
        return ended();
    *height = xbmDefine(line, length);
    if (*width <= 0 || *width > 32767 || *height <= 0 || *height > 32767)
        return unjudgeable(reason, QStringLiteral("the XBM's header gives no size of 1 to 32767 pixels"));
    return PageShape::Whole;
}

// Whether the "}" and ";" that close the array follow (blanks between them): from `rest` (a zero-ended line's
// remainder) on, then through the file.
bool xbmClosed(const char* rest, ByteStream& bytes)
{
    bool brace = false;
    const auto step = [&brace](char c) {
        if (brace && c == ';')
            return true;
        brace = c == '}' || (brace && (c == ' ' || c == '\t' || c == '\r' || c == '\n'));
        return false;
    };
    for (; *rest != '\0'; ++rest) {
        if (step(*rest))
            return true;
    }
    uchar byte = 0;
    while (bytes.next(byte)) {
        if (step(char(byte)))
            return true;
    }
    return false;
}

// Text: a header of its width and height, then (from the first line that holds "0x" on) the "0x" values of its
// rows, (width + 7) / 8 of them a row, as Qt's reader finds them: an "0x" that the line ends within 3 bytes of
// is passed over. Qt's reader fills the rows that the values lack with white: the values of every row and the
// close of the array after them make the file whole.
PageShape xbmShape(QIODevice& file, qint64 size, QString* reason)
{
    if (!file.seek(0))
        return noStructure(reason);
    ByteStream bytes(file, size);
    int width = 0;
    int height = 0;
    const PageShape header = xbmHeader(bytes, &width, &height, reason);
    if (header != PageShape::Whole)
        return header;
    const qint64 needed = qint64((width + 7) / 8) * height;
    char line[xbmLineBuffer + 1];
    int length = 0;
    const char* value = nullptr;
    qint64 found = 0;
    const char* after = line;
    while (found < needed) {
        if (value != nullptr && value - line < length - 3) {
            ++found;
            after = value + 4;
            value = std::strstr(value + 2, "0x");
            continue;
        }
        length = xbmLine(bytes, line);
        if (length == 0)
            return cut(reason, QStringLiteral("the XBM data holds %1 of the %2 bytes of its picture: ")
                                   .arg(found)
                                   .arg(needed)
                               + cutShort);
        value = std::strstr(line, "0x");
    }
    if (!xbmClosed(after, bytes))
        return cut(reason, QStringLiteral("the XBM data ends before the \"};\" that closes its array: ") + cutShort);
    return PageShape::Whole;
}

} // namespace

bool readBmpLayout(QIODevice& device, BmpLayout& layout)
{
    if (!device.seek(0))
        return false;
    const QByteArray header = device.read(14 + 40);
    if (!device.seek(0) || header.size() < 14 + 12 || !header.startsWith("BM"))
        return false;
    layout.offset = littleEndian(header, 10, 4);
    const quint32 infoSize = littleEndian(header, 14, 4);
    if (infoSize == 12) {
        layout.width = littleEndian(header, 18, 2);
        layout.height = littleEndian(header, 20, 2);
        layout.bitsPerPixel = littleEndian(header, 24, 2);
    } else if (header.size() >= 14 + 20) {
        layout.width = qint32(littleEndian(header, 18, 4));
        layout.height = qint32(littleEndian(header, 22, 4));
        layout.bitsPerPixel = littleEndian(header, 28, 2);
        layout.compression = littleEndian(header, 30, 4);
    } else {
        return false;
    }
    if (layout.offset < 14 + qint64(infoSize))
        layout.offset = 14 + qint64(infoSize);
    return true;
}

bool walkBmpRuns(QIODevice& device, const BmpLayout& layout, const BmpRun& run, QString* reason)
{
    const auto ended = [reason] {
        setReason(reason, QStringLiteral("the BMP's run-length data ends before its end-of-bitmap code: ") + cutShort);
        return false;
    };
    const qint64 size = device.size();
    if (!device.seek(0))
        return ended();
    ByteStream bytes(device, size);
    if (!bytes.skip(layout.offset))
        return ended();
    const bool fourBits = layout.fourBits();
    uchar indices[256];
    qint64 x = 0;
    qint64 y = 0;
    for (;;) {
        uchar count = 0;
        uchar value = 0;
        if (!bytes.next(count) || !bytes.next(value))
            return ended();
        if (count != 0) {
            // A run of one index, or at 4 bits of two that alternate.
            if (run) {
                for (int i = 0; i < count; ++i)
                    indices[i] = fourBits ? (i % 2 == 0 ? value >> 4 : value & 0x0f) : value;
                run(x, y, indices, count);
            }
            x += count;
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
            continue;
        }
        if (value == 1)  // end of bitmap
            return true;
        if (value == 2) {  // delta: right and down the picture (up the file's rows)
            uchar right = 0;
            uchar down = 0;
            if (!bytes.next(right) || !bytes.next(down))
                return ended();
            x += right;
            y += down;
            continue;
        }
        // Absolute mode: `value` indices as they stand, in bytes padded to a 16-bit boundary.
        const int byteCount = fourBits ? (value + 1) / 2 : value;
        for (int i = 0; i < byteCount; ++i) {
            uchar byte = 0;
            if (!bytes.next(byte))
                return ended();
            if (fourBits) {
                indices[2 * i] = byte >> 4;
                indices[2 * i + 1] = byte & 0x0f;
            } else {
                indices[i] = byte;
            }
        }
        if (byteCount % 2 != 0 && !bytes.skip(1))
            return ended();
        if (run)
            run(x, y, indices, value);
        x += value;
    }
}

PageShape pageShape(QIODevice& file, QString* reason)
{
    const qint64 size = file.size();
    const QByteArray head = readAt(file, size, 0, 8);
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return pngShape(file, size, reason);
    if (head.startsWith("\xff\xd8"))
        return jpegShape(file, size, reason);
    if (head.startsWith("GIF8"))
        return gifShape(file, size, reason);
    if (head.startsWith("BM"))
        return bmpShape(file, size, reason);
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4))
        || head.startsWith(QByteArray("II+\0", 4)) || head.startsWith(QByteArray("MM\0+", 4)))
        return tiffShape(file, size, reason);
    return xbmShape(file, size, reason);
}
