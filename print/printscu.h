#pragma once

#include "core/configfilereader.h"
#include "dicomnet/connectionparameters.h"
#include "dicomnet/dimsenhandler.h"
#include "dicomnet/scu.h"

#include <QString>

#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>

class DcmDataset;
class LogStep;
class QImage;

// Print modes of a `Print` action and its client: the service class and the pixels sent.
struct PrintMode {
    enum Value : int {
        Color = 1,        // Basic Color Print Management, RGB, 8 bits per sample
        Grayscale12 = 2,  // Basic Grayscale Print Management, MONOCHROME2, 12 bits stored in 16
        Grayscale8 = 3    // Basic Grayscale Print Management, MONOCHROME2, 8 bits
    };
};

// The Basic Print Management client through which the `Print` action prints one job: one association with the
// printer, the printer's status, one film session, film boxes and one image box per page, the print request.
// It keeps the instance UIDs the printer assigns between its requests. One object serves one run; its owner
// ends the association (release or abort) before destroying it.
class PrintScu : public ScuClient {
public:
    // The attribute sets as configured (8-bit texts; an empty text is not sent). Each field's key, default,
    // DICOM attribute and check stand in its set's table (print/printelements.h).

    // Film session attributes.
    class BasicFilmSessionAttributes : public ConfigFileReader {
    public:
        // The configuration element that holds the set.
        static constexpr const char* elementName = "BasicFilmSessionAttributes";

        BasicFilmSessionAttributes();
        bool parse(const QDomElement& element) override;
        bool validate() override;

        std::string NumberOfCopies;
        std::string PrintPriority;
        std::string MediumType;
        std::string FilmDestination;
        std::string FilmSessionLabel;
        std::string MemoryAllocation;
        std::string OwnerId;
    };

    // Film box attributes as configured.
    class BasicFilmBoxAttributes : public ConfigFileReader {
    public:
        // The configuration element that holds the set.
        static constexpr const char* elementName = "BasicFilmBoxAttributes";

        BasicFilmBoxAttributes();
        bool parse(const QDomElement& element) override;
        bool validate() override;

        std::string ImageDisplayFormat;
        std::string AnnotationDisplayFormatId;
        std::string FilmOrientation;
        std::string FilmSizeId;
        std::string MagnificationType;
        std::string SmoothingType;
        std::string BorderDensity;
        std::string EmptyImageDensity;
        std::string MinDensity;
        std::string MaxDensity;
        std::string Trim;
        std::string ConfigurationInformation;
        std::string Illumination;
        std::string ReflectedAmbientLight;
        std::string RequestedResolutionId;
    };

    // Image box attributes as configured; the image position is written by the print action before each box.
    class BasicImageBoxAttributes : public ConfigFileReader {
    public:
        // The configuration element that holds the set.
        static constexpr const char* elementName = "BasicImageBoxAttributes";

        BasicImageBoxAttributes();
        bool parse(const QDomElement& element) override;
        bool validate() override;

        std::string imagePosition;
        std::string Polarity;
        std::string MagnificationType;
        std::string SmoothingType;
        std::string MinDensity;
        std::string MaxDensity;
        std::string ConfigurationInformation;
        std::string RequestedImageSize;
        std::string RequestedDecimateCropBehavior;
    };

    PrintScu();
    PrintScu(const PrintScu&) = delete;
    PrintScu& operator=(const PrintScu&) = delete;

    // Stores the print mode (any value but Color means grayscale) and logs the meta SOP class it selects.
    void setMetaSopClass(int printMode);
    bool isColor() const { return printMode_ == PrintMode::Color; }
    bool isAnnotationBoxSupported() const { return annotationBoxSupported_; }
    bool isPresentationLutSupported() const { return presentationLutSupported_; }
    // The print management meta SOP class of the mode, named in every request of the run.
    const char* metaSopClassUid() const;

    const std::string& filmSessionUid() const { return filmSessionUid_; }
    const std::string& filmBoxUid() const { return filmBoxUid_; }
    // The image box instances of the current film box not used yet, front first.
    const std::list<std::string>& imageBoxUids() const { return imageBoxUids_; }
    std::size_t imageBoxUidCount() const { return imageBoxUids_.size(); }

    // Opens the association proposing only the meta SOP class and asks the printer for its status (logged).
    bool connect(const ConnectionParameters& printer);
    // Aborts the association and forgets the film box and its unused image boxes; writes no line. The release
    // is ScuClient's.
    void abort();

    // N-CREATE of the film session; keeps the printer's UID.
    bool createFilmSession(const BasicFilmSessionAttributes& attributes);
    // N-CREATE of a film box in the film session; appends the image box UIDs the printer returns.
    bool createFilmBox(const BasicFilmBoxAttributes& attributes);
    // N-SET of the next unused image box with the attributes and the image's pixels in the mode's format. The
    // image box UID is used up whatever the outcome.
    bool createImageBox(const BasicImageBoxAttributes& attributes, const QImage& image);
    // N-ACTION that prints the film session.
    bool printFilmSession();

    // Judges the status of a print management response that passed the N-service status check: success, the
    // warnings (0xBxxx, and the general ones 0x0001, 0x0107, 0x0116, which that check has logged) pass; the
    // failures (0xCxxx) and every other status fail with their line.
    bool checkStatus(const DIC_US& status);

private:
    // Steps of the requests; a step that fails has closed the request's block.
    bool putReferencedFilmSession(DcmDataset& request, LogStep& step);
    // N-CREATE of an instance of the class; true when the printer created it with a status checkStatus passes.
    // Otherwise the step fails with the attributes of the request as its detail.
    bool createInstance(const char* sopClassUid, std::string& instanceUid, DcmDataset& request,
                        std::unique_ptr<DcmDataset>& response, LogStep& step);
    // Appends the image box UIDs of the print mode's class that the film box's N-CREATE response lists. False,
    // with nothing appended, when one of them is no valid UID (longer than 64 characters, characters other than
    // digits and dots) or was given before in this film session, after its ERROR line.
    bool addImageBoxUids(DcmDataset* response);

    DimseNHandler handler_;
    int printMode_ = PrintMode::Grayscale8;
    bool annotationBoxSupported_ = false;
    bool presentationLutSupported_ = false;
    std::string filmSessionUid_;
    std::string filmBoxUid_;
    std::list<std::string> imageBoxUids_;
    // Every image box UID the printer gave in this film session, used or not.
    std::set<std::string> issuedImageBoxUids_;
};

// Size in bytes of the pixels of a w x h image in the print mode's format.
quint64 printPixelDataSize(quint64 width, quint64 height, int printMode);
// Converts the pixels of an image in one of the 32-bit RGB formats (RGB32, ARGB32, ARGB32_Premultiplied; the
// value is read as stored, alpha ignored) into the buffer of printPixelDataSize bytes: one grey byte per pixel
// (Grayscale8), one 12-bit grey value per 16-bit word in host order (Grayscale12) or red, green and blue bytes
// (Color), row by row from the top.
void convertPrintPixels(const QImage& image, int printMode, void* buffer);
