#include "core/spoolimage.h"

#include "core/log.h"
#include "core/spoolfile.h"

#include <QFile>
#include <QImageReader>

#include <memory>

namespace {

// Why the reader gave no image. Over the allocation limit the reader says only that it could not read the
// data: the page's size from its header tells the rest. The reader counts at least 4 bytes per pixel.
QString readFailure(const QImageReader& reader, QSize size)
{
    QString text = outsideText(reader.errorString());
    const qint64 limit = QImageReader::allocationLimit();
    if (limit > 0 && size.isValid() && qint64(size.width()) * size.height() * 4 > (limit << 20))
        text += QStringLiteral(": an image of %1 x %2 pixels is over the allocation limit of %3 MiB")
                    .arg(size.width())
                    .arg(size.height())
                    .arg(limit);
    return text;
}

} // namespace

QImage loadSpoolImage(const QString& spoolDirectory, const QString& path, QString* reason)
{
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spoolDirectory, path, reason);
    if (!file)
        return QImage();
    QImageReader reader(file.get());
    // Taken before the read: once a read has failed the reader gives no size.
    const QSize size = reader.size();
    QImage image = reader.read();
    if (image.isNull() && reason)
        *reason = readFailure(reader, size);
    return image;
}
