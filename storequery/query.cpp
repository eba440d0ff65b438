/*
 * Query actions fill the job's dataset from a C-FIND answer. parse reads the connection parameters
 * and the DcmTag return keys from the action's XML. Each subclass's perform hands run a static
 * Model naming the SOP class, the query level (none for the worklist), the log lines, the required
 * keys and the answer key to skip. run connects, builds the identifier from the job's dataset,
 * queries and releases the association, and only then copies the first answer's text attributes
 * into the job. createQuery picks the subclass by the action's type name.
 */
#include "storequery/query.h"

#include "core/dicomtags.h"
#include "spool/job.h"
#include "core/log.h"
#include "storequery/findscu.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <memory>
#include <new>

Query::Query() = default;

Query::~Query() = default;

// Only the connection parameters are taken over; this query keeps its own return keys and the
// other's are not copied.
Query& Query::assign(const Query& other)
{
    connectionParameters = other.connectionParameters;
    return *this;
}

bool Query::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Query' action."), QStringLiteral("Parsing `Query' action failed."));

    // Children are read in document order, so return keys keep that order, and a tag given twice
    // is appended twice.
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("ConnectionParameters")) {
            if (!connectionParameters.parse(child)) {
                step.fail(QStringLiteral("Parsing `Query' failed."), LogLevel::Error);
                return false;
            }
        } else if (tag == QLatin1String("DcmTag")) {
            const QString tagText = child.attribute(QStringLiteral("tag"));
            // A missing attribute reads as an empty string, so both a missing and an empty `tag'
            // end the parse.
            if (tagText.isEmpty())
                return step.failWith(QStringLiteral("No `tag' attribute found in `DcmTag' element."));
            const QString text = child.text();
            // A DcmTag's text never becomes part of the query; it only draws a warning.
            if (!text.isEmpty())
                logWarning(QStringLiteral("The `DcmTag' element's value: `%1' will be ignored because it has no "
                                          "meaning for the Query.")
                               .arg(text));
            const TagNotation notation = readTagNotation(tagText);
            if (notation.result != TagNotation::Ok)
                return step.failWith(tagNotationError(notation, tagText));
            // The value representation is looked up now, once: a private entry defined later comes too late.
            DcmTag key = makeTag(notation.group, notation.element);
            logInfo(QStringLiteral("Adding tag: `%1'.").arg(tagName(key)));
            returnKeys.append(key);
        } else {
            // An unknown element is only warned about and the parse goes on with the next sibling.
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }

    // Validation looks at the connection parameters alone, so a query without any DcmTag passes.
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Query' action finished."));
    return true;
}

bool Query::validate()
{
    return connectionParameters.validate();
}

namespace {

// Creates an empty element of the class and inserts it into the item, replacing one of its tag.
template <class Element>
void insertEmpty(DcmItem& item, const DcmTagKey& key)
{
    // The element stays owned here until the item takes it; an existing element of the same tag is
    // replaced, and on a refused insert the pointer deletes it.
    std::unique_ptr<Element> element(new Element(DcmTag(key)));
    element->putString("");
    if (item.insert(element.get(), OFTrue).good())
        element.release();
}

// The empty Scheduled Procedure Step Sequence of a worklist identifier; throws std::bad_alloc.
void insertScheduledProcedureStep(DcmDataset& identifier)
{
    // The same ownership chain applies: the item passes to the sequence and the sequence to the
    // identifier, each released only once its insert succeeded.
    std::unique_ptr<DcmItem> step(new DcmItem);
    insertEmpty<DcmApplicationEntity>(*step, DCM_ScheduledStationAETitle);
    insertEmpty<DcmDate>(*step, DCM_ScheduledProcedureStepStartDate);
    insertEmpty<DcmTime>(*step, DCM_ScheduledProcedureStepStartTime);
    insertEmpty<DcmCodeString>(*step, DCM_Modality);
    insertEmpty<DcmPersonName>(*step, DCM_ScheduledPerformingPhysicianName);
    std::unique_ptr<DcmSequenceOfItems> sequence(new DcmSequenceOfItems(DCM_ScheduledProcedureStepSequence));
    if (sequence->insert(step.get()).good())
        step.release();
    if (identifier.insert(sequence.get(), OFTrue).good())
        sequence.release();
}

} // namespace

bool Query::prepareIdentifier(DcmDataset& identifier, const DcmDataset& jobDataset, const Model& model) const
{
    // Any level already present is replaced. The worklist model has no level and gets the empty
    // scheduled step sequence instead.
    if (model.level != nullptr)
        identifier.putAndInsertString(DCM_QueryRetrieveLevel, model.level, OFTrue);
    LogStep step(QString::fromLatin1(model.preparationLine), QStringLiteral("Memory allocation failed."));
    // An allocation failure here is the only way this function fails, which is what the step's
    // failure line says.
    if (model.level == nullptr) {
        try {
            insertScheduledProcedureStep(identifier);
        } catch (const std::bad_alloc&) {
            step.fail();
            return false;
        }
    }

    // Every key goes into the top level, for the worklist too; a put the toolkit refuses (no value
    // representation, a sequence) leaves the key out.
    for (const DcmTag& key : returnKeys) {
        QString value;
        // A key the job already holds becomes a matching key with its value, for example PatientID
        // "123". A key it lacks goes in blank, which asks the peer to return it.
        if (readTagText(jobDataset, key, value)) {
            logInfo(QString::fromLatin1(model.presentLine).arg(tagName(key), outsideText(value)));
            writeTagText(identifier, key, value);
        } else {
            logInfo(QString::fromLatin1(model.absentLine).arg(tagName(key)));
            writeTagText(identifier, key, QString());
        }
    }

    // Required keys come after the return keys, and the check looks at the top level only, so a
    // return key already written is kept. For the patient model with PatientID among the return
    // keys, only a blank PatientName is added.
    for (const auto& required : model.requiredKeys) {
        if (identifier.tagExists(required.first, OFFalse))
            continue;
        logInfo(QStringLiteral("Query dataset does not contain Required tag: `%1'. Inserting blank.")
                    .arg(QLatin1String(required.second)));
        writeTagText(identifier, DcmTag(required.first), QString());
    }

    // A return key (0008,0005) asked for blank is no element, as in any dataset that leaves the service.
    removeEmptyCharacterSet(identifier);
    step.end(QStringLiteral("Query dataset prepared."), LogLevel::Info);
    return true;
}

bool Query::run(Job& job, const Model& model)
{
    LogStep step(QString::fromLatin1(model.beginLine), QStringLiteral("Performing query failed."));
    FindScu scu;
    DcmDataset identifier;

    // The steps run in this order and stop at the first failure, so the identifier is built only
    // on an open association. Any failure aborts rather than releases, and the job's dataset is
    // left as it was.
    if (!scu.connect(connectionParameters, model.sopClassUid)
        || !prepareIdentifier(identifier, *std::as_const(job).dataset(), model) || !scu.find(&identifier)) {
        scu.abort();
        step.fail();
        return false;
    }
    scu.release();

    // The job changes only now that the peer is gone.
    const DimseCHandler::FindAnswers& answers = scu.answers();
    logInfo(QStringLiteral("Query returned with %1 matching results.").arg(answers.count));
    // An empty answer set records no match. Otherwise the second flag tells whether more than one
    // came back, for example a count of 3 gives (true, true).
    if (!answers.first) {
        job.setQueryResult(false, false);
    } else {
        job.setQueryResult(true, answers.count > 1);
        DcmDataset& first = *answers.first;
        DcmDataset& target = *job.dataset();
        // Bytes beyond ASCII that the answer declares no set for (a worklist kept in UTF-8, a peer that leaves the
        // element out) are read in the set they are in: said once for the answer, naming the first such value.
        const UndeclaredReading undeclared = undeclaredReading(first);
        if (!undeclared.set.isEmpty())
            logWarning(QStringLiteral("The answer declares no character set, but the value of `%1' holds bytes "
                                      "outside ASCII. Reading the answer in: `%2'.")
                           .arg(tagName(undeclared.firstValue), undeclared.set));
        // Only the first answer's top-level elements are visited. The model's ignored key is
        // skipped, with its log line, before the text check.
        for (unsigned long i = 0; i < first.card(); ++i) {
            DcmElement* element = first.getElement(i);
            const DcmTag& tag = element->getTag();
            if (tag == model.ignoredAnswerKey) {
                logInfo(QString::fromLatin1(model.ignoredAnswerLine));
                continue;
            }
            // The answer's text is decoded by the set it declares and written in the job's one set; the
            // answer's own declaration is not the job's. A value that set cannot decode is left out.
            if (!isTextVr(element->ident()) || tag == DCM_SpecificCharacterSet)
                continue;
            QString value;
            // The undeclared reading found above is handed on, so every value is decoded the same
            // way; a value that fails to read is skipped and the rest still go in.
            if (!readPeerText(first, *element, undeclared, value))
                continue;
            value = storableText(value);
            logInfo(QStringLiteral("Inserting tag: `%1' with the value: `%2'.").arg(tagName(tag), outsideText(value)));
            // The value goes under the same tag in the job's dataset.
            writeTagText(target, tag, value);
        }
    }

    step.end(QStringLiteral("Query performed."));
    return true;
}

namespace {

// These lines are shared by the patient and study models. %1 takes the tag's name and %2 the job's
// value.
const char* const rootPresentLine = "Job's dataset has already a tag: `%1' inserted. Copying its value: `%2'.";
const char* const rootAbsentLine = "Job's dataset doesn't contain tag: `%1'. Inserting blank.";
const char* const ignoredLevelLine = "Ignoring QueryRetrieveLevel tag value.";

} // namespace

bool PatientQuery::perform(Job& job)
{
    // The model is built once, on the first call. Its fields in order are the begin line, the SOP
    // class UID, the level, the preparation line, the present and absent lines, the required keys,
    // the ignored answer key and its line.
    static const Model model{"Performing Patient Root Information Model Query.",
                             "1.2.840.10008.5.1.4.1.2.1.1",
                             "PATIENT",
                             "Preparing query dataset.",
                             rootPresentLine,
                             rootAbsentLine,
                             {{DCM_PatientName, "Patient's Name"}, {DCM_PatientID, "Patient ID"}},
                             DCM_QueryRetrieveLevel,
                             ignoredLevelLine};
    return run(job, model);
}

bool StudyQuery::perform(Job& job)
{
    static const Model model{"Performing Study Root Information Model Query.",
                             "1.2.840.10008.5.1.4.1.2.2.1",
                             "STUDY",
                             "Preparing query dataset.",
                             rootPresentLine,
                             rootAbsentLine,
                             {{DCM_StudyDate, "Study Date"},
                              {DCM_StudyTime, "Study Time"},
                              {DCM_AccessionNumber, "Accession Number"},
                              {DCM_StudyID, "Study ID"},
                              {DCM_StudyInstanceUID, "Study Instance ID"}},
                             DCM_QueryRetrieveLevel,
                             ignoredLevelLine};
    return run(job, model);
}

bool WorklistQuery::perform(Job& job)
{
    // A null level makes prepareIdentifier leave out the Query/Retrieve Level and insert the empty
    // Scheduled Procedure Step Sequence.
    static const Model model{
        "Performing Modality Worklist Information Model Query.",
        "1.2.840.10008.5.1.4.31",
        nullptr,
        "Preparing query identifier.",
        "Job dataset has the tag: `%1' inserted. Copying its value: `%2' to query identifier.",
        "Job's dataset doesn't contain tag: `%1'. Inserting blank to query identifier.",
        {{DCM_PatientName, "Patient Name"}, {DCM_PatientID, "Patient ID"}},
        DCM_ScheduledStepAttributesSequence,
        "Ignoring ScheduledStepAttributesSequence tag value."};
    return run(job, model);
}

// The comparison is exact and case-sensitive, and any other type name gives null.
std::unique_ptr<Query> createQuery(const QString& type)
{
    if (type == QLatin1String("Patient"))
        return std::make_unique<PatientQuery>();
    if (type == QLatin1String("Study"))
        return std::make_unique<StudyQuery>();
    if (type == QLatin1String("Worklist"))
        return std::make_unique<WorklistQuery>();
    return nullptr;
}
