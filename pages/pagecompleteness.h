#pragma once

// Whether a page file holds the whole picture its own structure describes, told from its structure alone (no
// decoding): a page that the driver is still writing when its job file arrives ends before its picture does.
// One answer per format, shared by the job's wait for its pages (on the job's copy of each page) and by the
// page reader, and never stricter than the decoder that reads the page: a file the decoder reads whole is
// never called cut.

#include <QString>

#include <functional>

class QIODevice;

// Whole: the file holds the whole picture its structure describes; Cut: it ends before that picture (reason
// says where); Unknown: a format without a structural answer, or a file too short to tell its format (judged
// by change alone by the caller); Unjudgeable: a format with a structural answer whose file this answer cannot
// follow (a header that the format's reader refuses, a structure damaged before its end): bytes written after
// it cannot make it whole, so the job's wait takes it at once, as a whole one, and the page reader decides.
//
// - PNG: its chunks, walked by their lengths, reach the IEND chunk's type (Qt reads no PNG without it, and
//   reads one whose IEND's checksum is missing).
// - JPEG: its markers, walked by their segments' lengths (an Exif thumbnail inside APP1 is skipped whole) and
//   through each scan's data, reach the end-of-image marker; whatever follows it is not looked at.
// - GIF: its blocks, walked from the header on, reach the terminator of the first image's data sub-blocks; a
//   missing trailer, or anything after it, is no cut.
// - TIFF: only what its reader reads is looked at. The header points at a directory (libtiff writes 0 there
//   until it links the first one); every directory of the chain of next-directory offsets (none of them empty:
//   libtiff links a directory before it writes it, and its place reads as zeros meanwhile) lies within the
//   file, with the values that the reader reads (those of the tags that Qt's reader asks for, and that libtiff
//   needs to find and decode the pixels: a colour map, the resolutions, a colour profile, the strips' or tiles'
//   offsets and byte counts and the like); and libtiff opens it and finds each strip or tile of every image
//   (after its own repairs of bogus byte counts) within the file. The value of any other tag (a private one, a
//   writer's note, the offsets of sub-directories, which the reader does not follow) may lie anywhere; a next
//   offset inside the header, where no directory can lie, ends the chain as 0 does. A file of several images is
//   judged whole only once all are written.
// - BMP: the file holds the pixels its header implies (rows of padded bytes times the height from the pixel
//   offset on, or the run-length codes up to the end of the bitmap); the header's file-size field is not read.
// - XBM (text, read as Qt's reader reads it: a "#define" of the width and one of the height on the next line,
//   then the "0x" values): the values of every row are there, and the "}" and ";" that close the C array follow
//   them. Qt's reader fills the rows a cut file lacks with white.
// - Any other format: Unknown.
//
// The file is open, read from its start; its position is left anywhere. Reads are bounded by the size the
// file has when the call starts.
enum class PageShape { Whole, Cut, Unknown, Unjudgeable };
PageShape pageShape(QIODevice& file, QString* reason = nullptr);

// Where a BMP's pixels are and how they are coded, from its headers.
struct BmpLayout {
    qint64 offset = 0;  // of the pixel data, never inside the headers
    qint64 width = 0;
    qint64 height = 0;  // negative when the rows are stored from the top
    quint32 bitsPerPixel = 0;
    quint32 compression = 0;

    // Run-length coded at 8 (BI_RLE8) or 4 (BI_RLE4) bits per pixel.
    bool runLength() const { return compression == 1 || compression == 2; }
    bool fourBits() const { return compression == 2; }
};

// Reads the headers of a BMP from the device's start. False when the file is no BMP or its headers are too
// short for any BMP. The device is left at its start again.
bool readBmpLayout(QIODevice& device, BmpLayout& layout);

// The pixels that one run writes: `count` colour indices, starting `x` pixels into coded row `y` (0 is the
// first row of the data, the bottom one for rows stored from the bottom).
using BmpRun = std::function<void(qint64 x, qint64 y, const uchar* indices, int count)>;

// Walks a run-length coded BMP's pixel data to its end-of-bitmap code, handing each run's pixels to `run`
// when one is given (the page reader's decoding; pageShape gives none). False with the reason when the data
// ends before that code.
bool walkBmpRuns(QIODevice& device, const BmpLayout& layout, const BmpRun& run, QString* reason);
