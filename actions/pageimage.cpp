#include "actions/pageimage.h"

#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

QImage loadPageImage(const QString& path)
{
    QImageReader reader(path);
    return reader.read();
}

bool savePageImage(const QImage& image, const QString& path)
{
    if (image.isNull())
        return false;
    // Checked before the file is touched: a writer asked for a format it cannot write would still have
    // emptied the target.
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format))
        return false;
    // The new contents go to a temporary file beside the page, which replaces the page only when it is complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QImageWriter writer(&file, format);
    if (!writer.write(image)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QImage withoutColourTable(const QImage& page)
{
    if (page.depth() >= 8 && page.format() != QImage::Format_Indexed8)
        return page;
    return page.convertToFormat(page.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}
