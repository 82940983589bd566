/*
 * Simulates a device whose boot loader wants a hand-shake before it serves like the classic one. A
 * phase decides who gets bytes and timer ticks: the gate, which announces itself and checks the
 * answers; the second stage, which ignores input until its time is up; or the ClassicLoader base.
 * Power-up opens the gate, a passed hand-shake or a time-out can leave it, and a restart after a
 * write can lead through the second stage. The factory gathers the values shared with the peer
 * before it builds the device. NextWakeMs has to report the same deadlines that OnTime acts on.
 */
#include "sim/handshake_loader.h"

#include <algorithm>

#include "core/device_registry.h"
#include "core/settings.h"
#include "link/peer_settings.h"
#include "sim/challenge_loader.h"
#include "sim/dual_loader.h"
#include "sim/enciphered_loader.h"

namespace isp::sim {

namespace {

constexpr uint8_t kMark = '?';
constexpr size_t kSeedBodyLength = 8;
constexpr size_t kCountingLength = 16;
constexpr uint32_t kReplyDelayMs = 2;
// Bounds the application's history; a phrase longer than this could never match in Heard.
constexpr size_t kHeardKept = 64;
// The speed commands of the newer loaders: not crystal reload values but codes
// of their own.
constexpr struct {
    uint16_t word;
    uint32_t baud;
} kSpeedCodes[] = {
    {0x080B, 115200},
    {0x3401, 19200},
};

// The signed difference keeps this right when the 32-bit millisecond counter wraps: now = 5 and at
// = 0xFFFFFFFB differ by 10, so the time is reached. The two must lie less than 2^31 ms apart.
bool Reached(uint32_t now, uint32_t at) { return static_cast<int32_t>(now - at) >= 0; }

std::vector<uint8_t> Marks(size_t n) { return std::vector<uint8_t>(n, kMark); }

}  // namespace

HandshakeLoader::HandshakeLoader(const ClassicConfig& config, const HandshakeConfig& handshake,
                                 const DeviceOptions& options, const FaultPlan& plan, const LoaderLayout& layout,
                                 const SimFamily& family, uint8_t randomStart, uint32_t seedState,
                                 std::vector<uint8_t> phrase)
    : ClassicLoader(config, options, plan, layout, family, randomStart),
      hs_(handshake),
      seedState_(seedState),
      phrase_(std::move(phrase)),
      random_(plan.seed ^ 0x5EEDull) {}

// Works on a copy of the configuration: family defaults go in first, then CheckConfig derives the
// options and layout from the result, then the peer's values are read, and only then is the class
// chosen by the family's entry. A failing step returns nullptr before a half-configured device can
// get out.
std::unique_ptr<HandshakeLoader> HandshakeLoader::Make(const ClassicConfig& config, const HandshakeConfig& handshake,
                                                       const Settings& settings, std::string& error,
                                                       const FaultPlan& plan) {
    const SimFamily* family = SimFamilyOf(config.type);
    if (!family || family->entry == SimEntry::Phrase) {
        error = "type " + std::to_string(config.type) + " is not a hand-shake, challenge, enciphered or dual-loader family";
        return nullptr;
    }
    ClassicConfig c = config;
    // A ready text given by the caller wins over the family's; the erase flag below can only be
    // switched on by the family, not off.
    if (c.readyText.empty() && family->readyText) c.readyText = family->readyText;
    c.erasesOnWrite = c.erasesOnWrite || family->erasesOnWrite;
    // These loaders keep themselves in the first 24 blocks, which the program
    // never writes.
    if (StartsAtBlock24(c.type == kLoaderKind199Classic ? kRs485ControllerType : c.type)) c.loaderBlocks = 24;
    DeviceOptions options;
    const LoaderLayout* layout = nullptr;
    uint8_t start = 0;
    if (!CheckConfig(c, settings, error, options, layout, start)) return nullptr;
    // The classic loader of the RS-485 controller uses no scrambler, as its type.
    if (c.type == kLoaderKind199Classic) options.framing.scrambler = !UsesNoScrambler(kRs485ControllerType);
    // The seed hand-shake is scrambled whether or not the loader's link is.
    const auto addend = PeerU32(settings, peer::kScrambleAddend, &error);
    // The seed is looked up only when the addend was found, so the one test below covers both and
    // the addend can be dereferenced after it.
    const auto seed = addend ? PeerU32(settings, peer::kSeedState, &error) : std::nullopt;
    if (!seed) return nullptr;
    options.scrambleAddend = *addend;

    std::vector<uint8_t> phrase;
    // The family's own text comes first; otherwise a seed family that listens for a phrase must
    // have one in the settings under its type number. For the rest the phrase stays empty, which
    // Heard treats as no match.
    if (family->phraseText) {
        phrase.assign(family->phraseText, family->phraseText + std::string_view(family->phraseText).size());
    } else if (family->entry == SimEntry::SeedHandshake && !family->powerUpOnly) {
        auto bytes = PeerPhraseBytes(settings, std::to_string(c.type), &error);
        if (!bytes) return nullptr;
        phrase = std::move(*bytes);
    }

    std::unique_ptr<HandshakeLoader> dev;
    switch (family->entry) {
        case SimEntry::ChallengeHandshake: {
            // A mix set in the HandshakeConfig replaces the one from the settings, so a test can
            // build a device that disagrees with the program. The transfer key below works the
            // same way.
            std::optional<ChallengeMix> mix = handshake.challengeMix;
            if (!mix) mix = ChallengeMixOf(settings, &error);
            if (!mix) return nullptr;
            std::vector<uint8_t> header;
            uint8_t check = 0;
            // Only families that answer per byte need the header and check value; k stays empty
            // when the header is missing, so testing k covers both.
            if (family->answerPerByte) {
                auto h = PeerPhraseBytes(settings, std::to_string(c.type) + ".header", &error);
                auto k = h ? PeerU8(settings, peer::kChallengeAnswerCheck, &error) : std::nullopt;
                if (!k) return nullptr;
                header = std::move(*h);
                check = *k;
            }
            dev.reset(new ChallengeLoader(c, handshake, options, plan, *layout, *family, start, *seed, *mix,
                                          std::move(header), check));
            break;
        }
        case SimEntry::Enciphered: {
            std::optional<TransferKey> key = handshake.transferKey;
            if (!key) key = PeerTransferKey(settings, &error);
            if (!key) return nullptr;
            dev.reset(new EncipheredLoader(c, handshake, options, plan, *layout, *family, start, *seed, *key));
            break;
        }
        case SimEntry::DualLoader: {
            std::vector<uint8_t> phrases[3];
            const char* suffixes[3] = {".a", ".b", ".c"};
            for (int i = 0; i < 3; ++i) {
                // The phrases of the family are keyed by its first code.
                auto bytes = PeerPhraseBytes(settings, "135" + std::string(suffixes[i]), &error);
                if (!bytes) return nullptr;
                phrases[i] = std::move(*bytes);
            }
            dev.reset(new DualLoaderDevice(c, handshake, options, plan, *layout, *family, start, *seed, phrases));
            break;
        }
        // Entries without a class of their own, the seed and counting hand-shakes among them, are
        // served by this class. The phrase entry was turned away at the top.
        default:
            // The constructor is protected, so std::make_unique could not call it; this static
            // member can.
            dev.reset(new HandshakeLoader(c, handshake, options, plan, *layout, *family, start, *seed,
                                          std::move(phrase)));
            break;
    }
    if (!dev->SetUpRegisters(settings, error)) return nullptr;
    return dev;
}

// ---------------------------------------------------------------- bytes and time

void HandshakeLoader::OnByte(uint8_t b, DeviceLink& link) {
    if (!Powered()) return;
    // Stamped in each phase while powered, because the idle restart in OnTime measures its silence
    // from here.
    lastByteMs_ = link.NowMs();
    switch (phase_) {
        case Phase::Gate: GateByte(b, link); return;
        case Phase::SecondStage: return;  // busy with its flash
        case Phase::Classic: ClassicLoader::OnByte(b, link); return;
    }
}

void HandshakeLoader::OnApplicationByte(uint8_t b, DeviceLink& link) {
    // One byte is added per call, so dropping a single byte is enough to hold the limit. The
    // history is updated before ApplicationByte runs, so a phrase is recognised on its very last
    // byte.
    heard_.push_back(b);
    if (heard_.size() > kHeardKept) heard_.erase(heard_.begin());
    ApplicationByte(b, link);
}

bool HandshakeLoader::Heard(const std::vector<uint8_t>& pattern) const {
    // An empty pattern would equal the end of any history, so it is refused; otherwise a device
    // without a phrase would enter its loader on the first byte.
    return !pattern.empty() && heard_.size() >= pattern.size() &&
           std::equal(pattern.begin(), pattern.end(), heard_.end() - static_cast<std::ptrdiff_t>(pattern.size()));
}

std::vector<uint8_t> HandshakeLoader::HeardLast(size_t n) const {
    const size_t k = std::min(n, heard_.size());
    return std::vector<uint8_t>(heard_.end() - static_cast<std::ptrdiff_t>(k), heard_.end());
}

// The application of the phrase families jumps to its loader on its phrase,
// whatever frame it came in; the others take nothing.
void HandshakeLoader::ApplicationByte(uint8_t, DeviceLink& link) {
    if (Family().powerUpOnly || !Heard(phrase_)) return;
    // Forgetting the phrase keeps its bytes from counting towards a match when the application
    // listens again.
    heard_.clear();
    // Such a family goes straight to the announced classic loader; the others must pass the gate
    // first.
    if (Family().phraseAnnounces)
        JumpToLoader(link, Family().restartBaud, SimLoaderStart::Announce);
    else
        StartGate(link, Family().entry == SimEntry::CountingHandshake ? Gate::Counting : Gate::Seed,
                  Family().restartBaud, Config().announceDelayMs);
}

uint32_t HandshakeLoader::ApplicationBaud() const {
    return hs_.phraseBaud != 0 ? hs_.phraseBaud : ClassicLoader::ApplicationBaud();
}

// Each phase has its own deadlines, and NextWakeMs must list the same ones: a deadline known only
// here would be met late by a caller that sleeps until the reported time.
void HandshakeLoader::OnTime(DeviceLink& link) {
    if (!Powered()) return;
    const uint32_t now = link.NowMs();
    switch (phase_) {
        case Phase::Gate:
            if (awaitingFinal_ && Reached(now, finalDeadlineMs_)) {
                // The program did not go on: the loader waits for a hand-shake afresh.
                awaitingFinal_ = false;
                // Due at once, so the next test announces in this same call. The round count is
                // kept, so a lapsed final wait does not earn a new series.
                nextAnnounceMs_ = now;
            }
            if (!awaitingFinal_ && Reached(now, nextAnnounceMs_)) {
                // With the defaults the twelve announcements go out 0, 300, ... 3300 ms after the
                // first, and the gate gives up at 3600 ms: the last one also gets a full period
                // for an answer.
                if (rounds_ >= hs_.announceRounds) {
                    GateTimedOut(link);
                    return;
                }
                ++rounds_;
                ++gateAnnouncements;
                // Each announcement starts the hand-shake afresh.
                PrimeReader();
                link.Send(Marks(gate_ == Gate::Seed ? 8 : 1), 0);
                nextAnnounceMs_ = now + hs_.announcePeriodMs;
            }
            return;
        case Phase::SecondStage:
            if (Reached(now, stageDoneMs_)) FinishSecondStage(link);
            return;
        case Phase::Classic:
            // Armed only by the "run" ending of the second stage. The silence counts from the last
            // byte received, not from "run": if the stage began right at that byte, the defaults
            // leave 5000 - 3500 = 1500 ms after "run".
            if (restartsWhenIdle_ && CurrentMode() != Mode::Application &&
                Reached(now, lastByteMs_ + hs_.idleRestartMs)) {
                // Left alone after the firmware it completed was checked, the
                // loader starts it by itself.
                restartsWhenIdle_ = false;
                StartApplication();
            }
            // The mode is read again because StartApplication may just have changed it.
            if (CurrentMode() == Mode::Application) ApplicationTime(link);
            ClassicLoader::OnTime(link);
            return;
    }
}

std::optional<uint32_t> HandshakeLoader::NextWakeMs() const {
    if (!Powered()) return std::nullopt;
    switch (phase_) {
        // Announcements pause while the final body is awaited, so just one of the two deadlines is
        // live at a time.
        case Phase::Gate: return awaitingFinal_ ? finalDeadlineMs_ : nextAnnounceMs_;
        case Phase::SecondStage: return stageDoneMs_;
        case Phase::Classic: break;
    }
    std::optional<uint32_t> next = ClassicLoader::NextWakeMs();
    auto earliest = [&](std::optional<uint32_t> t) {
        // Compares by signed difference, as Reached does, so the earlier time is found across a
        // counter wrap as well.
        if (t && (!next || static_cast<int32_t>(*t - *next) < 0)) next = t;
    };
    if (restartsWhenIdle_ && CurrentMode() != Mode::Application) earliest(lastByteMs_ + hs_.idleRestartMs);
    if (CurrentMode() == Mode::Application) earliest(ApplicationWakeMs());
    return next;
}

uint32_t HandshakeLoader::DeviceBaud() const {
    if (!Powered() || Config().followLineSpeed) return 0;
    // Covers the gate and the second stage alike; AfterRestartCommand sets gateBaud_ for the
    // latter.
    if (phase_ != Phase::Classic) return gateBaud_;
    if (CurrentMode() == Mode::Application) return ApplicationBaud();
    return ClassicLoader::DeviceBaud();
}

// The codes must be looked up before the base sees the word, since it would take 0x080B for a
// reload value instead of 115200 baud.
uint32_t HandshakeLoader::SpeedOf(uint16_t word) const {
    for (const auto& code : kSpeedCodes)
        if (code.word == word) return code.baud;
    return ClassicLoader::SpeedOf(word);
}

// ---------------------------------------------------------------- the hand-shake

void HandshakeLoader::OnPowerUp(DeviceLink& link) {
    // A power cycle cancels an idle start still pending from an earlier second stage.
    restartsWhenIdle_ = false;
    StartGate(link, Family().entry == SimEntry::CountingHandshake ? Gate::Counting : Gate::Seed,
              Family().restartBaud, Config().announceDelayMs);
}

// Starts a full series of announcements and forgets any half-done hand-shake. The baud is kept
// because the classic loader is entered at the same speed once the gate is passed.
void HandshakeLoader::StartGate(DeviceLink& link, Gate gate, uint32_t baud, uint32_t delayMs) {
    phase_ = Phase::Gate;
    gate_ = gate;
    gateBaud_ = baud;
    rounds_ = 0;
    awaitingFinal_ = false;
    nextAnnounceMs_ = link.NowMs() + delayMs;
    PrimeReader();
}

// Drops a partly read frame and, for the seed gate, puts the descrambler back to the shared start
// state. Without that, a new attempt would be decoded from wherever the previous one had left the
// state.
void HandshakeLoader::PrimeReader() {
    Reader().Reset();
    if (gate_ == Gate::Seed) Reader().StartScrambler(seedState_);
}

// Feeds the gate's reader and judges each complete body. The seed gate needs two bodies, told
// apart by awaitingFinal_; the counting gate needs one. A body that does not fit is dropped
// without an answer, and the gate stays open.
void HandshakeLoader::GateByte(uint8_t b, DeviceLink& link) {
    Reader().Feed(b);
    Request r;
    // Passing changes the phase, which ends the loop so that no further body is judged by the
    // gate's rules.
    while (phase_ == Phase::Gate && Reader().Take(r)) {
        const std::vector<uint8_t>& body = r.body;
        bool passed = false;
        if (gate_ == Gate::Counting) {
            // Wants exactly sixteen bytes, each equal to its index; the loop stops at the first
            // that differs.
            passed = body.size() == kCountingLength;
            for (size_t i = 0; passed && i < kCountingLength; ++i) passed = body[i] == i;
        } else if (!awaitingFinal_) {
            // A body that does not end in "????" was not scrambled from the
            // shared start: a program that is not the peer gets no answer.
            if (body.size() != kSeedBodyLength ||
                !std::all_of(body.begin() + 4, body.end(), [](uint8_t x) { return x == kMark; }))
                continue;
            // The new scrambler state is drawn high byte first but sent low byte first: 0x11223344
            // goes out as 44 33 22 11 after the four echoed bytes.
            uint32_t next = 0;
            for (int i = 0; i < 4; ++i) next = next << 8 | random_.Byte();
            const std::vector<uint8_t> reply = {body[0],
                                                body[1],
                                                body[2],
                                                body[3],
                                                static_cast<uint8_t>(next),
                                                static_cast<uint8_t>(next >> 8),
                                                static_cast<uint8_t>(next >> 16),
                                                static_cast<uint8_t>(next >> 24)};
            link.Send(reply, kReplyDelayMs);
            // The next body is scrambled from the state just handed over, so the reader must
            // switch before another byte arrives. passed is still false here, and the loop goes on
            // waiting.
            Reader().StartScrambler(next);
            awaitingFinal_ = true;
            finalDeadlineMs_ = link.NowMs() + hs_.finalWaitMs;
        } else {
            // The eight marks come out right only if the peer took over the new state. A wrong
            // body does not end the wait; the deadline in OnTime does.
            passed = body == Marks(8);
        }
        if (!passed) continue;
        ++handshakes;
        // Must leave the gate phase, or OnByte would keep handing the classic loader's traffic to
        // the gate.
        phase_ = Phase::Classic;
        JumpToLoader(link, gateBaud_, SimLoaderStart::Announce);
    }
}

// Three outcomes, in this order: the family's fallback speed with the classic loader, another
// round of waiting when the application is not intact, or starting the application.
void HandshakeLoader::GateTimedOut(DeviceLink& link) {
    if (Family().fallbackBaud != 0) {
        // No hand-shake: this loader then answers as the classic one.
        phase_ = Phase::Classic;
        JumpToLoader(link, Family().fallbackBaud, SimLoaderStart::Announce);
        return;
    }
    if (!ApplicationIntact()) {
        // Nothing to start: the loader keeps waiting.
        rounds_ = 0;
        return;
    }
    phase_ = Phase::Classic;
    StartApplication();
}

// ---------------------------------------------------------------- the second stage

void HandshakeLoader::AfterRestartCommand(DeviceLink& link) {
    // Compares the write count with the one at the previous restart: 5 then and 8 now means new
    // firmware, 5 and 5 a plain restart. The mark moves at each restart, even when no second stage
    // follows, so old writes are not counted twice.
    const bool wrote = writes > writesAtRestart_;
    writesAtRestart_ = writes;
    const SimAfterWrite after = AfterWrite();
    if (!wrote || after == SimAfterWrite::Nothing) return;
    ++secondStages;
    phase_ = Phase::SecondStage;
    stage_ = after;
    gateBaud_ = Family().restartBaud;
    stageDoneMs_ = link.NowMs() + hs_.secondStageMs;
}

// Runs once the stage's time is up; each ending must set a new phase, or OnTime would finish the
// stage again on its next call.
void HandshakeLoader::FinishSecondStage(DeviceLink& link) {
    const auto say = [&](const char* text) {
        // The length comes from the string view, so the terminating zero is not sent.
        link.Send(std::vector<uint8_t>(text, text + std::string_view(text).size()), 0);
    };
    switch (stage_) {
        case SimAfterWrite::Rdy:
            // Done, and its loader waits for the program to look.
            StartGate(link, Gate::Seed, Family().restartBaud, hs_.announcePeriodMs);
            say("rdy");
            break;
        case SimAfterWrite::Run:
            say("run");
            phase_ = Phase::Classic;
            restartsWhenIdle_ = true;
            break;
        case SimAfterWrite::LoaderMark:
            phase_ = Phase::Classic;
            // Called by its qualified name to get the classic start; the override in this class
            // would open the gate instead.
            ClassicLoader::OnPowerUp(link);
            break;
        case SimAfterWrite::EightMarks:
            // No delay: the eight marks follow on the next OnTime.
            StartGate(link, Gate::Seed, Family().restartBaud, 0);
            break;
        case SimAfterWrite::Quiet:
        // AfterRestartCommand does not start a stage for this value; it is listed to complete the
        // switch.
        case SimAfterWrite::Nothing:
            phase_ = Phase::Classic;
            break;
    }
}

// ---------------------------------------------------------------- isp-devsim

std::string_view HandshakeOptionsHelp() {
    return "handshake device options (and the classic device's):\n"
           "  --type=N                  a loader kind of the hand-shake, group H, enciphered or\n"
           "                            dual-loader families (30199: the RS-485 controller's classic loader)\n"
           "  --loader=classic|new      the loader a dual-loader device carries\n";
}

std::unique_ptr<SimDevice> MakeHandshakeDevice(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    ClassicDeviceOptions o;
    if (!ReadClassicOptions(spec, o, error)) return nullptr;
    HandshakeConfig h;
    // ReadClassicOptions leaves here what it did not take itself. Without --loader, newLoader
    // stays unset, which is different from false: the dual-loader device then picks its default.
    for (const auto& [name, value] : o.rest) {
        if (name == "--loader" && (value == "classic" || value == "new")) {
            h.newLoader = value == "new";
        } else {
            error = "unknown option " + name + " (see --help)";
            return nullptr;
        }
    }
    // The loader reports the device's model in its identification (two bytes).
    if (o.config.model < 0) {
        o.config.model = o.config.type == kLoaderKind199Classic ? kRs485ControllerType : o.config.type;
        o.config.replyKind = 'Y';
    }
    auto dev = HandshakeLoader::Make(o.config, h, settings, error, spec.plan);
    // The flash is filled only after the device was built, using the model settled above; a
    // failure of either step discards the device.
    if (!dev || !FillClassicFlash(*dev, o, static_cast<uint16_t>(o.config.model), error)) return nullptr;
    return dev;
}

}  // namespace isp::sim
