// A scripted DICOM SCP for tests: it accepts every association and answers each request as its script says,
// so that tests can provoke what real servers do not (any status, wrong message IDs, silence, aborts,
// N-EVENT-REPORT requests before a response) and can read afterwards what it received.
//
// Usage: scriptedscp PORT SCRIPT RECORD
//
// It listens on PORT and serves associations one after another until it is terminated. It accepts the
// presentation contexts of Verification, Secondary Capture Image Storage, the Basic Grayscale and Basic Color
// Print Management Meta SOP Classes and the Patient Root, Study Root and Modality Worklist FIND models, with
// Explicit VR Little Endian, Explicit VR Big Endian or Implicit VR Little Endian, in this order of preference.
//
// SCRIPT: one command per line; blank lines and lines starting with '#' are ignored. The commands run in order,
// the whole script once, across the associations in the order they are served:
//
//   receive                    wait for the next request (command and data set) and record it
//   respond STATUS [OPTION...] answer the last request received; STATUS in hexadecimal (0000, ff00, a700)
//       dataset=FILE           send the data set of FILE with the response (a DICOM file, e.g. written by
//                              dump2dcm); FILE is relative to the working directory and must exist when the
//                              SCP starts
//       uid=UID                Affected SOP Instance UID of the response; "uid=-" leaves it out.
//                              Default: the request's SOP instance UID; for N-CREATE without one a new UID
//       msgid=N                Message ID Being Responded To (default: the request's Message ID)
//       command=HEX            command field of the response (default: the response to the request, e.g. 8001)
//   event TYPE [OPTION...]     send an N-EVENT-REPORT-RQ with Event Type ID TYPE (decimal) on the presentation
//                              context of the last request, then wait for its response and record it
//       dataset=FILE           event information sent with the request
//       class=UID instance=UID Affected SOP Class and Instance UID (default: the Printer SOP Class and Instance)
//   pending COUNT [dataset=FILE]
//                              answer the last request (a C-FIND) with COUNT pending responses (status ff00, with
//                              the data set of FILE), or with up to 20000 when COUNT is 0; before each it looks
//                              whether a request has come: a C-CANCEL is recorded like any request and ends the
//                              step with the final response fe00 (Cancel). Records "PENDING sent=N" at the end
//   trickle MS STATUS [OPTION...]
//                              answer the last request as respond does, but send the bytes of the response one
//                              at a time, MS milliseconds (decimal) apart
//   pause MS                   wait MS milliseconds (decimal) before the next step
//   silent                     answer nothing more on this association (requests are still recorded) until the
//                              peer releases or aborts it
//   abort                      send an A-ABORT and close the association
//
// Once the script is used up, every request is answered with status 0000 and no data set. A release request
// is always acknowledged. A "receive" that meets the end of an association waits for the next association.
//
// RECORD: written and flushed as things happen, one block per event:
//   ASSOCIATION calling=AE called=AE
//   CONTEXT id=N abstract=UID result=accepted|rejected proposed=UID\UID...
//   REQUEST context=N command=HHHH message-id=N      followed by the command set as dcmdump prints it
//   DATASET                                         followed by the data set of the request
//   EVENT-RESPONSE command=HHHH status=HHHH message-id=N
//   PENDING sent=N                                  after a pending step
//   TRICKLED bytes=N                                after a trickle step
//   RELEASE | END condition text
// An invalid script ends the program with exit code 2 before it listens.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Step {
    enum Kind { Receive, Respond, Event, Pause, Silent, Abort, Pending, Trickle } kind = Receive;
    unsigned value = 0;           // status of respond, event type of event, milliseconds of pause, count of pending
    unsigned interval = 0;        // milliseconds between the bytes of trickle
    std::string dataset;
    bool uidGiven = false;
    std::string uid;              // "-": none
    int messageId = -1;
    int command = -1;
    std::string sopClass = "1.2.840.10008.5.1.1.16";
    std::string sopInstance = "1.2.840.10008.5.1.1.17";
};

std::ofstream record;

bool parseScript(const char* path, std::vector<Step>& steps)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "cannot read script " << path << "\n";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#')
            continue;
        Step step;
        if (keyword == "receive") step.kind = Step::Receive;
        else if (keyword == "respond") step.kind = Step::Respond;
        else if (keyword == "event") step.kind = Step::Event;
        else if (keyword == "pause") step.kind = Step::Pause;
        else if (keyword == "silent") step.kind = Step::Silent;
        else if (keyword == "abort") step.kind = Step::Abort;
        else if (keyword == "pending") step.kind = Step::Pending;
        else if (keyword == "trickle") step.kind = Step::Trickle;
        else {
            std::cerr << "line " << number << ": unknown command " << keyword << "\n";
            return false;
        }
        std::string word;
        if (step.kind == Step::Trickle) {
            if (!(words >> word)) {
                std::cerr << "line " << number << ": trickle needs an interval\n";
                return false;
            }
            step.interval = unsigned(std::strtoul(word.c_str(), nullptr, 10));
        }
        if (step.kind != Step::Receive && step.kind != Step::Silent && step.kind != Step::Abort) {
            if (!(words >> word)) {
                std::cerr << "line " << number << ": " << keyword << " needs a value\n";
                return false;
            }
            const bool status = step.kind == Step::Respond || step.kind == Step::Trickle;
            step.value = unsigned(std::strtoul(word.c_str(), nullptr, status ? 16 : 10));
        }
        while (words >> word) {
            const std::size_t equals = word.find('=');
            const std::string key = word.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
            if (key == "dataset") step.dataset = value;
            else if (key == "uid") { step.uidGiven = true; step.uid = value; }
            else if (key == "msgid") step.messageId = std::atoi(value.c_str());
            else if (key == "command") step.command = int(std::strtoul(value.c_str(), nullptr, 16));
            else if (key == "class") step.sopClass = value;
            else if (key == "instance") step.sopInstance = value;
            else {
                std::cerr << "line " << number << ": unknown option " << word << "\n";
                return false;
            }
        }
        // Data sets are checked now, so that a script naming a file that cannot be read does not start.
        DcmFileFormat file;
        if (!step.dataset.empty() && file.loadFile(step.dataset.c_str()).bad()) {
            std::cerr << "line " << number << ": cannot load data set " << step.dataset << "\n";
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value & 0xffffu);
    return text;
}

std::string conditionText(const OFCondition& condition)
{
    OFString text;
    return DimseCondition::dump(text, condition).c_str();
}

std::string uidOf(DcmDataset& command, const DcmTagKey& affected, const DcmTagKey& requested)
{
    OFString value;
    if (command.findAndGetOFString(affected, value).good() && !value.empty())
        return value.c_str();
    if (command.findAndGetOFString(requested, value).good())
        return value.c_str();
    return std::string();
}

void copyUid(char* target, const std::string& value)
{
    OFStandard::strlcpy(target, value.c_str(), sizeof(DIC_UI));
}

// What every response of the script carries.
struct ResponseFields {
    DIC_US respondedTo;
    DIC_US status;
    T_DIMSE_DataSetType dataSetType;
    std::string sopClass;
    std::string instance;   // empty: not sent
};

// Fills the fields every response record has.
template <typename Response>
void fill(Response& response, const ResponseFields& fields, unsigned classFlag)
{
    response.MessageIDBeingRespondedTo = fields.respondedTo;
    response.DimseStatus = fields.status;
    response.DataSetType = fields.dataSetType;
    copyUid(response.AffectedSOPClassUID, fields.sopClass);
    response.opts = classFlag;
}

// The same, with the Affected SOP Instance UID when the script gives one.
template <typename Response>
void fillWithInstance(Response& response, const ResponseFields& fields, unsigned classFlag, unsigned instanceFlag)
{
    fill(response, fields, classFlag);
    if (!fields.instance.empty()) {
        copyUid(response.AffectedSOPInstanceUID, fields.instance);
        response.opts |= instanceFlag;
    }
}

// Loads the data set of a file (checked when the script was read); the file format object owns it. Null when
// no file is named.
DcmDataset* loadDataset(const std::string& path, DcmFileFormat& file)
{
    if (path.empty() || file.loadFile(path.c_str()).bad())
        return nullptr;
    return file.getDataset();
}

class Session {
public:
    explicit Session(T_ASC_Association* association) : association_(association) {}

    // Runs the script from `next` on this association. False when the association has ended.
    void run(const std::vector<Step>& steps, std::size_t& next)
    {
        while (next < steps.size()) {
            const Step& step = steps[next++];
            switch (step.kind) {
            case Step::Receive:
                if (!receiveRequest()) {
                    --next;   // the request comes on the next association
                    return;
                }
                break;
            case Step::Respond:
                if (!respond(step))
                    return;
                break;
            case Step::Event:
                if (!sendEvent(step))
                    return;
                break;
            case Step::Pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.value));
                break;
            case Step::Pending:
                if (!sendPending(step))
                    return;
                break;
            case Step::Trickle:
                if (!trickle(step))
                    return;
                break;
            case Step::Silent:
                while (receiveRequest()) {
                }
                return;
            case Step::Abort:
                // The toolkit's abort waits until the peer closes the connection.
                record << "ABORT\n" << std::flush;
                ASC_abortAssociation(association_);
                return;
            }
        }
        Step success;
        success.kind = Step::Respond;
        while (receiveRequest() && respond(success)) {
        }
    }

private:
    bool receiveRequest()
    {
        T_DIMSE_Message message{};
        DcmDataset* statusDetail = nullptr;
        DcmDataset* commandSet = nullptr;
        T_ASC_PresentationContextID context = 0;
        const OFCondition condition = DIMSE_receiveCommand(association_, DIMSE_BLOCKING, 0, &context, &message,
                                                           &statusDetail, &commandSet);
        delete statusDetail;
        if (condition == DUL_PEERREQUESTEDRELEASE) {
            delete commandSet;
            ASC_acknowledgeRelease(association_);
            record << "RELEASE\n" << std::flush;
            return false;
        }
        if (condition.bad() || commandSet == nullptr) {
            delete commandSet;
            record << "END " << conditionText(condition) << "\n" << std::flush;
            return false;
        }
        command_.reset(commandSet);
        context_ = context;
        Uint16 messageId = 0;
        Uint16 dataSetType = DIMSE_DATASET_NULL;
        command_->findAndGetUint16(DCM_MessageID, messageId);
        command_->findAndGetUint16(DCM_CommandDataSetType, dataSetType);
        record << "REQUEST context=" << int(context) << " command=" << hex4(message.CommandField)
               << " message-id=" << messageId << "\n";
        command_->print(record);
        record << std::flush;
        if (dataSetType != DIMSE_DATASET_NULL) {
            DcmDataset* dataset = nullptr;
            const OFCondition received =
                DIMSE_receiveDataSetInMemory(association_, DIMSE_BLOCKING, 0, &context, &dataset, nullptr, nullptr);
            if (received.bad()) {
                delete dataset;
                record << "END " << conditionText(received) << "\n" << std::flush;
                return false;
            }
            record << "DATASET\n";
            dataset->print(record, DCMTypes::PF_shortenLongTagValues);
            record << std::flush;
            delete dataset;
        }
        return true;
    }

    bool respond(const Step& step)
    {
        if (!command_) {
            std::cerr << "respond without a request\n";
            return true;
        }
        Uint16 requestCommand = 0;
        Uint16 messageId = 0;
        Uint16 actionType = 0;
        command_->findAndGetUint16(DCM_CommandField, requestCommand);
        command_->findAndGetUint16(DCM_MessageID, messageId);
        command_->findAndGetUint16(DCM_ActionTypeID, actionType);
        const std::string sopClass = uidOf(*command_, DCM_AffectedSOPClassUID, DCM_RequestedSOPClassUID);
        std::string instance = uidOf(*command_, DCM_AffectedSOPInstanceUID, DCM_RequestedSOPInstanceUID);
        const unsigned responseCommand = step.command >= 0 ? unsigned(step.command) : (requestCommand | 0x8000u);
        if (step.uidGiven) {
            instance = step.uid == "-" ? std::string() : step.uid;
        } else if (instance.empty() && responseCommand == DIMSE_N_CREATE_RSP) {
            char uid[100];
            instance = dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
        }

        DcmFileFormat file;
        DcmDataset* dataset = loadDataset(step.dataset, file);
        const T_DIMSE_DataSetType dataSetType = dataset != nullptr ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
        const DIC_US respondedTo = step.messageId >= 0 ? DIC_US(step.messageId) : messageId;

        T_DIMSE_Message response{};
        response.CommandField = T_DIMSE_Command(responseCommand);
        const ResponseFields fields{respondedTo, DIC_US(step.value), dataSetType, sopClass, instance};
        switch (responseCommand) {
        case DIMSE_C_STORE_RSP:
            fillWithInstance(response.msg.CStoreRSP, fields, O_STORE_AFFECTEDSOPCLASSUID,
                             O_STORE_AFFECTEDSOPINSTANCEUID);
            break;
        case DIMSE_C_FIND_RSP:
            fill(response.msg.CFindRSP, fields, O_FIND_AFFECTEDSOPCLASSUID);
            break;
        case DIMSE_C_ECHO_RSP:
            fill(response.msg.CEchoRSP, fields, O_ECHO_AFFECTEDSOPCLASSUID);
            break;
        case DIMSE_N_GET_RSP:
            fillWithInstance(response.msg.NGetRSP, fields, O_NGET_AFFECTEDSOPCLASSUID,
                             O_NGET_AFFECTEDSOPINSTANCEUID);
            break;
        case DIMSE_N_SET_RSP:
            fillWithInstance(response.msg.NSetRSP, fields, O_NSET_AFFECTEDSOPCLASSUID,
                             O_NSET_AFFECTEDSOPINSTANCEUID);
            break;
        case DIMSE_N_ACTION_RSP:
            fillWithInstance(response.msg.NActionRSP, fields, O_NACTION_AFFECTEDSOPCLASSUID,
                             O_NACTION_AFFECTEDSOPINSTANCEUID);
            response.msg.NActionRSP.ActionTypeID = actionType;
            response.msg.NActionRSP.opts |= O_NACTION_ACTIONTYPEID;
            break;
        case DIMSE_N_CREATE_RSP:
            fillWithInstance(response.msg.NCreateRSP, fields, O_NCREATE_AFFECTEDSOPCLASSUID,
                             O_NCREATE_AFFECTEDSOPINSTANCEUID);
            break;
        case DIMSE_N_DELETE_RSP:
            fillWithInstance(response.msg.NDeleteRSP, fields, O_NDELETE_AFFECTEDSOPCLASSUID,
                             O_NDELETE_AFFECTEDSOPINSTANCEUID);
            break;
        default:
            std::cerr << "no response of command field " << hex4(responseCommand) << "\n";
            return true;
        }
        const OFCondition condition = DIMSE_sendMessageUsingMemoryData(association_, context_, &response, nullptr,
                                                                       dataset, nullptr, nullptr);
        if (condition.bad()) {
            record << "END " << conditionText(condition) << "\n" << std::flush;
            return false;
        }
        return true;
    }

    bool sendEvent(const Step& step)
    {
        DcmFileFormat file;
        DcmDataset* dataset = loadDataset(step.dataset, file);
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_EVENT_REPORT_RQ;
        T_DIMSE_N_EventReportRQ& r = request.msg.NEventReportRQ;
        r.MessageID = nextEventMessageId_++;
        copyUid(r.AffectedSOPClassUID, step.sopClass);
        copyUid(r.AffectedSOPInstanceUID, step.sopInstance);
        r.EventTypeID = DIC_US(step.value);
        r.DataSetType = dataset != nullptr ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
        OFCondition condition =
            DIMSE_sendMessageUsingMemoryData(association_, context_, &request, nullptr, dataset, nullptr, nullptr);
        if (condition.bad()) {
            record << "END " << conditionText(condition) << "\n" << std::flush;
            return false;
        }

        T_DIMSE_Message response{};
        DcmDataset* statusDetail = nullptr;
        T_ASC_PresentationContextID context = context_;
        condition = DIMSE_receiveCommand(association_, DIMSE_BLOCKING, 0, &context, &response, &statusDetail);
        delete statusDetail;
        if (condition.bad()) {
            record << "END " << conditionText(condition) << "\n" << std::flush;
            return false;
        }
        const T_DIMSE_N_EventReportRSP& answer = response.msg.NEventReportRSP;
        record << "EVENT-RESPONSE command=" << hex4(response.CommandField) << " status=" << hex4(answer.DimseStatus)
               << " message-id=" << answer.MessageIDBeingRespondedTo << " event-type=" << answer.EventTypeID << "\n"
               << std::flush;
        return true;
    }

    // Answers the C-FIND of the last request with pending responses until the count, a C-CANCEL or the end of
    // the association; after a C-CANCEL with the final response Cancel.
    bool sendPending(const Step& step)
    {
        if (!command_) {
            std::cerr << "pending without a request\n";
            return true;
        }
        Uint16 messageId = 0;
        command_->findAndGetUint16(DCM_MessageID, messageId);
        const std::string sopClass = uidOf(*command_, DCM_AffectedSOPClassUID, DCM_RequestedSOPClassUID);
        const T_ASC_PresentationContextID context = context_;
        DcmFileFormat file;
        DcmDataset* dataset = loadDataset(step.dataset, file);
        const unsigned count = step.value != 0 ? step.value : 20000u;
        unsigned sent = 0;
        bool cancelled = false;
        const auto send = [&](DIC_US status, DcmDataset* data) {
            T_DIMSE_Message response{};
            response.CommandField = DIMSE_C_FIND_RSP;
            fill(response.msg.CFindRSP,
                 ResponseFields{messageId, status, data != nullptr ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL,
                                sopClass, std::string()},
                 O_FIND_AFFECTEDSOPCLASSUID);
            const OFCondition condition =
                DIMSE_sendMessageUsingMemoryData(association_, context, &response, nullptr, data, nullptr, nullptr);
            if (condition.bad())
                record << "END " << conditionText(condition) << "\n" << std::flush;
            return condition.good();
        };
        while (sent < count) {
            if (ASC_dataWaiting(association_, 0)) {
                if (!receiveRequest())
                    return false;
                Uint16 command = 0;
                command_->findAndGetUint16(DCM_CommandField, command);
                if (command == DIMSE_C_CANCEL_RQ) {
                    cancelled = true;
                    break;
                }
            }
            if (!send(STATUS_Pending, dataset))
                return false;
            ++sent;
        }
        record << "PENDING sent=" << sent << "\n" << std::flush;
        return !cancelled || send(STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest, nullptr);
    }

    // Sends the response that respond would send, without data set, a byte at a time.
    bool trickle(const Step& step)
    {
        if (!command_) {
            std::cerr << "trickle without a request\n";
            return true;
        }
        Uint16 requestCommand = 0;
        Uint16 messageId = 0;
        command_->findAndGetUint16(DCM_CommandField, requestCommand);
        command_->findAndGetUint16(DCM_MessageID, messageId);
        DcmDataset command;
        command.putAndInsertString(DCM_AffectedSOPClassUID,
                                   uidOf(*command_, DCM_AffectedSOPClassUID, DCM_RequestedSOPClassUID).c_str());
        command.putAndInsertUint16(DCM_CommandField, Uint16(requestCommand | 0x8000u));
        command.putAndInsertUint16(DCM_MessageIDBeingRespondedTo, messageId);
        command.putAndInsertUint16(DCM_CommandDataSetType, DIMSE_DATASET_NULL);
        command.putAndInsertUint16(DCM_Status, Uint16(step.value));
        const std::string instance = uidOf(*command_, DCM_AffectedSOPInstanceUID, DCM_RequestedSOPInstanceUID);
        if (!instance.empty())
            command.putAndInsertString(DCM_AffectedSOPInstanceUID, instance.c_str());
        command.computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianImplicit, EET_ExplicitLength);

        std::vector<char> encoded(4096);
        DcmOutputBufferStream out(encoded.data(), encoded.size());
        command.transferInit();
        const OFCondition written = command.write(out, EXS_LittleEndianImplicit, EET_ExplicitLength, nullptr);
        command.transferEnd();
        void* data = nullptr;
        offile_off_t length = 0;
        out.flushBuffer(data, length);
        if (written.bad() || length <= 0) {
            std::cerr << "cannot encode the response\n";
            return true;
        }

        // One P-DATA-TF PDU with one PDV: the whole command, last fragment.
        const Uint32 pdvLength = Uint32(length) + 2;
        const Uint32 pduLength = pdvLength + 4;
        std::string pdu;
        pdu += char(0x04);
        pdu += char(0x00);
        for (int shift = 24; shift >= 0; shift -= 8)
            pdu += char((pduLength >> shift) & 0xff);
        for (int shift = 24; shift >= 0; shift -= 8)
            pdu += char((pdvLength >> shift) & 0xff);
        pdu += char(context_);
        pdu += char(0x03);
        pdu.append(static_cast<const char*>(data), std::size_t(length));

        DcmTransportConnection* connection = DUL_getTransportConnection(association_->DULassociation);
        for (char byte : pdu) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.interval));
            if (connection->write(&byte, 1) != 1) {
                record << "END trickle cut off\n" << std::flush;
                return false;
            }
        }
        record << "TRICKLED bytes=" << pdu.size() << "\n" << std::flush;
        return true;
    }

    T_ASC_Association* association_;
    std::unique_ptr<DcmDataset> command_;
    T_ASC_PresentationContextID context_ = 0;
    DIC_US nextEventMessageId_ = 1;
};

void acceptAndRecord(T_ASC_Association* association)
{
    static const char* abstractSyntaxes[] = {
        UID_VerificationSOPClass,
        UID_SecondaryCaptureImageStorage,
        UID_BasicGrayscalePrintManagementMetaSOPClass,
        UID_BasicColorPrintManagementMetaSOPClass,
        UID_FINDPatientRootQueryRetrieveInformationModel,
        UID_FINDStudyRootQueryRetrieveInformationModel,
        UID_FINDModalityWorklistInformationModel,
    };
    static const char* transferSyntaxes[] = {
        UID_LittleEndianExplicitTransferSyntax,
        UID_BigEndianExplicitTransferSyntax,
        UID_LittleEndianImplicitTransferSyntax,
    };
    ASC_acceptContextsWithPreferredTransferSyntaxes(association->params, abstractSyntaxes,
                                                    int(sizeof(abstractSyntaxes) / sizeof(abstractSyntaxes[0])),
                                                    transferSyntaxes, 3);
    char calling[65] = {};
    char called[65] = {};
    ASC_getAPTitles(association->params, calling, sizeof(calling), called, sizeof(called), nullptr, 0);
    record << "ASSOCIATION calling=" << calling << " called=" << called << "\n";
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        ASC_getPresentationContext(association->params, i, &context);
        record << "CONTEXT id=" << int(context.presentationContextID) << " abstract=" << context.abstractSyntax
               << " result=" << (context.resultReason == ASC_P_ACCEPTANCE ? "accepted" : "rejected") << " proposed=";
        for (int t = 0; t < context.transferSyntaxCount; ++t)
            record << (t > 0 ? "\\" : "") << context.proposedTransferSyntaxes[t];
        record << "\n";
    }
    record << std::flush;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: scriptedscp PORT SCRIPT RECORD\n";
        return 2;
    }
    std::vector<Step> steps;
    if (!parseScript(argv[2], steps))
        return 2;
    record.open(argv[3], std::ios::out | std::ios::trunc);
    if (!record) {
        std::cerr << "cannot write record " << argv[3] << "\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    T_ASC_Network* network = nullptr;
    const OFCondition initialised = ASC_initializeNetwork(NET_ACCEPTOR, std::atoi(argv[1]), 30, &network);
    if (initialised.bad()) {
        std::cerr << "cannot listen: " << conditionText(initialised) << "\n";
        return 1;
    }

    std::size_t next = 0;
    for (;;) {
        T_ASC_Association* association = nullptr;
        if (ASC_receiveAssociation(network, &association, ASC_DEFAULTMAXPDU).good()) {
            acceptAndRecord(association);
            if (ASC_acknowledgeAssociation(association).good())
                Session(association).run(steps, next);
            ASC_dropSCPAssociation(association);
        }
        if (association != nullptr)
            ASC_destroyAssociation(&association);
    }
}
