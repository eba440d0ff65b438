#include "storequery/store.h"

#include "spool/job.h"
#include "spool/jobstate.h"
#include "core/log.h"
#include "pages/pagereader.h"
#include "core/stopsignal.h"

#include <QDir>
#include <QImage>

#include "core/dicomtags.h"
#include "core/dicomtext.h"
#include "storequery/codecs.h"
#include "storequery/picturedigest.h"
#include "storequery/storescu.h"

#include <QSet>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <algorithm>
#include <memory>
#include <utility>

Store::Store()
{
    registerDicomCodecs();
}

bool Store::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Store' action."), QStringLiteral("Parsing `Store' failed."));

    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("ConnectionParameters")) {
            if (!connectionParameters.parse(child))
                return false;
        } else if (tag == QLatin1String("Colormode")) {
            const QString mode = child.attribute(QStringLiteral("mode"));
            if (mode.isEmpty())
                return step.failWith(QStringLiteral("No `mode' attribute found in `Colormode' element."));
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
            if (type.isEmpty())
                return step.failWith(QStringLiteral("No `type' attribute found in `Compression' element."));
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
        step.fail(QStringLiteral("Parsing `Store' action failed."), LogLevel::Error);
        return false;
    }
    step.end(QStringLiteral("Parsing `Store' action finished."));
    return true;
}

bool Store::validate()
{
    return connectionParameters.validate();
}

namespace {

const QString storingFailed = QStringLiteral("Storing failed.");
const QString storeFailed = QStringLiteral("Store failed.");

// A UID that cannot be put in would leave the previous page's in the run's dataset: the page is not sent.
QString unableToSetUids(const QString& path)
{
    return QStringLiteral("Unable to set the instance UIDs of image file: `%1'.").arg(path);
}

constexpr int lossyQuality = 90;

// The encoder parameters of the compressed transfer syntaxes.
struct CompressionParameters {
    DcmRLERepresentationParameter rle;
    DJ_RPLossless lossless{1, 0};
    DJ_RPLossy lossy{lossyQuality};

    // Null for an uncompressed syntax.
    const DcmRepresentationParameter* of(E_TransferSyntax syntax) const
    {
        switch (syntax) {
        case EXS_RLELossless: return &rle;
        case EXS_JPEGProcess14SV1: return &lossless;
        case EXS_JPEGProcess1: return &lossy;
        default: return nullptr;
        }
    }
};

// A page as it is read for its pixel data: an uncompressed BMP page, as drivers write them, row by row from its
// file straight into the pixel data; any other page loaded whole first.
struct Page {
    std::unique_ptr<QFile> file;
    BmpPageRows rows;
    bool byRows = false;
    QImage image;

    QSize size() const { return byRows ? rows.size() : image.size(); }
};

// The association failed: it is aborted, then the store ends.
bool failAssociation(StoreScu& scu, LogStep& step)
{
    scu.abort();
    step.fail();
    return false;
}

// What names the patient and the study in an instance: the kept UIDs go only with the patient and the study
// they were made for. A name corrected for the same patient is no other patient.
const DcmTagKey identityTags[] = {DCM_PatientID, DCM_IssuerOfPatientID, DCM_AccessionNumber, DCM_StudyID};

// Those texts of the dataset, each named by its keyword, every value without the blanks around it, which these
// values do not keep.
QList<JobState::KeptText> instanceIdentity(const DcmDataset& dataset)
{
    static const QList<QByteArray> names = [] {
        QList<QByteArray> keywords;
        for (const DcmTagKey& tag : identityTags)
            keywords.append(tagName(DcmTag(tag)).toLatin1());
        return keywords;
    }();
    QList<JobState::KeptText> identity;
    for (const DcmTagKey& tag : identityTags) {
        QString text;
        readTagText(dataset, tag, text);
        QStringList values = text.split(QLatin1Char('\\'));
        for (QString& value : values) {
            qsizetype start = 0;
            qsizetype end = value.size();
            while (start < end && value.at(start) == QLatin1Char(' '))
                ++start;
            while (end > start && value.at(end - 1) == QLatin1Char(' '))
                --end;
            value = value.mid(start, end - start);
        }
        identity.append(JobState::KeptText::of(names.at(identity.size()), values.join(QLatin1Char('\\'))));
    }
    return identity;
}

QString keptTextShown(const JobState::KeptText& text)
{
    return outsideTextOfHead(text.head, text.length - text.head.size());
}

QString changeShown(const QString& name, const QString& before, const QString& now)
{
    return QStringLiteral("`%1' was `%2' and is `%3'").arg(name, before, now);
}

QByteArray tagValue(DcmDataset& dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset.findAndGetOFString(tag, value);
    return QByteArray(value.c_str());
}

// The job's dataset with the attributes that are the same for every page of the run.
std::unique_ptr<DcmDataset> runDataset(const Job& job, int colorMode)
{
    auto dataset = std::make_unique<DcmDataset>(*job.dataset());
    putRunAttributes(*dataset, colorMode);
    return dataset;
}

// One run of the action over the job's pages, on an association that stands: each page goes out as one
// instance of the outgoing dataset, which starts from the job's dataset. A page that fails ends the store's
// step and the association.
class StoreRun {
public:
    StoreRun(Job& job, StoreScu& scu, LogStep& step, int colorMode, E_TransferSyntax transferSyntax);

    bool storePage(const QFileInfo& file, int pageNumber);

private:
    bool readPage(const QFileInfo& file, const QString& path, Page& page, QString& reason);
    void startPage(DcmDataset& pageDataset);
    bool fillPage(Page& page, int pageNumber, const QString& path, QString& reason);
    QStringList changesSince(const JobState::InstanceUids& kept, const QList<JobState::KeptText>& identity) const;
    bool placeStudy(const JobState::InstanceUids* kept);
    bool nameInstance(int pageNumber, const QString& path, const JobState::InstanceUids* kept,
                      const QList<JobState::KeptText>& identity, const QStringList& changes);
    bool keepInstanceUids(int pageNumber, const QString& path, const JobState::InstanceUids* kept,
                          const QList<JobState::KeptText>& identity, const JobState::SentPicture& picture);
    bool compress();
    bool send();
    bool failPage(const QString& error, const QString& end, const QString& detail = QString());
    bool abandon(const QString& end);

    Job& job_;
    StoreScu& scu_;
    LogStep& step_;
    const int colorMode_;
    const E_TransferSyntax transferSyntax_;
    // Pages are compressed only when the archive accepted the compressed syntax; otherwise they go out
    // straight in the uncompressed syntax it accepted, never through a (lossy) compression and back.
    const bool compress_;
    const bool lossy_;
    const CompressionParameters parameters_;
    const std::unique_ptr<DcmDataset> outgoing_;
    const CompressionHistory history_;
    const bool jobHasInstanceNumber_;
    // The job brings its own content date and time; where neither it nor a page does, each run makes them anew.
    const bool jobHasContentDate_;
    const bool jobHasContentTime_;
    // What a lossy compression does to the pixels, for the instance's digest; empty otherwise.
    const QByteArray encoding_;
    // The attributes of the page being stored that its run made anew (its content date and time), which the
    // instance's digest leaves out.
    QList<DcmTagKey> madeByTheRun_;
    // The SOP Instance UIDs sent so far in this run: a page never goes out under one of them again.
    QSet<QByteArray> sentInstances_;
    // The Study and Series Instance UIDs that the job's dataset, or a page's own, brings (empty where none):
    // every page goes out with them.
    QByteArray broughtStudy_;
    QByteArray broughtSeries_;
    // The study and series that the run made for the pages whose kept UIDs were made for another patient or
    // study; empty until it made them.
    QByteArray newStudy_;
    QByteArray newSeries_;
};

StoreRun::StoreRun(Job& job, StoreScu& scu, LogStep& step, int colorMode, E_TransferSyntax transferSyntax)
    : job_(job)
    , scu_(scu)
    , step_(step)
    , colorMode_(colorMode)
    , transferSyntax_(transferSyntax)
    , compress_(transferSyntax != EXS_Unknown && scu.acceptedTransferSyntax() == transferSyntax)
    , lossy_(compress_ && transferSyntax == EXS_JPEGProcess1)
    , outgoing_(runDataset(job, colorMode))
    , history_(*outgoing_)
    , jobHasInstanceNumber_(outgoing_->tagExists(DCM_InstanceNumber))
    , jobHasContentDate_(outgoing_->tagExists(DCM_ContentDate))
    , jobHasContentTime_(outgoing_->tagExists(DCM_ContentTime))
    , encoding_(lossy_ ? QByteArray(DcmXfer(transferSyntax).getXferID()) + " quality " + QByteArray::number(lossyQuality)
                       : QByteArray())
    , broughtStudy_(tagValue(*outgoing_, DCM_StudyInstanceUID))
    , broughtSeries_(tagValue(*outgoing_, DCM_SeriesInstanceUID))
{
    // Baseline JPEG holds 8 bits a sample: the encoder brings 12-bit grey pages down to 8 bits.
    if (lossy_ && colorMode_ == StoreColorMode::MONOCHROME12)
        logWarning(QStringLiteral("Colormode `MONOCHROME12' is stored with 8 bits per pixel: the archive accepted "
                                  "`JPEG_Lossy', whose baseline process holds no more."));
}

bool StoreRun::storePage(const QFileInfo& file, int pageNumber)
{
    const QString path = QDir::toNativeSeparators(file.filePath());
    logInfo(QStringLiteral("Storing image file: `%1'.").arg(path));
    QString reason;
    Page page;
    if (!readPage(file, path, page, reason))
        return false;
    const QSize size = page.size();
    if (!fitsPixelData(size, colorMode_))
        return failPage(QStringLiteral("Image file: `%1' is too large to be stored: %2 x %3 pixels.")
                            .arg(path, QString::number(size.width()), QString::number(size.height())),
                        storingFailed);
    startPage(*job_.imageDataset(pageNumber - 1));
    if (!fillPage(page, pageNumber, path, reason))
        return false;
    if (compress_ && !compress())
        return false;
    return send();
}

// The job's own page, never one put under its name since the job was read.
bool StoreRun::readPage(const QFileInfo& file, const QString& path, Page& page, QString& reason)
{
    page.file = job_.files().open(job_, file.filePath(), &reason);
    // A page that held the job has its ERROR line already: the store ends without a further one.
    if (page.file == nullptr && job_.isHeld())
        return abandon(storingFailed);
    page.byRows = page.file != nullptr && page.rows.open(page.file);
    if (page.byRows) {
        job_.files().noteRead(job_, file.filePath(), true);
        return true;
    }
    if (page.file != nullptr) {
        page.image = loadPageImage(*page.file, &reason);
        job_.files().noteRead(job_, file.filePath(), !page.image.isNull(), &reason);
    }
    if (!page.image.isNull())
        return true;
    // A page removed since the job was read (by hand, or by another program) is missing, not unreadable.
    const QFileInfo now(file.filePath());
    if (page.file == nullptr && !now.exists() && !now.isSymLink())
        return failPage(QStringLiteral("Image file: `%1' is missing.").arg(path), storingFailed);
    return failPage(QStringLiteral("Image file: `%1' has unsupported format.").arg(path), storingFailed, reason);
}

// Each page starts from the run's pixel description (a lossy conversion of the previous page rewrote it),
// describes only its own compression and carries its own page number, unless the job or the page itself
// brought an Instance Number; then it takes the page's own attributes.
void StoreRun::startPage(DcmDataset& pageDataset)
{
    putRunAttributes(*outgoing_, colorMode_);
    history_.restore(*outgoing_);
    if (!jobHasInstanceNumber_ && !pageDataset.tagExists(DCM_InstanceNumber))
        outgoing_->findAndDeleteElement(DCM_InstanceNumber);
    copyPageDataset(*outgoing_, pageDataset);
    if (pageDataset.tagExists(DCM_StudyInstanceUID))
        broughtStudy_ = tagValue(*outgoing_, DCM_StudyInstanceUID);
    if (pageDataset.tagExists(DCM_SeriesInstanceUID))
        broughtSeries_ = tagValue(*outgoing_, DCM_SeriesInstanceUID);
    madeByTheRun_.clear();
    if (!jobHasContentDate_ && !pageDataset.tagExists(DCM_ContentDate))
        madeByTheRun_.append(DCM_ContentDate);
    if (!jobHasContentTime_ && !pageDataset.tagExists(DCM_ContentTime))
        madeByTheRun_.append(DCM_ContentTime);
}

// The page's identifiers and pixel data. A job run again sends each page at each Store of its workflow in the
// study and series its earlier run sent it in there, under the SOP Instance UID that the same instance went out
// under, as long as the page names the patient and the study those UIDs were made for; a first run, an instance
// not sent there before, or one of another patient or study keeps the UIDs it sends the page with, and a page
// whose UIDs cannot be kept is not sent.
bool StoreRun::fillPage(Page& page, int pageNumber, const QString& path, QString& reason)
{
    JobState::InstanceUids kept;
    const bool sentBefore = JobState::readInstanceUids(job_, pageNumber, &kept);
    const QList<JobState::KeptText> identity = instanceIdentity(*outgoing_);
    const QStringList changes = sentBefore ? changesSince(kept, identity) : QStringList();
    const bool keptHold = sentBefore && changes.isEmpty();
    if (sentBefore && !placeStudy(keptHold ? &kept : nullptr))
        return failPage(unableToSetUids(path), storingFailed);
    PageFill filled = PageFill::Filled;
    if (page.byRows)
        filled = fillSecondaryCaptureDataset(*outgoing_, page.rows, pageNumber, colorMode_, &reason);
    else if (!fillSecondaryCaptureDataset(*outgoing_, page.image, pageNumber, colorMode_))
        filled = PageFill::NotAllocated;
    if (filled == PageFill::NotAllocated)
        return failPage(QStringLiteral("Unable to allocate pixel data for image file: `%1'.").arg(path), storingFailed);
    if (filled == PageFill::NotRead)
        return failPage(QStringLiteral("Image file: `%1' has unsupported format.").arg(path), storingFailed, reason);
    if (!changes.isEmpty()) {
        newStudy_ = tagValue(*outgoing_, DCM_StudyInstanceUID);
        newSeries_ = tagValue(*outgoing_, DCM_SeriesInstanceUID);
    }
    return nameInstance(pageNumber, path, keptHold ? &kept : nullptr, identity, changes);
}

// What the page names otherwise than the instances sent under the kept UIDs did: the texts that name the patient
// and the study (where the UIDs were kept with them: those kept by a build before cannot tell, and hold), and the
// Study and Series Instance UIDs that the job's dataset now brings. Empty where the kept UIDs hold.
QStringList StoreRun::changesSince(const JobState::InstanceUids& kept, const QList<JobState::KeptText>& identity) const
{
    QStringList changes;
    for (const JobState::KeptText& now : kept.identity.isEmpty() ? QList<JobState::KeptText>() : identity) {
        const auto before = std::find_if(kept.identity.cbegin(), kept.identity.cend(),
                                         [&now](const JobState::KeptText& text) { return text.name == now.name; });
        if (before == kept.identity.cend() || !before->sameValue(now))
            changes.append(changeShown(QString::fromLatin1(now.name),
                                       before == kept.identity.cend() ? QString() : keptTextShown(*before),
                                       keptTextShown(now)));
    }
    if (!broughtStudy_.isEmpty() && broughtStudy_ != kept.study.toLatin1())
        changes.append(changeShown(QStringLiteral("StudyInstanceUID"), kept.study, outsideText(broughtStudy_)));
    if (!broughtSeries_.isEmpty() && broughtSeries_ != kept.series.toLatin1())
        changes.append(changeShown(QStringLiteral("SeriesInstanceUID"), kept.series, outsideText(broughtSeries_)));
    return changes;
}

// The study and series of a page sent before: the kept ones where they hold; otherwise those the job's dataset
// brings, else those the run made for such a page before, else none, and the page makes new ones.
bool StoreRun::placeStudy(const JobState::InstanceUids* kept)
{
    QByteArray study = broughtStudy_.isEmpty() ? newStudy_ : broughtStudy_;
    QByteArray series = !broughtSeries_.isEmpty() ? broughtSeries_ : study == newStudy_ ? newSeries_ : QByteArray();
    if (kept != nullptr) {
        study = kept->study.toLatin1();
        series = kept->series.toLatin1();
    }
    for (const auto& [tag, uid] : {std::pair{DCM_StudyInstanceUID, study}, std::pair{DCM_SeriesInstanceUID, series}}) {
        if (uid.isEmpty())
            outgoing_->findAndDeleteElement(tag);
        else if (outgoing_->putAndInsertString(tag, uid.constData()).bad())
            return false;
    }
    return true;
}

// The page's SOP Instance UID: the one kept for what the instance says, else the new one the page was filled
// with, kept beside those kept before. A UID carries one instance: the same page turned, stored in another colour
// mode or with another value of any attribute (a `Run' output, a worklist answer corrected between two runs) is
// another instance. An instance of another patient or study goes out under UIDs of its own, kept in place of
// the others.
bool StoreRun::nameInstance(int pageNumber, const QString& path, const JobState::InstanceUids* kept,
                            const QList<JobState::KeptText>& identity, const QStringList& changes)
{
    const QByteArray digest = instanceDigest(*outgoing_, madeByTheRun_, encoding_);
    const QString sentUnder = kept != nullptr ? kept->instanceOf(digest) : QString();
    if (!sentUnder.isEmpty()
        && outgoing_->putAndInsertString(DCM_SOPInstanceUID, sentUnder.toLatin1().constData()).bad())
        return failPage(unableToSetUids(path), storingFailed);
    OFString instance;
    outgoing_->findAndGetOFString(DCM_SOPInstanceUID, instance);
    const QByteArray sopInstance(instance.c_str());
    if (sopInstance.isEmpty() || sentInstances_.contains(sopInstance))
        return failPage(unableToSetUids(path), storingFailed);
    if (!changes.isEmpty())
        logWarning(QStringLiteral("Image file: `%1' names another patient or study than its kept instance UIDs were "
                                  "made for: %2. It is sent in study: `%3', series: `%4', under a new SOP Instance "
                                  "UID: `%5'.")
                       .arg(path, changes.join(QStringLiteral(", ")), QString::fromLatin1(newStudy_),
                            QString::fromLatin1(newSeries_), QString::fromLatin1(sopInstance)));
    else if (sentUnder.isEmpty() && kept != nullptr)
        logInfo(QStringLiteral("Image file: `%1' is not the picture sent before under the instance UIDs kept for it. "
                               "It is sent under a new SOP Instance UID: `%2'.")
                    .arg(path, QString::fromLatin1(sopInstance)));
    if (sentUnder.isEmpty()
        && !keepInstanceUids(pageNumber, path, kept, identity, {QString::fromLatin1(sopInstance), digest}))
        return false;
    sentInstances_.insert(sopInstance);
    return true;
}

// A page sent under UIDs that are not kept would go out again under new ones when the job runs again: a second
// instance of the same page in the archive. Such a page is not sent.
bool StoreRun::keepInstanceUids(int pageNumber, const QString& path, const JobState::InstanceUids* kept,
                                const QList<JobState::KeptText>& identity, const JobState::SentPicture& picture)
{
    JobState::InstanceUids uids;
    if (kept != nullptr) {
        uids = *kept;
    } else {
        uids.study = QString::fromLatin1(tagValue(*outgoing_, DCM_StudyInstanceUID));
        uids.series = QString::fromLatin1(tagValue(*outgoing_, DCM_SeriesInstanceUID));
    }
    uids.identity = identity;
    uids.add(picture);
    QString reason;
    if (JobState::keepInstanceUids(job_, pageNumber, uids, &reason))
        return true;
    return failPage(QStringLiteral("Unable to keep the instance UIDs of image file: `%1' for a run again.").arg(path),
                    storingFailed, reason);
}

bool StoreRun::compress()
{
    // The lossy encoder only puts DERIVED in front of an Image Type; a page without one gets both values.
    if (lossy_ && !outgoing_->tagExists(DCM_ImageType))
        outgoing_->putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
    if (outgoing_->chooseRepresentation(transferSyntax_, parameters_.of(transferSyntax_)).bad())
        return failPage(QStringLiteral("Unable to choose representation."), storeFailed);
    if (!outgoing_->canWriteXfer(transferSyntax_))
        return failPage(QStringLiteral("Unable to write transfer syntax."), storeFailed);
    return true;
}

bool StoreRun::send()
{
    if (scu_.store(outgoing_.get()))
        return true;
    return failAssociation(scu_, step_);
}

// A page that cannot be sent: its ERROR line, the store's end line, then the association is aborted.
bool StoreRun::failPage(const QString& error, const QString& end, const QString& detail)
{
    logError(error, detail);
    return abandon(end);
}

bool StoreRun::abandon(const QString& end)
{
    step_.fail(end, LogLevel::Error);
    scu_.abort();
    return false;
}

} // namespace

bool Store::perform(Job& job)
{
    LogStep step(QStringLiteral("Storing."), storingFailed);
    StoreScu scu;
    scu.setTransferSyntax(transferSyntax);
    if (!scu.connect(connectionParameters))
        return failAssociation(scu, step);

    StoreRun run(job, scu, step, colorMode, transferSyntax);
    int pageNumber = 1;
    for (const QFileInfo& file : job.imageFiles()) {
        // A stop asked for by a signal takes effect between two pages; what was sent stays sent.
        if (StopSignal::requested()) {
            scu.release();
            step.end(QStringLiteral("Storing interrupted: the service is stopping."), LogLevel::Info);
            return false;
        }
        if (!run.storePage(file, pageNumber++))
            return false;
    }
    scu.release();
    step.end(QStringLiteral("Stored."));
    return true;
}
