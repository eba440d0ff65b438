#pragma once

#include "dicomnet/connectionparameters.h"
#include "workflow/action.h"

#include <QList>
#include <QString>

#include <dcmtk/dcmdata/dctag.h>

#include <memory>

class DcmDataset;

// The query actions: each asks one DICOM peer (an archive or a worklist provider) with one C-FIND for the
// records that match the job, sending the configured return keys with the values the job's dataset has,
// records in the job's query flags whether anything and whether more than one record was found, and copies
// the first record's text attributes into the job's dataset. The three classes share the `Query` element and
// the whole run; they differ only in the information model (see QueryModel).
class Query : public Action {
public:
    Query();
    ~Query() override;

    bool parse(const QDomElement& element) override;
    bool validate() override;

    // Takes over the other query's connection parameters; the return keys stay.
    Query& assign(const Query& other);

    // The return keys in configuration order; an odd group carries PRIVATE_CREATOR and each key has the value
    // representation the data dictionary gave when its element was read.
    QList<DcmTag> returnKeys;
    ConnectionParameters connectionParameters;

protected:
    // What one information model makes of the run.
    struct Model {
        const char* beginLine;
        const char* sopClassUid;
        const char* level;               // Query/Retrieve Level; null for the worklist
        const char* preparationLine;
        const char* presentLine;         // %1 the key's name, %2 the job's value
        const char* absentLine;          // %1 the key's name
        QList<QPair<DcmTagKey, const char*>> requiredKeys;
        DcmTagKey ignoredAnswerKey;
        const char* ignoredAnswerLine;
    };

    // The whole run for the model: connect, build the identifier, find, release, set the flags, merge.
    bool run(Job& job, const Model& model);

private:
    // Fills the identifier; false only when memory ran out (the preparation block is then closed).
    bool prepareIdentifier(DcmDataset& identifier, const DcmDataset& jobDataset, const Model& model) const;
};

// Patient Root Query/Retrieve Information Model, FIND, at level PATIENT.
class PatientQuery : public Query {
public:
    bool perform(Job& job) override;
};

// Study Root Query/Retrieve Information Model, FIND, at level STUDY.
class StudyQuery : public Query {
public:
    bool perform(Job& job) override;
};

// Modality Worklist Information Model, FIND, with an empty Scheduled Procedure Step.
class WorklistQuery : public Query {
public:
    bool perform(Job& job) override;
};

// The query action of a `Query` element's type ("Patient", "Study" or "Worklist"); nullptr for another type.
std::unique_ptr<Query> createQuery(const QString& type);
