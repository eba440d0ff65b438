// Prints a generated A4 page (2480 x 3508 pixels, 300 dpi, an RGB PNG as a printer driver writes it) through
// the print client, in 8-bit grey and 12-bit grey against a local dcmprscp and in colour against the scripted
// SCP of the test tree (dcmprscp prints grey only). For each mode it gives the time per page broken down into
// loading the page, converting its pixels into the Pixel Data element and the exchange with the printer, and
// the conversion against a memcpy of the same number of bytes.
//
//     print_benchmark [pages]        (default 5 pages per mode: the first page, and the median of the others)
//
// Each mode runs in a fresh process, as a print run of the service meets its first page: the benchmark starts
// itself again as `print_benchmark --print MODE PORT PAGE PAGES`.

#include "print/printtest.h"

#include "core/log.h"
#include "spool/spoolfile.h"
#include "dicomnet/scu.h"
#include "print/printscu.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcvrpobw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

QImage makePage()
{
    QImage page(2480, 3508, QImage::Format_RGB32);
    page.fill(Qt::white);
    page.setDotsPerMeterX(11811);
    page.setDotsPerMeterY(11811);
    QPainter painter(&page);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 48));
    for (int line = 0; line < 60; ++line) {
        painter.setPen(QColor::fromHsv((line * 37) % 360, 200, 160));
        painter.drawText(150, 200 + line * 52, QStringLiteral("Line %1: The quick brown fox jumps.").arg(line));
    }
    painter.fillRect(150, 3300, 2180, 120, QColor(30, 90, 200));
    return page;
}

double milliseconds(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// The median of the figures of the pages after the first: other work on the machine slows single pages, not the
// middle one. The first page alone when there is no other.
double laterMedian(std::vector<double> values)
{
    if (values.size() > 1)
        values.erase(values.begin());
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The figures of each page of a run, in milliseconds.
struct PageTimes {
    std::vector<double> load;
    std::vector<double> conversion;
    std::vector<double> copy;
    std::vector<double> exchange;
    std::vector<double> total;
};

// Loads the page from the spool, converts its pixels as the image box does, copies as many bytes, and sends it
// in the next image box, timing each step; false when one fails.
bool timePage(PrintScu& scu, int mode, const QString& spool, const QString& pagePath,
              const PrintScu::BasicImageBoxAttributes& imageBox, PageTimes& times)
{
    QElapsedTimer timer;
    timer.start();
    QString reason;
    const std::unique_ptr<QFile> file = SpoolFile::openForReading(spool, pagePath, &reason);
    if (!file)
        return false;
    QImageReader reader(file.get(), "png");
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    times.load.push_back(milliseconds(timer));

    // The conversion as the image box does it: into a fresh Pixel Data element.
    const quint64 size = printPixelDataSize(quint64(image.width()), quint64(image.height()), mode);
    timer.restart();
    {
        DcmPolymorphOBOW pixelData(DCM_PixelData);
        Uint16* words = nullptr;
        if (pixelData.createUint16Array(Uint32((size + 1) / 2), words).bad() || words == nullptr)
            return false;
        convertPrintPixels(image, mode, words);
        times.conversion.push_back(milliseconds(timer));
    }

    // The same number of bytes copied into a fresh buffer.
    timer.restart();
    {
        std::unique_ptr<Uint8[]> buffer(new Uint8[size]);
        std::memcpy(buffer.get(), image.constBits(), size);
        times.copy.push_back(milliseconds(timer));
    }

    timer.restart();
    if (!scu.createImageBox(imageBox, image))
        return false;
    // The image box converts the pixels and exchanges them with the printer.
    times.exchange.push_back(milliseconds(timer) - times.conversion.back());
    times.total.push_back(times.load.back() + milliseconds(timer));
    return true;
}

// One print run of `pages` copies of the page in the mode, timed step by step; prints one line of figures.
int printPages(int mode, quint16 port, const QString& pagePath, int pages)
{
    ConnectionParameters printer;
    printer.myAeTitle = QStringLiteral("ORVELLO");
    printer.peerAeTitle = QStringLiteral("TESTPRINTER");
    printer.host = QStringLiteral("127.0.0.1");
    printer.port = port;
    printer.maxPdu = 65536;
    printer.associationTimeout = 10;
    PrintScu scu;
    scu.setMetaSopClass(mode);
    if (!scu.connect(printer)
        || !scu.createFilmSession(PrintScu::BasicFilmSessionAttributes()))
        return 1;
    PrintScu::BasicFilmBoxAttributes filmBox;
    filmBox.FilmSizeId = "A4";
    const PrintScu::BasicImageBoxAttributes imageBox;

    PageTimes times;
    const QString spool = QFileInfo(pagePath).absolutePath();
    for (int page = 0; page < pages; ++page) {
        if (scu.imageBoxUidCount() == 0 && !scu.createFilmBox(filmBox))
            return 1;
        if (!timePage(scu, mode, spool, pagePath, imageBox, times))
            return 1;
    }
    if (!scu.printFilmSession())
        return 1;
    scu.release();

    const char* names[] = {"", "colour", "grey 12", "grey 8"};
    // The first page meets fresh memory (the process's page faults); the later ones reuse what the earlier freed.
    std::printf("%-8s %-13s %9.1f %12.1f %9.1f %11.1f %9.1f\n", names[mode], "first page", times.load.front(),
                times.conversion.front(), times.copy.front(), times.exchange.front(), times.total.front());
    std::printf("%-8s %-13s %9.1f %12.1f %9.1f %11.1f %9.1f\n", names[mode], "later, median",
                laterMedian(times.load), laterMedian(times.conversion), laterMedian(times.copy),
                laterMedian(times.exchange), laterMedian(times.total));
    std::fflush(stdout);
    return 0;
}

// The scripted SCP's answers for a colour run: printer, film session, then per page a film box with one colour
// image box and its N-SET, then the print request.
QString colourScript(int pages)
{
    QString script = QStringLiteral("receive\nrespond 0000\nreceive\nrespond 0000 uid=1.2.826.0.1.9.1\n");
    for (int page = 0; page < pages; ++page)
        script += QStringLiteral("receive\nrespond 0000 dataset=filmbox.dcm\nreceive\nrespond 0000\n");
    return script;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QImageReader::setAllocationLimit(1024);
    const QStringList arguments = application.arguments();

    QTemporaryDir work;
    setLogDirectory(work.path() + QStringLiteral("/log"));
    openLogFile();

    // Only the print run is prepared as the service is: the printers this process starts keep its environment.
    if (arguments.size() == 6 && arguments.at(1) == QLatin1String("--print")) {
        prepareProcessForAssociations();
        return printPages(arguments.at(2).toInt(), quint16(arguments.at(3).toUInt()), arguments.at(4),
                          arguments.at(5).toInt());
    }
    const int pages = arguments.size() > 1 ? qMax(1, arguments.at(1).toInt()) : 5;

    const QString page = QDir(work.path()).filePath(QStringLiteral("page.png"));
    if (!makePage().save(page)) {
        std::fprintf(stderr, "cannot write the page\n");
        return 1;
    }

    std::printf("A4 page 2480 x 3508, %d pages per mode, ms per page\n", pages);
    std::printf("%-8s %-13s %9s %12s %9s %11s %9s\n", "mode", "", "load", "conversion", "memcpy", "exchange",
                "page");
    std::fflush(stdout);
    for (const int mode : {int(PrintMode::Grayscale8), int(PrintMode::Grayscale12), int(PrintMode::Color)}) {
        PrintServer greyPrinter;
        ScriptedScp colourPrinter;
        DicomPeer* printer = &greyPrinter;
        bool started = false;
        if (mode == PrintMode::Color) {
            printer = &colourPrinter;
            started = writeFilmBoxAnswer(QDir(colourPrinter.directory()).filePath(QStringLiteral("filmbox.dcm")),
                                         {{colorBox, "1.2.826.0.1.9.2"}})
                      && colourPrinter.start(colourScript(pages));
        } else {
            started = greyPrinter.start();
        }
        if (!started) {
            std::fprintf(stderr, "the printer did not start:\n%s\n", qPrintable(printer->output()));
            return 1;
        }
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--print"), QString::number(mode), QString::number(printer->port()), page,
                   QString::number(pages)});
        if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
            std::fprintf(stderr, "the print run of mode %d failed\n", mode);
            return 1;
        }
        printer->stop();
    }
    return 0;
}
