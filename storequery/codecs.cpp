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
        // The toolkit's defaults, except for two things. A 12-bit grey page is brought to the 8 bits of
        // baseline JPEG over its whole 12-bit range: by default the encoder stretches each page's own darkest
        // to brightest value over the 8 bits, so a page's grey levels would change with its contents. And a
        // lossy page keeps its SOP Instance UID: by default the encoder gives it a new one and a Source Image
        // Sequence naming the uncompressed instance, which is never sent anywhere.
        DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue,
                                              OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, /* pUsePixelValues */ OFFalse);
        DJDecoderRegistration::registerCodecs();
        std::atexit(cleanupCodecs);
        return true;
    }();
    (void)registered;
}
