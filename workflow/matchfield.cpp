/*
 * Maps a `field` keyword to its field and reads the job text that a node compares for it.
 */
#include "workflow/matchfield.h"

#include "spool/job.h"

// Compared exactly and with letter case; TAG_VALUE is absent, so its caller tests for it
// separately.
bool matchFieldFromKeyword(const QString& keyword, MatchField& field)
{
    static const struct {
        const char* keyword;
        MatchField field;
    } keywords[] = {{"CLIENT_HOST_NAME", MatchField::ClientHostName},
                    {"PRINTED_FILE_NAME", MatchField::PrintedFileName},
                    {"QUERY_FOUND", MatchField::QueryFound},
                    {"QUERY_PARTIAL", MatchField::QueryPartial}};
    for (const auto& entry : keywords) {
        if (keyword == QLatin1String(entry.keyword)) {
            field = entry.field;
            return true;
        }
    }
    return false;
}

// TagValue and any value outside the cases give an empty text; the `If` node reads tag values
// through its own search.
QString matchFieldText(MatchField field, const Job& job)
{
    switch (field) {
    case MatchField::ClientHostName: return job.clientHostName();
    case MatchField::PrintedFileName: return job.printedFileName();
    case MatchField::QueryFound: return job.queryFound() ? QStringLiteral("1") : QStringLiteral("0");
    case MatchField::QueryPartial: return job.queryPartial() ? QStringLiteral("1") : QStringLiteral("0");
    case MatchField::TagValue: break;
    }
    return QString();
}
