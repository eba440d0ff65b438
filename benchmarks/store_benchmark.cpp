// Stores N generated pages, by default A4 (2480 x 3508, 300 dpi), into a local storescp twice: through the
// `Store` action, and through DCMTK's command-line pipeline (img2dcm for each page, then storescu for all of
// them). Prints the time per page and the peak memory of both, and their ratio.
//
//     store_benchmark [pages [width height]]        (default 4 A4 pages)
//
// Small pages (say 40 pages of 256 x 256) show the cost of each C-STORE round trip rather than of the pixels.
//
// Each side runs as separate processes so that its peak resident memory can be read from the kernel: the
// benchmark starts itself again as `store_benchmark --store JOBFILE PORT COLORMODE` for the `Store` action, and
// as `store_benchmark --idle` for the memory of the process without a job.

#include "common/dicompeer.h"
#include "spool/job.h"
#include "core/log.h"
#include "dicomnet/scu.h"
#include "storequery/store.h"

#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Measure {
    double seconds = 0;
    long peakKilobytes = 0;
};

// Runs a function in a child process; its wall time and peak resident memory.
template <typename F>
Measure inChild(F&& function)
{
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0)
        _exit(function() ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure measure;
    measure.seconds = timer.nsecsElapsed() / 1e9;
    measure.peakKilobytes = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        measure.seconds = -1;
    return measure;
}

Measure runProgram(const QString& program, const QStringList& arguments)
{
    return inChild([&] {
        std::vector<QByteArray> storage;
        std::vector<char*> argv;
        storage.push_back(program.toLocal8Bit());
        for (const QString& argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        for (QByteArray& item : storage)
            argv.push_back(item.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        return false;
    });
}

QImage makePage(int number, bool colour, const QSize& size)
{
    QImage page(2480, 3508, colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 48));
    for (int line = 0; line < 60; ++line) {
        painter.setPen(colour ? QColor::fromHsv((line * 37 + number * 11) % 360, 200, 160) : QColor(Qt::black));
        painter.drawText(150, 200 + line * 52, QStringLiteral("Page %1, line %2: The quick brown fox.").arg(number).arg(line));
    }
    painter.fillRect(150, 3300, 2180, 120, colour ? QColor(30, 90, 200) : QColor(90, 90, 90));
    painter.end();
    return size == page.size() ? page : page.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// One run of the `Store` action on a job, as the service runs it.
int storeJob(const QString& jobFile, const QString& port, const QString& colorMode)
{
    // The job takes its own copies of its pages into a private state of its own, as in the service.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    Job job;
    if (!job.parse(QFileInfo(jobFile)) || !job.files().take(job))
        return 1;
    Store store;
    QDomDocument document;
    document.setContent(QStringLiteral("<Store><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                                       "<Host>127.0.0.1</Host><Port>%1</Port></ConnectionParameters>"
                                       "<Colormode mode=\"%2\"/></Store>")
                            .arg(port, colorMode));
    return store.parse(document.documentElement()) && store.perform(job) ? 0 : 1;
}

// Writes the job of one run: its pages as BMP files and its job file in the spool directory. The job file's
// path; the pages' paths go into `bitmaps`.
QString writeJob(const QString& spool, int pages, bool colour, const QSize& size, QStringList& bitmaps)
{
    QDir().mkpath(spool);
    QByteArray dxi = "Benchmark\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\nA4\n300 x 300\nColor\n";
    for (int number = 1; number <= pages; ++number) {
        const QString path = spool + QStringLiteral("/page%1.bmp").arg(number);
        makePage(number, colour, size).save(path);
        bitmaps << path;
        dxi += path.toUtf8() + '\n';
    }
    QFile dxiFile(spool + QStringLiteral("/job.dxi"));
    dxiFile.open(QIODevice::WriteOnly);
    dxiFile.write(dxi);
    dxiFile.close();
    return dxiFile.fileName();
}

// DCMTK's command-line pipeline: img2dcm for each page, then one storescu for all of them. Its total time and
// the highest peak of its processes; `send` is the storescu run alone.
Measure runPipeline(const QStringList& bitmaps, quint16 port, Measure& send)
{
    Measure pipeline;
    QStringList files;
    for (const QString& bitmap : bitmaps) {
        const QString dicom = bitmap + QStringLiteral(".dcm");
        const Measure convert = runProgram(QStringLiteral("img2dcm"),
                                           {QStringLiteral("-i"), QStringLiteral("BMP"), bitmap, dicom});
        pipeline.seconds += convert.seconds < 0 ? 0 : convert.seconds;
        pipeline.peakKilobytes = std::max(pipeline.peakKilobytes, convert.peakKilobytes);
        files << dicom;
    }
    send = runProgram(QStringLiteral("storescu"),
                      QStringList{QStringLiteral("-aec"), QStringLiteral("ARCHIVE"), QStringLiteral("127.0.0.1"),
                                  QString::number(port)}
                          + files);
    pipeline.seconds += send.seconds;
    pipeline.peakKilobytes = std::max(pipeline.peakKilobytes, send.peakKilobytes);
    return pipeline;
}

// The table's lines of one kind of page: each side per page, their ratio, and the size of one raw page.
void printResults(int pages, bool colour, const QSize& size, const Measure& orvello, const Measure& pipeline)
{
    const char* kind = colour ? "colour" : "grey";
    std::printf("%-8d %-22s %12.3f %14.1f\n", pages, (std::string("Store action, ") + kind).c_str(),
                orvello.seconds / pages, orvello.peakKilobytes / 1024.0);
    std::printf("%-8d %-22s %12.3f %14.1f\n", pages, (std::string("img2dcm+storescu, ") + kind).c_str(),
                pipeline.seconds / pages, pipeline.peakKilobytes / 1024.0);
    std::printf("%-8s %-22s %12.2f %14.2f\n", "", "ratio", orvello.seconds / pipeline.seconds,
                double(orvello.peakKilobytes) / double(pipeline.peakKilobytes));
    const double pageMiB = double(size.width()) * size.height() * (colour ? 3 : 1) / (1024 * 1024);
    std::printf("%-8s %-22s %12s %14.1f\n", "", "one page, raw", "", pageMiB);
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QImageReader::setAllocationLimit(1024);
    const QStringList arguments = application.arguments();

    QTemporaryDir work;
    work.setAutoRemove(qEnvironmentVariableIsEmpty("STORE_BENCHMARK_KEEP"));
    setLogDirectory(work.path() + QStringLiteral("/log"));
    openLogFile();

    // Only the process of the `Store` action is prepared as the service is: the storescp, img2dcm and storescu
    // this one starts keep the environment they are given.
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("--store")) {
        prepareProcessForAssociations();
        return storeJob(arguments.at(2), arguments.at(3), arguments.at(4));
    }
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--idle"))
        return 0;
    const int pages = arguments.size() > 1 ? arguments.at(1).toInt() : 4;
    const QSize size = arguments.size() > 3 ? QSize(arguments.at(2).toInt(), arguments.at(3).toInt()) : QSize(2480, 3508);
    const QString self = QCoreApplication::applicationFilePath();

    std::printf("%-8s %-22s %12s %14s\n", "pages", "pipeline", "s per page", "peak MiB");
    const Measure idle = runProgram(self, {QStringLiteral("--idle")});
    std::printf("%-8s %-22s %12s %14.1f\n", "", "process without a job", "", idle.peakKilobytes / 1024.0);
    for (const bool colour : {false, true}) {
        const QString spool = work.path() + (colour ? QStringLiteral("/colour") : QStringLiteral("/grey"));
        QStringList bitmaps;
        const QString jobFile = writeJob(spool, pages, colour, size, bitmaps);

        DicomPeer archive;
        if (!archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")})) {
            std::fprintf(stderr, "storescp did not start\n");
            return 1;
        }
        const Measure orvello =
            runProgram(self, {QStringLiteral("--store"), jobFile, QString::number(archive.port()),
                              colour ? QStringLiteral("RGB") : QStringLiteral("MONOCHROME8")});
        Measure send;
        const Measure pipeline = runPipeline(bitmaps, archive.port(), send);
        archive.stop();

        printResults(pages, colour, size, orvello, pipeline);
        if (orvello.seconds < 0 || send.seconds < 0) {
            std::fprintf(stderr, "a run failed; see %s\n", qPrintable(work.path()));
            return 1;
        }
    }
    return 0;
}
