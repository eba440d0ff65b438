#pragma once

// Page files for the tests of page loading and rewriting: TIFF files as scanner and fax drivers write them,
// which Qt's own writer cannot make (several frames in one file, 1-bit frames in CCITT Group 4), and JPEG
// files in the forms a loader must refuse.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

// Writes the images as the frames of one TIFF file, in order. A 1-bit image (Format_Mono or MonoLSB) becomes a
// black-on-white Group 4 frame, any other an LZW-compressed RGB frame; each frame keeps the image's resolution
// and, when one is given (1 to 8), carries the orientation tag. False when the file cannot be written.
bool writeTiff(const QString& path, const QList<QImage>& frames, int orientation = 0);

// The file as it stands after each write that libtiff makes while it writes the frames as writeTiff does (the
// last one is the whole file). A write past the file's end leaves zeros before it, as a file system does.
QList<QByteArray> tiffWritingStates(const QList<QImage>& frames);

// Writes the image as a TIFF of four inks (CMYK, 8 bits each, no extra sample), as prepress drivers write pages:
// cyan, magenta and yellow the complements of red, green and blue, black the ink they share.
bool writeCmykTiff(const QString& path, const QImage& image);

// Writes the image as an 8-bit TIFF through a colour map (at most 256 colours, LZW strips), as fax and document
// drivers write pages of few colours.
bool writePaletteTiff(const QString& path, const QImage& image);

// The little-endian TIFF (as writeTiff writes it) with one more entry in its first directory, among the others in
// the order of their tags: `count` values of `type` under `tag`, which lie past the end of the file (their offset
// is 1000 bytes beyond it; no such values are written). The directory is written again at the end of the file and
// the header points at it; the old directory stays, unused. Empty for a file of another form.
QByteArray withTiffEntryPastItsEnd(const QByteArray& tiff, quint16 tag, quint16 type, quint32 count);

// How the first image of a TIFF file is stored; every field -1 when the file cannot be read.
struct TiffLayout {
    int samplesPerPixel = -1;
    int extraSamples = -1;
    int compression = -1;
};

TiffLayout tiffLayout(const QString& path);

// A 1-bit page that looks like printed text: rows of black words on white, at the given resolution.
QImage textPage(QSize size, int dotsPerInch);

// A page of many colours, so that its encoded pixel data is large beside its header.
QImage photo(QSize size);

// A PNG page of one colour, as a driver writes the pages of the service tests.
QByteArray plainPngPage(QSize size, QRgb colour);

// The image as a JPEG file of Qt's writer; progressive when asked.
QByteArray jpegBytes(const QImage& image, bool progressive = false);

// The JPEG file with an Exif segment whose Orientation tag has the value (6: a viewer shows the stored picture
// turned a quarter clockwise), as cameras and phone scanners write it.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation);

// A small whole JPEG whose frame header claims 16000 x 16000 pixels: a decoder makes a picture of that size
// out of a few hundred bytes.
QByteArray hugeClaimJpeg();

// The image as a 32-bit BMP file with an alpha channel (a version 4 header with bit-field masks for red, green,
// blue and alpha), as Windows drivers write pages with transparency; Qt's own writer drops the alpha.
QByteArray alphaBmp(const QImage& image);
