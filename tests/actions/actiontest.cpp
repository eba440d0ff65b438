/*
 * Implements the action-test helpers. One writes a job file and parses it back into a Job. Others
 * rebuild log lines exactly as the capture prints them. The rest generate, encode, read and
 * measure page images.
 */
#include "actiontest.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

bool makeJob(const QString& directory, const QStringList& pagePaths, Job& job, const QString& printedFileName)
{
    // Layout: the printed file name, nine fixed header lines, then one page path per line.
    QByteArray contents = printedFileName.toUtf8() + "\n12-31-2024\n23-59-58\nprinthost\n\\\\client\nprintuser\nclientuser\nA4\n"
                          "600 x 600\nColor\n";
    for (const QString& page : pagePaths)
        contents += page.toUtf8() + '\n';
    const QString path = directory + QStringLiteral("/job.dxi");
    // When writing fails, the parse is never run and the job is left as it was.
    return writeFile(path, contents) && job.parse(QFileInfo(path));
}

QString logLine(const char* level, int depth, const QString& message, const QString& detail)
{
    // The level is padded to 11 characters, so "INFO" gets seven trailing blanks. Depth 2 puts
    // four blanks before the message. An empty detail still leaves the blank after the message.
    return QStringLiteral("[%1] : %2%3 %4")
        .arg(QString::fromLatin1(level).leftJustified(11), QString(2 * depth, QLatin1Char(' ')), message, detail);
}

QString moveLine(int depth, const char* tag, const char* from, const char* to)
{
    // An empty `from` stands for the default repertoire rather than a named set.
    const QString set = *from == '\0' ? QStringLiteral("The default repertoire (no Specific Character Set)")
                                       : QStringLiteral("Specific Character Set: `%1'").arg(QLatin1String(from));
    return logLine("INFO", depth,
                   QStringLiteral("%1 cannot hold the value of `%2'. Writing the dataset in: `%3'.")
                       .arg(set, QLatin1String(tag), QLatin1String(to)));
}

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

QImage patternImage(QImage::Format format, QSize size)
{
    QImage image(size, format);
    if (format == QImage::Format_Mono || format == QImage::Format_MonoLSB) {
        image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    } else if (format == QImage::Format_Indexed8) {
        image.setColorTable({qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(250, 250, 0), qRgb(9, 9, 9)});
    }
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            if (image.colorCount() > 0)
                image.setPixel(x, y, uint(x + 3 * y + x * y) % uint(image.colorCount()));
            else if (format == QImage::Format_Grayscale16)
                reinterpret_cast<quint16*>(image.scanLine(y))[x] = quint16(4099 * x + 257 * y + 1);
            else
                image.setPixel(x, y, qRgba(37 * x % 256, 53 * y % 256, (11 * x * y + 5) % 256, 255 - 20 * x % 200));
        }
    }
    // 11811 dots per metre is about 300 dpi and 7874 about 200 dpi.
    image.setDotsPerMeterX(11811);
    image.setDotsPerMeterY(7874);
    return image;
}

QByteArray imageBytes(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray smallGif()
{
    return QByteArray::fromHex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");
}

QRect inkBounds(const QImage& image, QRgb background)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}
