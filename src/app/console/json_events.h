#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"
#include "core/status_panel.h"

namespace isp {

// Reports a run to another program (a test station's software) as JSON Lines:
// one object per line, each with "event" and "time_ms" (milliseconds since the
// writer was made), flushed as it is written. The status panel tells it every
// step line, status word and percentage; the console's host every question and
// the answer given; the front end the result. The schema is in the README.
//
// Texts are the panel's bytes; a byte above 0x7F is written as the character
// of the same number (the panel's texts are single bytes, Latin-1 at most).
class JsonEventWriter : public TAMStatus::Events {
public:
    explicit JsonEventWriter(std::FILE* out);

    void Start(std::string_view version);
    void OnLine(LineWrite how, const std::string& text) override;
    void OnStatus(const std::string& word, uint8_t attribute) override;
    void OnProgress(int percent) override;
    // `kind`: "info", "confirm", "warning", "confirm_all", "warning_all",
    // "choose", "checklist", "input" or "port"; `answer` as the user gave it.
    void Question(std::string_view kind, const std::string& text, const std::string& answer,
                  const std::vector<std::string>& choices = {});
    // The full exit code (region byte in bits 8..15) and the process's exit status.
    void Result(uint32_t exitCode, int exitStatus);

    // A JSON string of `bytes`, quotes included.
    static std::string Quote(std::string_view bytes);

private:
    void Emit(std::string_view event, const std::string& fields);

    std::FILE* out_;
    std::chrono::steady_clock::time_point start_;
    std::string line_;  // the current line, for the context of status words and percentages
};

// The console's host as the engine sees it with --json: everything is the
// console's, and every question put to the user is reported with its answer.
class ReportingHost final : public Host {
public:
    ReportingHost(Host& inner, JsonEventWriter& events) : inner_(inner), events_(events) {}

    TAMStatus& Panel() override { return inner_.Panel(); }
    BoxAnswer MessageBox(const std::string& text, BoxKind kind) override;
    bool ChooseItem(const std::string& caption, const std::string& info, const std::vector<ChoiceItem>& items,
                    int preselect, int& number) override;
    bool ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) override;
    bool InputText(const std::string& caption, const std::string& prompt, std::string& value) override;
    bool RunPortDialog(PortDialogModel& model) override;
    void ShowInfo(const std::string& text) override { inner_.ShowInfo(text); }
    void ApplyWindowState() override { inner_.ApplyWindowState(); }
    void AllDisable(bool stopToo) override { inner_.AllDisable(stopToo); }
    void AllEnable() override { inner_.AllEnable(); }
    void PumpEvents(uint32_t maxWaitMs) override { inner_.PumpEvents(maxWaitMs); }

private:
    Host& inner_;
    JsonEventWriter& events_;
};

}  // namespace isp
