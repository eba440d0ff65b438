// What a job's own copies cost: a batch of one-page jobs taken and removed as the service does it (parse, copy
// of every page into the private state with its record, the write of the job's end into its record, clean-up),
// and the copy of one large page.
//
//     jobfiles_benchmark [jobs [page MiB [held]]]      (default: 1000 jobs, a 64 MiB page, 1000 held jobs)
//
// It prints the jobs per second of the batch, the share of the batch that the phase write took, the MiB per
// second (and milliseconds per GiB) of the large page's copy, and the CPU time that one check of the private state
// (the service's check tick) costs for each held job.

#include "common/testsupport.h"
#include "spool/job.h"
#include "spool/spoolfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// A whole grey BMP of about `bytes' bytes (24 bits a pixel, square): a page that the job takes at once, as its
// header gives its size.
QByteArray largeBmp(qint64 bytes)
{
    const int side = int(std::sqrt(double(bytes) / 3));
    const qint32 rowBytes = (side * 3 + 3) / 4 * 4;
    const qint32 pixelBytes = rowBytes * side;
    QByteArray bmp(54, '\0');
    const auto put = [&bmp](int at, qint32 value, int size) {
        for (int i = 0; i < size; ++i)
            bmp[at + i] = char((value >> (8 * i)) & 0xff);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, 54 + pixelBytes, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, side, 4);
    put(22, side, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, pixelBytes, 4);
    return bmp + QByteArray(pixelBytes, '\x5a');
}

// Parses and takes the job, writes the end of its workflow into its record (as the service does before the
// clean-up) and removes its files; false when any step fails. `phaseNs' adds the time of that write.
bool takeAndRemove(const QString& jobFile, qint64* phaseNs)
{
    Job job;
    if (!job.parse(QFileInfo(jobFile)) || !job.files().take(job))
        return false;
    QElapsedTimer phase;
    phase.start();
    if (!job.files().enterPhase(job, JobFiles::Phase::Done))
        return false;
    *phaseNs += phase.nsecsElapsed();
    return job.removeFiles();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int pageMiB = argc > 2 ? QByteArray(argv[2]).toInt() : 64;
    QTemporaryDir spoolDirectory;
    QTemporaryDir stateHome;
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    const QString spool = QDir(spoolDirectory.path()).canonicalPath();
    LogCapture log;

    QStringList jobFiles;
    for (int i = 0; i < jobs; ++i)
        jobFiles.append(writeJob(spool, QStringLiteral("job%1").arg(i), QDateTime::currentDateTime(), 1));
    QElapsedTimer timer;
    timer.start();
    qint64 phaseNs = 0;
    for (const QString& jobFile : std::as_const(jobFiles)) {
        if (!takeAndRemove(jobFile, &phaseNs)) {
            std::fprintf(stderr, "job %s failed\n", qPrintable(jobFile));
            return 1;
        }
    }
    const double batchSeconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("batch: %d one-page jobs parsed, copied and removed in %.2f s: %.0f jobs/s\n", jobs, batchSeconds,
                jobs / batchSeconds);
    std::printf("phase: the write of a job's end into its record took %.3f ms a job, %.1f %% of the batch\n",
                double(phaseNs) / 1e6 / jobs, 100.0 * double(phaseNs) / 1e9 / batchSeconds);

    const QString page = spool + QStringLiteral("/large-1.bmp");
    const QString jobFile = writeJobFile(spool, QStringLiteral("large"), QDate::currentDate(), QTime::currentTime(), {page});
    if (!writeFile(page, largeBmp(qint64(pageMiB) * 1024 * 1024))) {
        std::fprintf(stderr, "cannot write the large page\n");
        return 1;
    }
    Job job;
    timer.restart();
    if (!job.parse(QFileInfo(jobFile)) || !job.files().take(job)) {
        std::fprintf(stderr, "the large job failed\n");
        return 1;
    }
    const double copySeconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("copy: one page of %d MiB parsed and copied in %.3f s: %.0f MiB/s, %.0f ms per GiB\n", pageMiB,
                copySeconds, pageMiB / copySeconds, copySeconds * 1000 * 1024 / pageMiB);
    job.removeFiles();

    // Held jobs: taken and left as they are; then the check that the service makes at every tick.
    const int held = argc > 3 ? QByteArray(argv[3]).toInt() : 1000;
    SpoolFile::holdSpoolDirectory(spool);
    for (int i = 0; i < held; ++i) {
        Job waiting;
        if (!waiting.parse(QFileInfo(writeJob(spool, QStringLiteral("held%1").arg(i), QDateTime::currentDateTime(), 1)))
            || !waiting.files().take(waiting)) {
            std::fprintf(stderr, "held job %d failed\n", i);
            return 1;
        }
    }
    JobFiles::removeLeftovers(spool);   // the first look reads every record and job file
    constexpr int checks = 20;
    const auto cpuNs = [] {
        timespec now {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const qint64 before = cpuNs();
    for (int i = 0; i < checks; ++i)
        JobFiles::removeLeftovers(spool);
    const double perCheckUs = double(cpuNs() - before) / 1000 / checks;
    std::printf("check: %d held jobs, %.0f us of CPU a check, %.2f us a held job\n", held, perCheckUs,
                held > 0 ? perCheckUs / held : 0.0);
    return 0;
}
