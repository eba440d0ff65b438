#pragma once

// Registers DCMTK's RLE and JPEG encoders and decoders once per process. The service only encodes; the
// decoders read compressed instances back.
void registerDicomCodecs();
