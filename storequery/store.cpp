#include "storequery/store.h"

#include "spool/job.h"
#include "spool/jobstate.h"
#include "core/log.h"
#include "spool/spoolimage.h"
#include "core/stopsignal.h"

#include <QDir>
#include <QImage>

#include "core/dicomtags.h"
#include "storequery/codecs.h"
#include "storequery/storescu.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <memory>

Store::Store()
{
    registerDicomCodecs();
}

bool Store::parse(const QDomElement& element)
{
    logBegin(QStringLiteral("Parsing `Store' action."), LogLevel::Info);
    const QString failed = QStringLiteral("Parsing `Store' failed.");

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("ConnectionParameters")) {
            if (!connectionParameters.parse(child)) {
                logEndFailure(failed, LogLevel::Error);
                return false;
            }
        } else if (tag == QLatin1String("Colormode")) {
            const QString mode = child.attribute(QStringLiteral("mode"));
            if (mode.isEmpty()) {
                logErrorAndEnd(QStringLiteral("No `mode' attribute found in `Colormode' element."), failed);
                return false;
            }
            const QString trimmed = mode.trimmed();
            if (trimmed == QLatin1String("RGB"))
                colorMode = StoreColorMode::RGB;
            else if (trimmed == QLatin1String("MONOCHROME8"))
                colorMode = StoreColorMode::MONOCHROME8;
            else if (trimmed == QLatin1String("MONOCHROME12"))
                colorMode = StoreColorMode::MONOCHROME12;
            else
                logError(QStringLiteral("Unrecognized  Colormode type: `%1'.").arg(mode));
        } else if (tag == QLatin1String("Compression")) {
            const QString type = child.attribute(QStringLiteral("type"));
            if (type.isEmpty()) {
                logErrorAndEnd(QStringLiteral("No `type' attribute found in `Compression' element."), failed);
                return false;
            }
            logInfo(QStringLiteral("Adding preferred transfer syntax: `%1'.").arg(type));
            if (type == QLatin1String("RLE")) {
                transferSyntax = EXS_RLELossless;
            } else if (type == QLatin1String("JPEG_Lossless")) {
                transferSyntax = EXS_JPEGProcess14SV1;
            } else if (type == QLatin1String("JPEG_Lossy")) {
                transferSyntax = EXS_JPEGProcess1;
            } else {
                logWarning(QStringLiteral("Unrecognized compression type: `%1'.").arg(type));
                transferSyntax = EXS_Unknown;
            }
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }

    if (!validate()) {
        logEndFailure(QStringLiteral("Parsing `Store' action failed."), LogLevel::Error);
        return false;
    }
    logEnd(QStringLiteral("Parsing `Store' action finished."), LogLevel::Success);
    return true;
}

bool Store::validate()
{
    return connectionParameters.validate();
}

bool Store::perform(Job& job)
{
    logBegin(QStringLiteral("Storing."), LogLevel::Info);
    const QString storingFailed = QStringLiteral("Storing failed.");
    const QString storeFailed = QStringLiteral("Store failed.");

    StoreScu scu;
    scu.setTransferSyntax(transferSyntax);

    DcmRLERepresentationParameter rleParameter;
    DJ_RPLossless losslessParameter(1, 0);
    DJ_RPLossy lossyParameter(90);
    const DcmRepresentationParameter* parameter = nullptr;
    switch (transferSyntax) {
    case EXS_RLELossless: parameter = &rleParameter; break;
    case EXS_JPEGProcess14SV1: parameter = &losslessParameter; break;
    case EXS_JPEGProcess1: parameter = &lossyParameter; break;
    default: break;
    }

    if (!scu.connect(connectionParameters)) {
        scu.abort();
        logEndFailure(storingFailed, LogLevel::Error);
        return false;
    }
    // Pages are compressed only when the archive accepted the compressed syntax; otherwise they go out
    // straight in the uncompressed syntax it accepted, never through a (lossy) compression and back.
    const bool compress = transferSyntax != EXS_Unknown && scu.acceptedTransferSyntax() == transferSyntax;
    const bool lossy = compress && transferSyntax == EXS_JPEGProcess1;

    DcmDataset outgoing(*std::as_const(job).dataset());
    putRunAttributes(outgoing, colorMode);
    const CompressionHistory history(outgoing);
    const bool jobHasInstanceNumber = outgoing.tagExists(DCM_InstanceNumber);

    auto fail = [&scu](const QString& error, const QString& end, const QString& detail = QString()) {
        logError(error, detail);
        logEndFailure(end, LogLevel::Error);
        scu.abort();
        return false;
    };

    int pageNumber = 1;
    for (const QFileInfo& file : job.imageFiles()) {
        // A stop asked for by a signal takes effect between two pages; what was sent stays sent.
        if (StopSignal::requested()) {
            scu.release();
            logEnd(QStringLiteral("Storing interrupted: the service is stopping."), LogLevel::Info);
            return false;
        }
        const QString path = QDir::toNativeSeparators(file.filePath());
        logInfo(QStringLiteral("Storing image file: `%1'.").arg(path));
        QString reason;
        // An uncompressed BMP page, as drivers write them, is read row by row straight into the pixel data;
        // any other page is loaded whole first.
        // The job's own page, never one put under its name since the job was read.
        std::unique_ptr<QFile> opened = JobState::openFile(job, file.filePath(), &reason);
        if (opened == nullptr && job.isHeld()) {
            logEndFailure(storingFailed, LogLevel::Error);
            scu.abort();
            return false;
        }
        BmpPageRows rows;
        const bool byRows = opened != nullptr && rows.open(opened);
        QImage image;
        if (!byRows) {
            if (opened != nullptr)
                image = loadSpoolImage(*opened, &reason);
            if (image.isNull()) {
                // A page removed since the job was read (by hand, or by another program) is missing, not
                // unreadable.
                const QFileInfo now(file.filePath());
                if (opened == nullptr && !now.exists() && !now.isSymLink())
                    return fail(QStringLiteral("Image file: `%1' is missing.").arg(path), storingFailed);
                return fail(QStringLiteral("Image file: `%1' has unsupported format.").arg(path), storingFailed,
                            reason);
            }
        }
        const QSize size = byRows ? rows.size() : image.size();
        if (!fitsPixelData(size, colorMode))
            return fail(QStringLiteral("Image file: `%1' is too large to be stored: %2 x %3 pixels.")
                            .arg(path, QString::number(size.width()), QString::number(size.height())),
                        storingFailed);

        // Each page starts from the run's pixel description (a lossy conversion of the previous page rewrote
        // it), describes only its own compression and carries its own page number, unless the job or the page
        // itself brought an Instance Number.
        putRunAttributes(outgoing, colorMode);
        history.restore(outgoing);
        DcmDataset& pageDataset = *job.imageDataset(pageNumber - 1);
        if (!jobHasInstanceNumber && !pageDataset.tagExists(DCM_InstanceNumber))
            outgoing.findAndDeleteElement(DCM_InstanceNumber);
        copyPageDataset(outgoing, pageDataset);
        // A job run again sends each page as the same instance as its earlier run did.
        JobState::InstanceUids kept;
        const bool sentBefore = JobState::readInstanceUids(job, pageNumber, &kept);
        if (sentBefore) {
            outgoing.putAndInsertString(DCM_StudyInstanceUID, kept.study.toLatin1().constData());
            outgoing.putAndInsertString(DCM_SeriesInstanceUID, kept.series.toLatin1().constData());
        }
        const PageFill filled = byRows ? fillSecondaryCaptureDataset(outgoing, rows, pageNumber, colorMode, &reason)
                                : fillSecondaryCaptureDataset(outgoing, image, pageNumber, colorMode)
                                    ? PageFill::Filled
                                    : PageFill::NotAllocated;
        if (filled == PageFill::NotAllocated)
            return fail(QStringLiteral("Unable to allocate pixel data for image file: `%1'.").arg(path), storingFailed);
        if (filled == PageFill::NotRead)
            return fail(QStringLiteral("Image file: `%1' has unsupported format.").arg(path), storingFailed, reason);
        if (sentBefore) {
            outgoing.putAndInsertString(DCM_SOPInstanceUID, kept.sopInstance.toLatin1().constData());
        } else {
            OFString study;
            OFString series;
            OFString instance;
            outgoing.findAndGetOFString(DCM_StudyInstanceUID, study);
            outgoing.findAndGetOFString(DCM_SeriesInstanceUID, series);
            outgoing.findAndGetOFString(DCM_SOPInstanceUID, instance);
            QString reason;
            if (!JobState::keepInstanceUids(job, pageNumber,
                                            {QString::fromLatin1(study.c_str()), QString::fromLatin1(series.c_str()),
                                             QString::fromLatin1(instance.c_str())},
                                            &reason))
                logWarning(QStringLiteral("Unable to keep the instance UIDs of image file: `%1' for a run again.").arg(path),
                           reason);
        }
        ++pageNumber;

        if (compress) {
            // The lossy encoder only puts DERIVED in front of an Image Type; a page without one gets both values.
            if (lossy && !outgoing.tagExists(DCM_ImageType))
                outgoing.putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
            if (outgoing.chooseRepresentation(transferSyntax, parameter).bad())
                return fail(QStringLiteral("Unable to choose representation."), storeFailed);
            if (!outgoing.canWriteXfer(transferSyntax))
                return fail(QStringLiteral("Unable to write transfer syntax."), storeFailed);
        }

        if (!scu.store(&outgoing)) {
            scu.abort();
            logEndFailure(storingFailed, LogLevel::Error);
            return false;
        }
    }

    scu.release();
    logEnd(QStringLiteral("Stored."), LogLevel::Success);
    return true;
}
