#pragma once

#include "core/configfilereader.h"

#include <QString>

#include <string>

// The calling AE title every set of connection parameters starts with.
extern const QString defaultCallingAeTitle;

// The settings of one DICOM peer, read from a `ConnectionParameters` element: whom the system calls and
// under which AE title, where the peer listens, the largest PDU the system receives, and the timeouts and
// blocking mode of the exchange. Each DICOM action holds its own copy.
class ConnectionParameters : public ConfigFileReader {
public:
    // DIMSE blocking modes, as the toolkit numbers them.
    enum BlockingMode : int {
        Blocking = 0,
        NonBlocking = 1
    };

    ConnectionParameters();

    bool parse(const QDomElement& element) override;
    // True when the peer AE title, the host and the port are set, the port lies in 1-65535, the maximum PDU
    // within the toolkit's limits (4096-131072 bytes) and both AE titles fit into the 16 characters of a DICOM
    // AE title.
    bool validate() override;

    // The AE titles and the host as the association carries them: 8-bit texts.
    std::string callingAeTitleText() const;
    std::string calledAeTitleText() const;
    std::string hostText() const;

    QString myAeTitle;                  // calling AE title
    QString peerAeTitle;                // called AE title
    QString host;
    int port = 0;                       // 0: not set
    int maxPdu = 16384;                 // bytes
    int associationTimeout = 30;        // seconds; also bounds the TCP connect
    int blockingMode = Blocking;
    int dimseTimeout = -1;              // seconds
};
