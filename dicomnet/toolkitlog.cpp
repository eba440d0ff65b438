/*
 * Sends the DICOM toolkit's log events into the service's log. One appender is installed on the
 * root logger once per process. It writes each event's message as outside text, at a level chosen
 * by comparing the event's level with the toolkit's thresholds.
 */
#include "dicomnet/toolkitlog.h"

#include "core/log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

namespace {

namespace log4cplus = dcmtk::log4cplus;

class ServiceLogAppender : public log4cplus::Appender {
public:
    ~ServiceLogAppender() override { destructorImpl(); }
    void close() override { closed = true; }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        const OFString& text = event.getMessage();
        // The explicit length keeps every byte of the message, even past a zero byte, instead of
        // stopping at the first one.
        const QString message = QStringLiteral("DICOM toolkit: `%1'.")
                                    .arg(outsideText(QByteArray(text.c_str(), int(text.length()))));
        const log4cplus::LogLevel level = event.getLogLevel();
        if (level >= log4cplus::ERROR_LOG_LEVEL)
            logError(message);
        else if (level >= log4cplus::WARN_LOG_LEVEL)
            logWarning(message);
        else
            logInfo(message);
    }
};

} // namespace

void routeToolkitLog()
{
    static const bool routed = [] {
        // Any logger of the toolkit hands its events up to the root logger's appenders.
        OFLog::getLogger("dcmtk");
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        // Clearing first leaves the service's appender as the root's only one, so events stop
        // reaching any appender set up earlier.
        root.removeAllAppenders();
        root.addAppender(log4cplus::SharedAppenderPtr(new ServiceLogAppender));
        return true;
    }();
    (void)routed;
}
