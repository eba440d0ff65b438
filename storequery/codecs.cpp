#include "storequery/codecs.h"

#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmimage/diregist.h>  // colour images for the JPEG codecs
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>

#include <cstdlib>

namespace {

void cleanupCodecs()
{
    DJEncoderRegistration::cleanup();
    DJDecoderRegistration::cleanup();
    DcmRLEEncoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
}

} // namespace

void registerDicomCodecs()
{
    static const bool registered = [] {
        DcmRLEEncoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        std::atexit(cleanupCodecs);
        return true;
    }();
    (void)registered;
}
