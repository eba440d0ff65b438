#pragma once

// Registers DCMTK's RLE and JPEG encoders and decoders once per process. The decoders let a page that was
// compressed go out uncompressed when the archive accepted only an uncompressed transfer syntax.
void registerDicomCodecs();
