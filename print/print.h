#pragma once

#include "dicomnet/connectionparameters.h"
#include "print/printscu.h"
#include "workflow/action.h"

#include <QtGlobal>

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
};
