#pragma once

#include "dicomnet/connectionparameters.h"
#include "print/printscu.h"
#include "workflow/action.h"

#include <QtGlobal>

class QFileInfo;
class QImage;

// Prints the page images of a job on a DICOM film printer: one association per job, the printer's status, one
// film session, film boxes as the pages need them, one image box per page, one print request.
class Print : public Action {
public:
    Print();

    bool parse(const QDomElement& element) override;
    bool validate() override;
    bool perform(Job& job) override;

    PrintScu::BasicFilmBoxAttributes filmBoxAttributes;
    PrintScu::BasicFilmSessionAttributes filmSessionAttributes;
    PrintScu::BasicImageBoxAttributes imageBoxAttributes;
    ConnectionParameters connectionParameters;
    int printMode = PrintMode::Grayscale8;
    quint32 resolutionX = 0;   // printer resolution; 0: not set
    quint32 resolutionY = 0;

private:
    // The steps of perform, in the order of its log. A step that fails has written its lines; perform then
    // aborts and ends the block.
    // One page: a new film box when the current one has no image box left, the page loaded, brought to the
    // printer's resolution and sent in the next image box.
    bool printPage(PrintScu& scu, Job& job, const QFileInfo& file, const PrintScu::BasicFilmBoxAttributes& filmBox,
                   quint32& position);
    // Rescales the page from the job's resolution to the printer's, when both are set and differ.
    bool toPrinterResolution(const Job& job, QImage& image) const;
};
