/*
 * Sets the log directory, then opens the log file, and exits with 1 when either step fails.
 */
#include "core/log.h"

int main(int, char**)
{
    if (!setLogDirectory(QStringLiteral("log")))
        return 1;
    if (!openLogFile())
        return 1;
    return 0;
}
