// The loader entries the family table describes inline, one per family: what
// each device's application listens for, at which speed, and where its loader
// answers. Caught at restart, most only listen at the speed the loader starts
// at; the rest send what they send in both modes.

#include <optional>
#include <string>
#include <vector>

#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/entry_checks.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr uint32_t kBaseBaud = 115200;      // speeds are 115200 divided by a divisor
constexpr uint32_t kAnnounceWaitMs = 1200;  // the loader says '?' within this after a phrase
constexpr uint32_t kReadEndMs = 200;        // a read ends when less than this is left
constexpr uint8_t kLoaderWaiting = '?';
constexpr uint16_t kPhraseGapMs = 200;      // the last byte of a phrase waits this long

// Falling-speed entry: the firmware of these devices listens at one of these
// speeds (115200 divided by each), depending on its build.
constexpr uint32_t kFallingDivisors[] = {6, 12, 24, 48, 96};

// The terminal adapter in front of family 11 wakes on "a" and is told not to
// echo; it needs a moment after each command.
constexpr const char* kAdapterWake = "a";
constexpr const char* kAdapterNoEcho = "ate0\r";
constexpr uint32_t kAdapterPauseMs = 125;

// Family 24 and 86: the request their application jumps to its loader on.
constexpr char kShortRequest[] = {'\xA5', '\xD2'};

// Family 46 takes its phrase one byte per frame.
constexpr uint32_t kPerBytePauseMs = 10;

// Families 50 and 62: the loader starts while a train of single 0xFF bytes
// keeps its receiver busy.
constexpr int kFfTrain = 30;
constexpr uint16_t kFfTrainDrainMs = 50;

// Family 240 answers slowly: four attempts, each read longer than the last.
constexpr int kRepeatedAttempts = 4;
constexpr uint32_t kRepeatedFirstReadMs = 1800;
constexpr uint32_t kRepeatedReadStepMs = 600;

// Families 254 and 255 try the three settings of their row twice.
constexpr int kCyclingAttempts = 6;

std::string WithWord(std::string bytes, uint16_t word) {
    bytes.push_back(static_cast<char>(word & 0xFF));
    bytes.push_back(static_cast<char>(word >> 8));
    return bytes;
}

std::string Bps(uint32_t baud) { return std::to_string(baud) + " bps"; }

// "19200, 9600 and 4800"
std::string ListOf(const std::vector<uint32_t>& speeds) {
    std::string text;
    for (size_t i = 0; i < speeds.size(); ++i)
        text += (i == 0 ? "" : i + 1 == speeds.size() ? " and " : ", ") + std::to_string(speeds[i]);
    return text;
}

}  // namespace

// ------------------------------------------------------------- helpers

std::optional<std::string> ProgrammingRun::EntryPhrase(const std::string& key) {
    std::string error;
    auto bytes = PeerPhraseBytes(ctx_.settings, key, &error);
    if (!bytes) {
        MissingSetting(error);
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

bool ProgrammingRun::ReadForAnnouncement(uint32_t ms) {
    return link_.WaitReply(ms, [](uint8_t b) { return b == kLoaderWaiting; });
}

void ProgrammingRun::NothingCameBack(std::string_view what, uint32_t baud) {
    if (run_.StopPressed) return;
    Add(std::string(what) + " at " + Bps(baud) + ": nothing came back");
}

namespace {
std::string PhraseKeyOf(const Family& f, uint16_t kind) { return f.phraseKey ? f.phraseKey : std::to_string(kind); }
}  // namespace

// ------------------------------------------------------------- the entries

// The user runs the device's service functions (the line before "Starting ISP
// mode" says which); the loader they start announces itself.
Place ProgrammingRun::ServiceModeEntry(const Family& f) {
    const bool restart = st_.RestartEntry;
    const uint32_t baud = restart ? f.restartBaud : f.phraseBaud;
    OpenAt(baud);
    Drain(100);
    const uint32_t wait = restart ? f.restartWaitMs : f.waitMs;
    if (!WaitForAnnouncement(wait) && wait != 0) NothingCameBack("Listened", baud);
    return Place::AfterEntry;
}

// The firmware listens at one speed of several, depending on its build: the
// phrase goes out at falling speeds, and the loader always answers at its own.
Place ProgrammingRun::FallingSpeedEntry(const Family& f) {
    const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
    if (!phrase) return Place::AfterEntry;
    std::vector<uint32_t> speeds;
    for (uint32_t divisor : kFallingDivisors) {
        const uint32_t baud = kBaseBaud / divisor;
        speeds.push_back(baud);
        st_.BaudWord = f.baudWord;
        OpenAt(baud);
        Drain(100);
        SendPreamble();
        link_.SendFrame(WithWord(*phrase, f.baudWord), 0);
        OpenAt(f.answerBaud);
        Drain(0);
        // The first byte that comes decides: '?' is the loader, anything else
        // is the application that did not understand.
        run_.TimeoutMs = kAnnounceWaitMs;
        uint8_t b = 0;
        bool came = false;
        while (!came && !Aborted() && run_.TimeoutMs >= kReadEndMs) {
            link_.TickTimers();
            came = link_.ReceiveByte(b);
        }
        if (Aborted()) return Place::AfterEntry;
        if (came && b == kLoaderWaiting) return Place::AfterEntry;
        ctx_.rs.RSdone();
    }
    if (!run_.StopPressed)
        Add("Phrase at " + std::to_string(speeds.front()) + " to " + Bps(speeds.back()) + ": nothing came back at " +
            Bps(f.answerBaud));
    run_.AbortFlag = true;
    return Place::AfterEntry;
}

// The application takes its entry word as a command of the loader's own frame.
Place ProgrammingRun::CommandBodyEntry(const Family& f) {
    OpenAt(f.phraseBaud);
    Drain(100);
    if (!st_.RestartEntry) {
        const auto body = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
        if (!body) return Place::AfterEntry;
        link_.SendCommand(*body, 0);
    }
    if (!WaitForAnnouncement(st_.RestartEntry ? 0 : f.waitMs) && !st_.RestartEntry)
        NothingCameBack("Entry word sent", f.phraseBaud);
    return Place::AfterEntry;
}

// The phrase goes out caught at restart too: a loader that is already running
// takes it as well as the application.
Place ProgrammingRun::PhraseInBothModesEntry(const Family& f) {
    const bool restart = st_.RestartEntry;
    const uint32_t baud = restart ? f.restartBaud : f.phraseBaud;
    const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
    if (!phrase) return Place::AfterEntry;
    OpenAt(baud);
    Drain(100);
    st_.BaudWord = f.baudWord;
    SendPreamble();
    link_.SendFrame(WithWord(*phrase, f.baudWord), 0);
    Drain(0);
    if (!WaitForAnnouncement(restart ? 0 : f.waitMs) && !restart) NothingCameBack("Entry phrase sent", baud);
    return Place::AfterEntry;
}

// The application proves itself genuine with its reply to the request phrase;
// the speed frame that follows carries a check only the program and a genuine
// application can compute.
Place ProgrammingRun::ChallengeEntry(const Family& f) {
    const uint16_t kind = LoaderKind();
    if (!st_.RestartEntry) {
        const std::string key = PhraseKeyOf(f, kind);
        const auto request = EntryPhrase(key);
        if (!request) return Place::AfterEntry;
        const auto header = EntryPhrase(key + ".header");
        if (!header) return Place::AfterEntry;
        constexpr size_t kHeaderLength = 6;
        if (header->size() != kHeaderLength) {
            MissingSetting(PeerBadText("peer.phrase", key + ".header"));
            return Place::AfterEntry;
        }
        std::string error;
        const auto reply = PeerReplyBytes(ctx_.settings, key, &error);
        if (!reply) {
            MissingSetting(error);
            return Place::AfterEntry;
        }
        const auto start = PeerU8(ctx_.settings, peer::kSpeedFrameCheckStart, &error);
        const auto addend = start ? PeerU8(ctx_.settings, peer::kSpeedFrameCheckAddend, &error) : std::nullopt;
        if (!addend) {
            MissingSetting(error);
            return Place::AfterEntry;
        }

        st_.BaudWord = f.baudWord;
        OpenAt(f.phraseBaud);
        Drain(100);
        link_.SendFrame(*request, 0);
        const std::string expected(reply->begin(), reply->end());
        std::string last;
        run_.TimeoutMs = kAnnounceWaitMs;
        while (!Aborted() && (expected.empty() || last != expected)) {
            link_.TickTimers();
            uint8_t b;
            if (!link_.ReceiveByte(b)) continue;
            last.push_back(static_cast<char>(b));
            if (last.size() > expected.size()) last.erase(0, last.size() - expected.size());
        }
        if (Aborted()) {
            if (!run_.StopPressed) Add("Request sent at " + Bps(f.phraseBaud) + ": no genuine reply came back");
            return Place::AfterEntry;
        }

        uint8_t frame[kSpeedFrameLength] = {};
        for (size_t i = 0; i < kHeaderLength; ++i) frame[i] = static_cast<uint8_t>((*header)[i]);
        frame[6] = static_cast<uint8_t>(f.baudWord & 0xFF);
        frame[7] = static_cast<uint8_t>(f.baudWord >> 8);
        frame[8] = SpeedFrameCheck(frame, *start, *addend);
        link_.SendFrame(std::string(reinterpret_cast<const char*>(frame), sizeof frame), 0);
    } else {
        OpenAt(f.restartBaud);
    }
    Drain(0);
    if (!WaitForAnnouncement(st_.RestartEntry ? 0 : f.waitMs) && !st_.RestartEntry)
        NothingCameBack("Speed frame sent", f.phraseBaud);
    return Place::AfterEntry;
}

// The phrase alone, without preamble or word: the loader runs at a fixed speed
// of its own.
Place ProgrammingRun::PhraseAloneEntry(const Family& f) {
    if (!st_.RestartEntry) {
        const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
        if (!phrase) return Place::AfterEntry;
        OpenAt(f.phraseBaud);
        Drain(100);
        link_.SendFrame(*phrase, 0);
    }
    OpenAt(f.answerBaud);
    Drain(0);
    if (!WaitForAnnouncement(st_.RestartEntry ? 0 : f.waitMs) && !st_.RestartEntry)
        if (!run_.StopPressed)
            Add("Phrase at " + Bps(f.phraseBaud) + ": nothing came back at " + Bps(f.answerBaud));
    return Place::AfterEntry;
}

// The device sits behind a terminal adapter: the adapter is woken and told not
// to echo before the phrase passes through it.
Place ProgrammingRun::ModemPhraseEntry(const Family& f) {
    if (!st_.RestartEntry) {
        const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
        if (!phrase) return Place::AfterEntry;
        st_.BaudWord = f.baudWord;
        OpenAt(f.phraseBaud);
        Drain(100);
        link_.SendFrame(kAdapterWake, 0);
        link_.Pause(kAdapterPauseMs);
        for (int i = 0; i < 2; ++i) {
            link_.SendFrame(kAdapterNoEcho, 0);
            link_.Pause(kAdapterPauseMs);
        }
        Drain(1);
        SendPreamble();
        link_.SendFrame(WithWord(*phrase, f.baudWord), 0);
    } else {
        OpenAt(f.restartBaud);
    }
    Drain(0);
    if (!WaitForAnnouncement(st_.RestartEntry ? 0 : f.waitMs) && !st_.RestartEntry)
        NothingCameBack("Phrase sent through the adapter", f.phraseBaud);
    return Place::AfterEntry;
}

// The phrase with its word; older firmware of some types listens for a second
// (plain) phrase with the word, or a third (interleaved) phrase alone.
Place ProgrammingRun::RetriedPhraseEntry(const Family& f) {
    if (st_.RestartEntry) {
        OpenAt(f.restartBaud);
        WaitForAnnouncement(0);
        return Place::AfterEntry;
    }
    const std::string key = PhraseKeyOf(f, LoaderKind());
    const auto first = EntryPhrase(key);
    if (!first) return Place::AfterEntry;
    std::optional<std::string> second, third;
    if (f.morePhrases) {
        second = EntryPhrase(key + ".2");
        if (!second) return Place::AfterEntry;
        third = EntryPhrase(key + ".3");
        if (!third) return Place::AfterEntry;
    }
    st_.BaudWord = f.baudWord;
    OpenAt(f.phraseBaud);
    Drain(100);
    SendPreamble();
    link_.SendFrame(WithWord(*first, f.baudWord), kPhraseGapMs);
    Drain(50);
    bool announced = ReadForAnnouncement(kAnnounceWaitMs);
    if (!announced && f.morePhrases && !Aborted()) {
        link_.SendFrame(WithWord(*second, f.baudWord), kPhraseGapMs);
        Drain(50);
        announced = ReadForAnnouncement(kAnnounceWaitMs);
        if (!announced && !Aborted()) {
            OpenAt(f.phraseBaud);
            Drain(100);
            link_.SendFrame(*third, 0);
            announced = WaitForAnnouncement(kAnnounceWaitMs);
        }
    }
    // Without '?' the ready wait still asks: a loader whose '?' was lost answers it.
    if (!announced) NothingCameBack(f.morePhrases ? "Entry phrases sent" : "Entry phrase sent", f.phraseBaud);
    return Place::AfterEntry;
}

// A two-byte request in the device's text frames; the loader's '?' comes back
// in them too.
Place ProgrammingRun::ShortRequestEntry(const Family& f) {
    const bool restart = st_.RestartEntry;
    const uint32_t baud = restart ? f.restartBaud : f.phraseBaud;
    OpenAt(baud);
    Drain(100);
    if (!restart) link_.SendFrame(std::string_view(kShortRequest, sizeof kShortRequest), 0);
    Add("sent");
    Drain(0);
    run_.TimeoutMs = restart ? 0 : f.waitMs;
    uint8_t last = 0;
    bool announced = false;
    while (!announced && !Aborted()) {
        link_.TickTimers();
        if (link_.ReceiveByte(last)) announced = last == kLoaderWaiting;
    }
    Add("recd = " + std::to_string(last) + " =");
    if (!announced && !restart) NothingCameBack("Request sent", baud);
    return Place::AfterEntry;
}

// The application's receiver takes one byte at a time: one frame per byte.
Place ProgrammingRun::PhrasePerByteEntry(const Family& f) {
    if (!st_.RestartEntry) {
        const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
        if (!phrase) return Place::AfterEntry;
        st_.BaudWord = f.baudWord;
        OpenAt(f.phraseBaud);
        Drain(100);
        const std::string bytes = WithWord(*phrase, f.baudWord);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0) link_.Pause(kPerBytePauseMs);
            link_.SendFrame(bytes.substr(i, 1), 0);
        }
    } else {
        OpenAt(f.restartBaud);
    }
    Drain(0);
    if (!WaitForAnnouncement(st_.RestartEntry ? 0 : f.waitMs) && !st_.RestartEntry)
        NothingCameBack("Entry phrase sent byte by byte", f.phraseBaud);
    return Place::AfterEntry;
}

// The phrase, then single 0xFF bytes while the loader starts; it says nothing
// until it is asked for its ready text.
Place ProgrammingRun::FfBurstEntry(const Family& f) {
    const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
    if (!phrase) return Place::AfterEntry;
    OpenAt(f.phraseBaud);
    Drain(100);
    link_.SendFrame(*phrase, 0);
    for (int i = 0; i < kFfTrain && !Aborted(); ++i) {
        Drain(kFfTrainDrainMs);
        link_.SendFrame("\xFF", 0);
    }
    run_.TimeoutMs = kAnnounceWaitMs;
    return Place::AfterEntry;
}

// The phrase; the loader then says its ready text unasked.
Place ProgrammingRun::PhraseOnlyEntry(const Family& f) {
    const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
    if (!phrase) return Place::AfterEntry;
    OpenAt(f.phraseBaud);
    Drain(100);
    link_.SendFrame(*phrase, 0);
    return Place::AfterEntry;
}

// Nothing is sent: "Start ISP mode" itself brings the device into its loader.
Place ProgrammingRun::OpenOnlyEntry(const Family& f) {
    OpenAt(f.phraseBaud);
    return Place::AfterEntry;
}

// The application may be busy: the phrase is repeated, each time with a
// longer wait for the loader.
Place ProgrammingRun::RepeatedPhraseEntry(const Family& f) {
    if (st_.RestartEntry) {
        OpenAt(f.restartBaud);
        WaitForAnnouncement(0);
    } else {
        const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
        if (!phrase) return Place::AfterEntry;
        bool announced = false;
        for (int n = 0; n < kRepeatedAttempts && !announced && !Aborted(); ++n) {
            OpenAt(f.phraseBaud);
            Drain(60);
            link_.SendFrame(*phrase, 0);
            announced = ReadForAnnouncement(kRepeatedFirstReadMs + kRepeatedReadStepMs * static_cast<uint32_t>(n));
        }
        if (Aborted()) return Place::AfterEntry;
        if (!announced) {
            NothingCameBack("Entry phrase sent " + std::to_string(kRepeatedAttempts) + " times", f.phraseBaud);
            run_.AbortFlag = true;
            return Place::AfterEntry;
        }
    }
    link_.WaitMs(60, true);
    return Place::AfterEntry;
}

// The application listens at one of three speeds; each speed has its own word.
Place ProgrammingRun::SpeedCyclingEntry(const Family& f) {
    if (st_.RestartEntry) {
        OpenAt(f.restartBaud);
        WaitForAnnouncement(0);
        return Place::AfterEntry;
    }
    const auto phrase = EntryPhrase(PhraseKeyOf(f, LoaderKind()));
    if (!phrase) return Place::AfterEntry;
    for (int a = 0; a < kCyclingAttempts && f.cycleLength != 0; ++a) {
        const SpeedSetting& s = f.cycle[(f.cycleStart + a) % f.cycleLength];
        st_.BaudWord = s.word;
        OpenAt(s.baud);
        Drain(100);
        SendPreamble();
        link_.SendFrame(WithWord(*phrase, s.word), 0);
        Drain(0);
        if (ReadForAnnouncement(kAnnounceWaitMs)) return Place::AfterEntry;
        if (Aborted()) return Place::AfterEntry;
    }
    std::vector<uint32_t> speeds;
    for (uint8_t i = 0; i < f.cycleLength; ++i) speeds.push_back(f.cycle[(f.cycleStart + i) % f.cycleLength].baud);
    if (!run_.StopPressed) Add("Entry phrase sent at " + ListOf(speeds) + " bps: nothing came back");
    run_.AbortFlag = true;
    return Place::AfterEntry;
}

}  // namespace isp
