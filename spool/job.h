#pragma once

#include "spool/jobfiles.h"
#include "spool/spoolfile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class DcmDataset;

// Bits of a job's flag word.
struct JobFlag {
    enum Value : int {
        QueryFound = 0x01,
        Suspended = 0x02,
        Resumed = 0x04,
        Held = 0x08,
        Discarded = 0x10,
        QueryPartial = 0x20
    };
};

// Bounds on a job description file. A larger file, a longer line or more path lines fail the parse with one
// ERROR line before anything of the file is used, so that a crafted file cannot stall the service, fill its
// memory or flood the log.
constexpr qint64 jobFileSizeLimit = 1024 * 1024;   // bytes of the whole file
constexpr int jobFileLineLimit = 4096;             // bytes of one line, its line end not counted
constexpr int jobFilePathLimit = 10000;            // path lines (page images and contents files)

// One print job read from a `.dxi` job description file, with the job's DICOM dataset and one dataset per
// page image (both owned by the job and copied deeply with it), the flag word and the resume action name.
// A job is a value: a copy holds its own datasets, and a copy or assignment that runs out of memory throws
// std::bad_alloc with nothing leaked and the assigned job unchanged. A moved-from job is only to be assigned
// or destroyed.
class Job {
public:
    Job();
    Job(const Job& other);
    Job& operator=(const Job& other);
    Job(Job&&) noexcept;
    Job& operator=(Job&&) noexcept;
    ~Job();

    // Reads the job description file into this freshly constructed job. The job file must be a regular file
    // (not a link) in its directory, which becomes the job's spool directory; every page image and the
    // contents file must be regular files below it, reached without links.
    bool parse(const QFileInfo& file);

    // Deletes the page images, the contents file (when it exists) and the job file, each with its log line, and
    // what the service kept for the job. Every removal goes through SpoolFile: nothing outside the spool
    // directory and no link's target is deleted. A file is removed only while it is still the file the job read
    // (or last wrote itself), by a removal that is itself checked: one put in its place meanwhile (a driver
    // reusing the name) stays, with a WARNING line. What was kept for the job goes only once its job file is gone
    // from the spool directory; false when something stays.
    bool removeFiles();

    // The identity of the job file as it was read, and the key of what the service keeps for the job: the job
    // file's device, inode, birth time and a digest of its contents.
    const FileIdentity& jobFileIdentity() const { return jobFileIdentity_; }
    const QString& jobKey() const { return jobKey_; }
    // The job's pages and contents file: their copies, opens, rewrites and removal.
    JobFiles& files() { return files_; }
    const JobFiles& files() const { return files_; }
    // Takes note of the present identity of the job's page at the path, after it was written outside the job
    // (a job handled outside the service's run, which reads its files by name).
    void refreshImageIdentity(const QString& path);
    // The identity of the file the job holds at the path, a page or the contents file: the file as it was
    // parsed, or as the job itself last wrote it. Invalid for a path the job does not name.
    FileIdentity fileIdentity(const QString& path) const { return files_.identity(path); }

    // Flag word.
    void setFlag(int mask, bool on);
    bool testFlag(int mask) const;
    int flags() const { return flags_; }
    void setSuspended(bool on) { setFlag(JobFlag::Suspended, on); }
    bool isSuspended() const { return testFlag(JobFlag::Suspended); }
    void setResumed(bool on) { setFlag(JobFlag::Resumed, on); }
    bool isResumed() const { return testFlag(JobFlag::Resumed); }
    void setHeld(bool on) { setFlag(JobFlag::Held, on); }
    bool isHeld() const { return testFlag(JobFlag::Held); }
    void setDiscarded(bool on) { setFlag(JobFlag::Discarded, on); }
    bool isDiscarded() const { return testFlag(JobFlag::Discarded); }
    bool queryFound() const { return testFlag(JobFlag::QueryFound); }
    bool queryPartial() const { return testFlag(JobFlag::QueryPartial); }
    void setQueryResult(bool found, bool partial);

    const QString& resumeActionName() const { return resumeActionName_; }
    void setResumeActionName(const QString& name) { resumeActionName_ = name; }

    // Where a run of the job's workflow stands: the action that a Perform node performs now, and how many
    // Perform nodes of that action the run has passed, that one included (a resumed run counts the nodes it
    // passes without performing too). What a Store keeps for a run again (its instance UIDs) is kept under
    // both, so that every Store of the workflow sends instances of its own and a run again sends the same.
    void startRun();
    void passPerformNode(const QString& action);
    const QString& performedAction() const { return performedAction_; }
    int performedPass() const { return performedPass_; }

    // Field readers.
    const QString& clientHostName() const { return clientHostName_; }
    const QString& clientUserName() const { return clientUserName_; }
    const QFileInfo& contentsFile() const { return contentsFile_; }
    const QString& colorModeName() const { return colorModeName_; }
    // The job's date and time; with a valid date and an unreadable time it stands at midnight of that date
    // (see hasValidTime). Both parts unreadable or the date unreadable: invalid.
    const QDateTime& dateTime() const { return dateTime_; }
    bool hasValidDate() const { return dateTime_.isValid(); }
    bool hasValidTime() const { return timeValid_; }
    // The job's dataset and the dataset of each page: never null. Actions that write tags take the mutable ones.
    DcmDataset* dataset() { return dataset_.get(); }
    const DcmDataset* dataset() const { return dataset_.get(); }
    const QString& printedFileName() const { return printedFileName_; }
    quint32 horizontalResolution() const { return horizontalResolution_; }
    quint32 verticalResolution() const { return verticalResolution_; }
    const QList<QFileInfo>& imageFiles() const { return imageFiles_; }
    DcmDataset* imageDataset(int index) { return imageDatasets_.at(std::size_t(index)).get(); }
    const DcmDataset* imageDataset(int index) const { return imageDatasets_.at(std::size_t(index)).get(); }
    const QFileInfo& jobFile() const { return jobFile_; }
    // The canonical directory that holds the job file; every page image and the contents file lie below it
    // and are opened through SpoolFile from it.
    const QString& spoolDirectory() const { return spoolDirectory_; }
    const QString& paperName() const { return paperName_; }
    const QString& printerHostName() const { return printerHostName_; }
    const QString& printerUserName() const { return printerUserName_; }

private:
    // A deep copy of a dataset, owned by the caller.
    static std::unique_ptr<DcmDataset> copyDataset(const DcmDataset& dataset);

    // The steps of parse, each reading the next lines of the job file.
    class Lines;
    void readDocument(Lines& lines);
    void readSender(Lines& lines);
    bool readPrintSettings(Lines& lines);
    bool readNamedFiles(Lines& lines);
    bool takeGoneFile(const QFileInfo& entry, const QString& shown, QString* keptContentsFile);

    QString clientHostName_;
    QString clientUserName_;
    QFileInfo contentsFile_;
    QString colorModeName_;
    QDateTime dateTime_;
    std::unique_ptr<DcmDataset> dataset_;
    QString printedFileName_;
    quint32 horizontalResolution_ = 0;
    std::vector<std::unique_ptr<DcmDataset>> imageDatasets_;
    QList<QFileInfo> imageFiles_;
    JobFiles files_;
    QFileInfo jobFile_;
    FileIdentity jobFileIdentity_;
    QString jobKey_;
    QString paperName_;
    QHash<QString, int> performNodePasses_;
    QString performedAction_;
    QString printerHostName_;
    QString printerUserName_;
    QString resumeActionName_;
    QString spoolDirectory_;
    int flags_ = 0;
    int performedPass_ = 0;
    quint32 verticalResolution_ = 0;
    bool timeValid_ = false;
};
