/*
 * Configures and runs the print action. parse reads the action's element into the three attribute
 * sets, the connection parameters, the print mode and the printer resolution, and then validates
 * them all. perform opens one association through a PrintScu, creates a film session and a first
 * film box, sends each image file of the job through printPage, and ends with one print request
 * for the session. printPage opens a new film box whenever the current one has no image box UID
 * left, and counts the image position from 1 within each film box. When any step fails, perform
 * aborts the association; only a complete run releases it.
 */
#include "print/print.h"

#include "core/dicomtags.h"
#include "spool/job.h"
#include "core/log.h"
#include "spool/jobpage.h"

#include <QDir>
#include <QImage>
#include <QtCore5Compat/QRegExp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

Print::Print() = default;

bool Print::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Print' action."), QStringLiteral("Parsing `Print' action failed."));
    const QString informationFailed = QStringLiteral("Parsing print information failed.");

    // The attribute sets, each configured by an element of its own name.
    const std::pair<const char*, ConfigFileReader*> sets[] = {
        {PrintScu::BasicFilmSessionAttributes::elementName, &filmSessionAttributes},
        {PrintScu::BasicFilmBoxAttributes::elementName, &filmBoxAttributes},
        {PrintScu::BasicImageBoxAttributes::elementName, &imageBoxAttributes},
    };
    // Children are read in document order, so a later element with the same tag overrides an
    // earlier one. An attribute set element is read into the same object again, so keys of an
    // earlier element that the later one leaves out keep their values.
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        // Set names are compared exactly. A match hands the whole child to that set's parse, which
        // logs its own lines, so only the step is failed here.
        const auto set = std::find_if(std::begin(sets), std::end(sets),
                                      [&tag](const auto& named) { return tag == QLatin1String(named.first); });
        if (set != std::end(sets)) {
            if (!set->second->parse(child)) {
                step.fail();
                return false;
            }
        } else if (tag == QLatin1String("PrintMode")) {
            logInfo(QStringLiteral("Setting print mode to: `%1'.").arg(text));
            // Any other text, an empty one included, falls back to Grayscale8 with a warning and
            // does not fail the parse.
            if (text == QLatin1String("Color")) {
                printMode = PrintMode::Color;
            } else if (text == QLatin1String("Grayscale8")) {
                printMode = PrintMode::Grayscale8;
            } else if (text == QLatin1String("Grayscale12")) {
                printMode = PrintMode::Grayscale12;
            } else {
                logWarning(QStringLiteral("`%1' isn't a valid printer mode.").arg(text),
                           QStringLiteral("Switching to default: `Grayscale8'."));
                printMode = PrintMode::Grayscale8;
            }
        } else if (tag == QLatin1String("ConnectionParameters")) {
            if (!connectionParameters.parse(child)) {
                step.fail(informationFailed, LogLevel::Error);
                return false;
            }
        } else if (tag == QLatin1String("Resolution")) {
            // The pattern is searched for, not anchored: in "300 x 600 dpi" it captures 300 and
            // 600 and ignores the rest, and blanks are allowed around the x.
            static const QRegExp resolution(QStringLiteral("\\s*(\\d+)\\s*x\\s*(\\d+)"));
            QRegExp matcher(resolution);
            bool okX = false;
            bool okY = false;
            quint32 x = 0;
            quint32 y = 0;
            if (matcher.indexIn(text) != -1) {
                // toUInt fails on a number beyond 32 bits, such as "5000000000", which leaves okX
                // false. y is read only after x succeeded, and the fields are assigned only when
                // both parsed.
                x = matcher.cap(1).toUInt(&okX, 10);
                if (okX)
                    y = matcher.cap(2).toUInt(&okY, 10);
            }
            if (!okX || !okY) {
                logError(QStringLiteral("Failed to parse resolution from the string: `%1'.").arg(text));
                step.fail(informationFailed, LogLevel::Error);
                return false;
            }
            resolutionX = x;
            resolutionY = y;
            logInfo(QStringLiteral("Setting resolution to: %1 x %2.").arg(resolutionX).arg(resolutionY));
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }

    // Validation runs after every child has been read, so a set that the element never names is
    // checked with its constructor defaults.
    if (!validate()) {
        step.fail();
        return false;
    }
    step.end(QStringLiteral("Parsing `Print' action finished."));
    return true;
}

bool Print::validate()
{
    // Short-circuits: the first set that fails stops the later sets from being checked or logged.
    return filmSessionAttributes.validate() && filmBoxAttributes.validate() && imageBoxAttributes.validate()
           && connectionParameters.validate();
}

namespace {

// Dots per metre of a resolution in dots per inch.
int dotsPerMetre(quint32 dotsPerInch)
{
    // 300 dpi gives 300 / 0.0254 = 11811.02, rounded to 11811. The bound keeps the result between
    // 1 and the int maximum that QImage's setters take.
    const qint64 dots = qRound64(dotsPerInch / 0.0254);
    return int(qBound(qint64(1), dots, qint64(std::numeric_limits<int>::max())));
}

} // namespace

bool Print::perform(Job& job)
{
    LogStep step(QStringLiteral("Printing."), QStringLiteral("Printing failed."));
    PrintScu scu;
    // Every failure below returns through this, so the association is aborted before the step is
    // failed.
    const auto fail = [&scu, &step]() {
        scu.abort();
        step.fail();
        return false;
    };

    // The meta SOP class follows the print mode and is set before connect.
    scu.setMetaSopClass(printMode);
    if (!scu.connect(connectionParameters))
        return fail();

    // Every film box of the job goes on the same film: the configured size, else the job's paper. A film box
    // without a size would come out on the printer's default film.
    PrintScu::BasicFilmBoxAttributes filmBox(filmBoxAttributes);
    if (filmBox.FilmSizeId.empty()) {
        const QString paper = job.paperName();
        const QByteArray value = toDicomText(paper);
        filmBox.FilmSizeId = std::string(value.constData(), std::size_t(value.size()));
        // The requests carry no character set: the paper's name goes out as Latin-1, other characters as "?",
        // as a configured attribute does.
        if (QLatin1String(value) != paper)
            logWarning(QStringLiteral("Value `%1' of `FilmSizeId' has characters outside Latin-1.").arg(outsideText(paper)),
                       QStringLiteral("Sending: `%1'.").arg(outsideText(QString::fromLatin1(value))));
    }
    // The session and its first film box are created before any page. The copy with the filled-in
    // film size, not the configured attributes, is the one printPage reuses for later film boxes.
    if (!scu.createFilmSession(filmSessionAttributes) || !scu.createFilmBox(filmBox))
        return fail();

    // position is the image box slot within the current film box, and printPage resets it when it
    // opens a new one. page counts across the whole job and is used only for the log.
    quint32 position = 1;
    quint32 page = 1;
    for (const QFileInfo& file : job.imageFiles()) {
        logInfo(QStringLiteral("Printing page: `%1'.").arg(page));
        if (!printPage(scu, job, file, filmBox, position))
            return fail();
        ++position;
        ++page;
    }

    // There is one print request for the whole session, after every page has its image box.
    // release follows only success; every earlier return has gone through fail.
    if (!scu.printFilmSession())
        return fail();
    scu.release();
    step.end(QStringLiteral("Printed."));
    return true;
}

bool Print::printPage(PrintScu& scu, Job& job, const QFileInfo& file, const PrintScu::BasicFilmBoxAttributes& filmBox,
                      quint32& position)
{
    // A new film box starts again at slot 1, so position is reset only after the film box was
    // created.
    if (scu.imageBoxUidCount() == 0) {
        logInfo(QStringLiteral("No Image Boxes Instance UID's left. Creating new Film Box."));
        if (!scu.createFilmBox(filmBox))
            return false;
        position = 1;
    }
    // The member attributes are changed in place, so each page's request carries its own slot.
    imageBoxAttributes.imagePosition = std::to_string(position);

    const QString path = QDir::toNativeSeparators(file.filePath());
    logInfo(QStringLiteral("Loading image file: `%1'.").arg(path));
    QString reason;
    QImage image = loadJobPage(job, file.filePath(), &reason);
    // A held job fails here without the unsupported-format error line.
    if (image.isNull() && job.isHeld())
        return false;
    if (image.isNull()) {
        logError(QStringLiteral("Image file: `%1' has unsupported format.").arg(path), reason);
        return false;
    }
    // Rescaling comes before createImageBox, so the size checks of the image box see the page at
    // printer size.
    return toPrinterResolution(job, image) && scu.createImageBox(imageBoxAttributes, image);
}

bool Print::toPrinterResolution(const Job& job, QImage& image) const
{
    if (resolutionX == 0 || resolutionY == 0) {
        logInfo(QStringLiteral("Pritner resolution hasn't been set."));
        return true;
    }
    // A job without a resolution of its own cannot be rescaled: its pages go as loaded.
    if (job.horizontalResolution() == 0 || job.verticalResolution() == 0
        || (job.horizontalResolution() == resolutionX && job.verticalResolution() == resolutionY))
        return true;
    // A 1000 x 500 page at 200 dpi on a 300 dpi printer gives 1500 x 750. The 64-bit product
    // cannot overflow, and the quotient is truncated.
    const quint64 width = quint64(image.width()) * resolutionX / job.horizontalResolution();
    const quint64 height = quint64(image.height()) * resolutionY / job.verticalResolution();
    logInfo(QStringLiteral("Resizing image (%1 x %2 => %3 x %4) to match requested resolution.")
                .arg(image.width())
                .arg(image.height())
                .arg(width)
                .arg(height));
    // The limit is that of the image box's 16-bit Rows and Columns, and it is checked before any
    // scaled copy is made.
    if (width > 0xffff || height > 0xffff) {
        logError(QStringLiteral("Image of %1 x %2 pixels is too large for an image box.").arg(width).arg(height));
        return false;
    }
    // A picture without pixels would be accepted by the printer as an empty image box.
    if (width == 0 || height == 0) {
        // For example, a page 2 pixels wide taken from 300 to 100 dpi gives 2 * 100 / 300 = 0.
        logError(QStringLiteral("Image of %1 x %2 pixels is empty: nothing to print.").arg(width).arg(height));
        return false;
    }
    // The aspect ratio is ignored because each axis has its own factor, taken from its own pair of
    // resolutions.
    image = image.scaled(int(width), int(height), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull()) {
        logError(QStringLiteral("Memory allocation failed."));
        return false;
    }
    // The rescaled picture has the printer's resolution; the page's own would make the printer stretch it a
    // second time.
    image.setDotsPerMeterX(dotsPerMetre(resolutionX));
    image.setDotsPerMeterY(dotsPerMetre(resolutionY));
    return true;
}
