/*
 * Turns status panel changes, questions with their answers and the final exit code into JSON
 * objects, one per output line. The event methods build their members as ready JSON text, using
 * Quote for free text, and Emit adds the event name and elapsed time, then writes and flushes the
 * line. The last line text is kept so that status and progress events can carry the step they
 * belong to. The host wrapper lets the inner host ask first, reports the question once its outcome
 * is known and returns that outcome unchanged.
 */
#include "app/console/json_events.h"

#include "link/port_dialog_model.h"
#include "link/tamrs.h"

namespace isp {

namespace {

const char* KindName(BoxKind kind) {
    switch (kind) {
    case BoxKind::Confirm: return "confirm";
    case BoxKind::Warning: return "warning";
    case BoxKind::ConfirmAll: return "confirm_all";
    case BoxKind::WarningAll: return "warning_all";
    default: return "info";
    }
}

// Closed leaves the switch for the shared return, which also covers a value outside the listed
// cases.
const char* AnswerName(BoxAnswer a) {
    switch (a) {
    case BoxAnswer::Yes: return "yes";
    case BoxAnswer::No: return "no";
    case BoxAnswer::YesToAll: return "yes_to_all";
    case BoxAnswer::Ok: return "ok";
    case BoxAnswer::Closed: break;
    }
    return "closed";
}

// The answer reported when a dialog returns false; a message box reports "closed" instead.
constexpr const char* kCancelled = "cancel";

}  // namespace

JsonEventWriter::JsonEventWriter(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

std::string JsonEventWriter::Quote(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string r = "\"";
    // The bytes are taken as unsigned: with a signed char, those above 0x7F would be negative,
    // pass the test below 0x20 and index kHex wrongly.
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': r += "\\\""; break;
        case '\\': r += "\\\\"; break;
        case '\n': r += "\\n"; break;
        case '\r': r += "\\r"; break;
        case '\t': r += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                r += "\\u00";
                r += kHex[c >> 4];
                r += kHex[c & 15];
            } else if (c < 0x80) {
                r += static_cast<char>(c);
            } else {
                // The character of the same number, in UTF-8.
                r += static_cast<char>(0xC0 | (c >> 6));
                // The top two bits go into the lead byte and the low six here: 0xE9 gives 0xC3
                // 0xA9.
                r += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    return r + "\"";
}

// `fields` is inserted unescaped, so callers must pass complete JSON members without a leading
// comma; when it is empty, no comma is written.
void JsonEventWriter::Emit(std::string_view event, const std::string& fields) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    std::string line = "{\"event\":" + Quote(event) + ",\"time_ms\":" + std::to_string(ms);
    if (!fields.empty()) line += "," + fields;
    line += "}\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
}

void JsonEventWriter::Start(std::string_view version) { Emit("start", "\"version\":" + Quote(version)); }

void JsonEventWriter::OnLine(LineWrite how, const std::string& text) {
    // Replaced for every kind of write, "extend" included, and set before any later status or
    // progress event quotes it.
    line_ = text;
    const char* op = how == LineWrite::Add ? "add" : how == LineWrite::Replace ? "replace" : "extend";
    Emit("line", std::string("\"op\":\"") + op + "\",\"text\":" + Quote(text));
}

void JsonEventWriter::OnStatus(const std::string& word, uint8_t attribute) {
    Emit("status", "\"word\":" + Quote(word) + ",\"attribute\":" + std::to_string(attribute) +
                       ",\"error\":" + ((attribute & kAttrRed) ? "true" : "false") + ",\"line\":" + Quote(line_));
}

void JsonEventWriter::OnProgress(int percent) {
    Emit("progress", "\"percent\":" + std::to_string(percent) + ",\"line\":" + Quote(line_));
}

// The "choices" member is left out altogether when there are none.
void JsonEventWriter::Question(std::string_view kind, const std::string& text, const std::string& answer,
                               const std::vector<std::string>& choices) {
    std::string fields = "\"kind\":" + Quote(kind) + ",\"text\":" + Quote(text);
    if (!choices.empty()) {
        fields += ",\"choices\":[";
        for (size_t i = 0; i < choices.size(); ++i) fields += (i ? "," : "") + Quote(choices[i]);
        fields += "]";
    }
    Emit("question", fields + ",\"answer\":" + Quote(answer));
}

// For exit code 0x0203 this gives exit_code 515, exit_code_hex "0x0203", result 3 and region 2.
void JsonEventWriter::Result(uint32_t exitCode, int exitStatus) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(exitCode));
    Emit("result", "\"exit_code\":" + std::to_string(exitCode) + ",\"exit_code_hex\":\"" + hex +
                       "\",\"result\":" + std::to_string(exitCode & 0xFF) +
                       ",\"region\":" + std::to_string((exitCode >> 8) & 0xFF) +
                       ",\"exit_status\":" + std::to_string(exitStatus));
}

BoxAnswer ReportingHost::MessageBox(const std::string& text, BoxKind kind) {
    const BoxAnswer a = inner_.MessageBox(text, kind);
    events_.Question(KindName(kind), text, AnswerName(a));
    return a;
}

bool ReportingHost::ChooseItem(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, int preselect, int& number) {
    const bool ok = inner_.ChooseItem(caption, info, items, preselect, number);
    std::vector<std::string> choices;
    std::string answer = kCancelled;
    for (const ChoiceItem& it : items) {
        choices.push_back(std::to_string(it.number) + " " + it.text);
        // `number` counts only when the dialog was accepted; the answer then repeats the choice's
        // own text, such as "3 Name", so a reader can match the two.
        if (ok && it.number == number) answer = choices.back();
    }
    events_.Question("choose", info.empty() ? caption : caption + ": " + info, answer, choices);
    return ok;
}

bool ReportingHost::ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) {
    const bool ok = inner_.ChooseChecked(caption, items);
    std::vector<std::string> choices;
    // Read after the dialog, when `items` holds the user's ticks: items 1 and 3 give "1,3".
    // Accepting with nothing ticked gives an empty answer, distinct from a cancelled one.
    std::string ticked;
    for (const CheckItem& it : items) {
        choices.push_back(std::to_string(it.number) + " " + it.text);
        if (it.checked) ticked += (ticked.empty() ? "" : ",") + std::to_string(it.number);
    }
    events_.Question("checklist", caption, ok ? ticked : kCancelled, choices);
    return ok;
}

bool ReportingHost::InputText(const std::string& caption, const std::string& prompt, std::string& value) {
    const bool ok = inner_.InputText(caption, prompt, value);
    events_.Question("input", caption + ": " + prompt, ok ? value : kCancelled);
    return ok;
}

bool ReportingHost::RunPortDialog(PortDialogModel& model) {
    const bool ok = inner_.RunPortDialog(model);
    // The port name is read from the model only after the dialog was accepted.
    events_.Question("port", model.captions.form, ok ? model.Ports().PortName : kCancelled);
    return ok;
}

}  // namespace isp
