#pragma once

// The digest that tells one picture from another under a SOP Instance UID kept for a run of the job again.

#include <QByteArray>

class DcmDataset;

// The digest of the picture that the dataset carries: its pixel description (rows, columns, samples per pixel,
// photometric interpretation, bits allocated and stored, high bit, pixel representation, planar configuration,
// number of frames: each as it is present or absent) and its uncompressed pixel data, in hexadecimal
// (JobState::pictureDigestLength digits). Empty when the dataset holds no uncompressed pixel data.
QByteArray pictureDigest(DcmDataset& dataset);
