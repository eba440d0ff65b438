#pragma once

// The Secondary Capture instance that the `Store` action sends for every page image.

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <memory>

class BmpPageRows;
class DcmDataset;

// How page pixels are encoded.
struct StoreColorMode {
    enum Value : int {
        RGB = 0,          // RGB, 3 samples of 8 bits
        MONOCHROME8 = 1,  // MONOCHROME2, 8 bits
        MONOCHROME12 = 2  // MONOCHROME2, 12 bits stored in 16
    };
};

extern const char* const SECONDARY_CAPTURE_SOP_CLASS_UID;

// The attributes that are the same for every page of a run: SOP class and image pixel description.
void putRunAttributes(DcmDataset& dataset, int colorMode);

// Copies the top-level text elements of a page's own dataset into the outgoing dataset, replacing,
// inside the block "Copying image-specific tags." when the page's dataset has any element.
void copyPageDataset(DcmDataset& dataset, DcmDataset& pageDataset);

// The per-page attributes and the pixel data: identifiers, instance number, content date and time,
// the fixed patient attributes, the character set, rows, columns and pixels. An earlier page's uncompressed
// pixel buffer of the same length is reused, its compressed forms dropped. False when the page's pixel
// buffer cannot be allocated; the dataset then holds no Pixel Data.
bool fillSecondaryCaptureDataset(DcmDataset& dataset, const QImage& image, int pageNumber, int colorMode);

// The same for a page read row by row from its BMP file, its rows encoded as they are read. NotRead, with the
// reason, when the file ends before its last row; the dataset then holds no Pixel Data either.
enum class PageFill { Filled, NotAllocated, NotRead };
PageFill fillSecondaryCaptureDataset(DcmDataset& dataset, BmpPageRows& rows, int pageNumber, int colorMode,
                                     QString* reason);

// Adds Specific Character Set ISO_IR 100 when a text value holds a character outside ASCII and the dataset
// names no character set of its own: such bytes did not come through the text writer, which declares the set
// it writes in, and are read as Latin-1 like every undeclared byte. An empty one, the default repertoire that
// the configuration chose, is taken out first: the instance declares that by no element.
void declareCharacterSet(DcmDataset& dataset);

// Test seam: when set, asked before each page's pixel buffer of `length` bytes is allocated or reused; false
// makes the allocation fail as when memory runs out. Null (the default) allocates without asking.
using PixelAllocationCheck = bool (*)(qint64 length);
void setPixelAllocationCheck(PixelAllocationCheck check);

// The pixels of a page in the colour mode's encoding, rows from the top, each left to right, written to `out`
// (width x height x 3, 1 or 2 bytes); and the same as a new buffer.
void encodePixels(const QImage& image, int colorMode, uchar* out);
// The same from a BMP page's rows as they are read; false with the reason when the file ends early.
bool encodePixels(BmpPageRows& rows, int colorMode, uchar* out, QString* reason);
// The length of that buffer, and whether it fits into one DICOM instance (rows and columns up to 65535, a
// length below 4 GiB).
qint64 pixelDataLength(QSize size, int colorMode);
qint64 pixelDataLength(const QImage& image, int colorMode);
bool fitsPixelData(QSize size, int colorMode);
bool fitsPixelData(const QImage& image, int colorMode);
QByteArray encodePixels(const QImage& image, int colorMode);

// The attributes an earlier page's compression added to the shared outgoing dataset. A run keeps the job's
// own values of them and puts them back before each page, so that every instance describes only its own
// compression.
class CompressionHistory {
public:
    explicit CompressionHistory(DcmDataset& dataset);
    ~CompressionHistory();
    CompressionHistory(const CompressionHistory&) = delete;
    CompressionHistory& operator=(const CompressionHistory&) = delete;

    void restore(DcmDataset& dataset) const;

private:
    std::unique_ptr<DcmDataset> saved_;
};
