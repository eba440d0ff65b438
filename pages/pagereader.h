#pragma once

// Reading a page image from a file opened already, for every action and client that needs a page's pixels.
// Which file is opened, and how, is the caller's.

#include <QFile>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// Loads the whole file, opened already and read from its start, its format recognised from the file's
// contents. A null image when the file holds no image that can be read; the reason then says why (the image
// reader's own text, capped as outside text, and for an image over the reader's allocation limit its size).
// A page is one whole picture: a file that holds several images is refused with their number, and a file whose
// pageShape is Cut (a JPEG, BMP, GIF or XBM that ends before the picture its header describes, which their
// readers would fill with grey, black or white; a TIFF where what its reader reads lies past its end, a
// directory, a strip or tile, or a value such as its colour map, which its reader would pass over), or a JPEG
// whose header claims more pixels than its size can carry, is refused with that reason.
QImage loadPageImage(QFile& file, QString* reason = nullptr);

// The Pixel Aspect Ratio of a page, vertical to horizontal size of one pixel, from the resolutions the image
// file gives ("5906\11811" for 150 dpi across and 300 dpi down); empty when the pixels are square or the file
// gives no resolution, so that the attribute is left out.
QByteArray pixelAspectRatio(const QImage& image);

// The pixel rows of an uncompressed BMP page of 24 bits per pixel or of 8 bits through a colour table (the
// layouts printer drivers write), read straight from the file by a caller that encodes them itself, so that
// no whole image is made of them first. Any other page, and any BMP that loadPageImage would refuse, is left
// to loadPageImage.
class BmpPageRows {
public:
    enum class Layout { Indexed8, Bgr24 };

    BmpPageRows();
    ~BmpPageRows();
    BmpPageRows(const BmpPageRows&) = delete;
    BmpPageRows& operator=(const BmpPageRows&) = delete;

    // Reads the headers of a file opened already and read from its start: taken over when it is such a BMP,
    // otherwise left to the caller at its start again. False when the file is not such a BMP, holds fewer
    // bytes than its rows need, or is over the image reader's allocation limit: the page is then to be loaded
    // with loadPageImage, which gives the reason.
    bool open(std::unique_ptr<QFile>& file);

    QSize size() const { return size_; }
    Layout layout() const { return layout_; }
    // The colour table of an 8-bit page: as many colours as the file gives, at most 256.
    const QList<QRgb>& colours() const { return colours_; }
    // What pixelAspectRatio gives for the page loaded with loadPageImage.
    QByteArray pixelAspectRatio() const;

    // Reads the rows in the file's order and hands each to `row` with its index from the top of the page and
    // its bytes: blue, green and red of each pixel, or one colour index each. False with the reason when the
    // file ends before its last row (it was cut after it was opened).
    bool read(const std::function<void(int y, const uchar* bytes)>& row, QString* reason);

private:
    bool readHeaders(QFile& file);

    std::unique_ptr<QFile> file_;
    QSize size_;
    Layout layout_ = Layout::Bgr24;
    QList<QRgb> colours_;
    qint64 offset_ = 0;
    qint64 rowBytes_ = 0;
    bool topDown_ = false;
    int dotsPerMeterX_ = 0;
    int dotsPerMeterY_ = 0;
};
