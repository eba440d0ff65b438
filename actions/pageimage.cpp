/*
 * Writes a changed page image back over its file in the spool directory. It first checks that the
 * image is not null and that the path's lower-cased suffix names a format that QImageWriter
 * supports, then has PageOriginals keep the original. It writes the new bytes with QImageWriter
 * inside the SpoolFile::replace callback.
 */
#include "actions/pageimage.h"

#include "core/log.h"
#include "core/pageoriginals.h"
#include "core/spoolfile.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

namespace {

// Callers may pass a null reason; the text is then dropped.
void setReason(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
}

} // namespace

bool savePageImage(const QString& spoolDirectory, const QImage& image, const QString& path, QString* reason)
{
    if (image.isNull()) {
        setReason(reason, QStringLiteral("the image to write is empty (out of memory)"));
        return false;
    }
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    if (format.isEmpty()) {
        setReason(reason, QStringLiteral("the file name has no suffix that names an image format"));
        return false;
    }
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        setReason(reason, QStringLiteral("no image writer exists for the suffix `%1'").arg(outsideText(QString::fromLatin1(format))));
        return false;
    }
    QString kept;
    if (!PageOriginals::keep(spoolDirectory, path, &kept)) {
        setReason(reason, QStringLiteral("the original page cannot be kept: ") + kept);
        return false;
    }
    QString writerError;
    const bool replaced = SpoolFile::replace(
        spoolDirectory, path,
        [&](QIODevice& device) {
            QImageWriter writer(&device, format);
            if (writer.write(image))
                return true;
            // A write that failed on the file itself is told by the file's error; otherwise the writer says why.
            const auto* file = qobject_cast<QFileDevice*>(&device);
            if (file == nullptr || file->error() == QFileDevice::NoError)
                writerError = writer.errorString();
            return false;
        },
        reason);
    // A reason from the writer itself takes the place of whatever replace put in reason; when
    // writerError stays empty, replace's own reason stands.
    if (!replaced && !writerError.isEmpty())
        setReason(reason, writerError);
    return replaced;
}

QImage withoutColourTable(const QImage& page)
{
    // Pages of 8 bits or more without a palette come back unchanged, so an 8-bit grey page stays
    // grey, while a 1-bit page whose colours have no alpha becomes RGB32.
    if (page.depth() >= 8 && page.format() != QImage::Format_Indexed8)
        return page;
    return page.convertToFormat(page.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}
