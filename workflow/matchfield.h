#pragma once

#include <QString>

class Job;

// The job field that an `If` or `Switch` node tests, from its `field` attribute.
enum class MatchField : qint32 {
    ClientHostName = 0,   // "CLIENT_HOST_NAME"
    PrintedFileName = 1,  // "PRINTED_FILE_NAME"
    QueryFound = 2,       // "QUERY_FOUND"
    QueryPartial = 3,     // "QUERY_PARTIAL"
    TagValue = 4          // "TAG_VALUE" followed by a tag; only the `If` node tests it
};

// The field that a keyword names exactly (TAG_VALUE excepted); false for any other text.
bool matchFieldFromKeyword(const QString& keyword, MatchField& field);

// The text that a node compares for a field other than TagValue: the client host name, the printed file
// name, or "1"/"0" for a query flag.
QString matchFieldText(MatchField field, const Job& job);
