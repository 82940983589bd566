/*
 * Simulates a serial device whose loader keeps firmware in one to three units of 128-byte blocks.
 * Received bytes pass through OnByte, which looks for entry phrases and hands the rest to the
 * framing base class; its requests come back to Serve, which picks ServeApplication or ServeUnit
 * by the current mode. Steps that take time, such as leaving the bus or completing an update, are
 * queued with At and run by OnTime. MakeRecordDevice turns options into a configuration, Make
 * checks it and reads the settings it needs, and Load then fills the flash, which is erased until
 * then.
 */
#include "sim/record_device.h"

#include "sim/families.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/device_registry.h"
#include "core/settings.h"
#include "firmware/record_images.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"

namespace isp::sim {

namespace {

constexpr uint8_t kResetCommand = 0xFE;
// Starting value of the sum that closes the 'W' reply; the identification sums start from 0
// instead.
constexpr uint8_t kRecordSumStart = 13;
constexpr char kStartIspMode[] = "Start ISP mode\r\n";
// The tail is cut to this length before it is compared, so a phrase has to fit into 64 bytes to be
// recognised.
constexpr size_t kTailKept = 64;
// The blank check reports its progress in 128 dots (a step of 64 of 8192).
constexpr size_t kBlankDots = 128;

// Drops the dot and compares three digit characters as text: "5.01" becomes "501", which is not
// below "500", while "1.07" becomes "107", which is. It reads index 3 unchecked, so the version
// must already have the d.dd shape that ValidVersion demands.
bool VersionAtLeast(const std::string& version, const char* digits) {
    const std::string own{version[0], version[2], version[3]};
    return own >= digits;
}

bool ValidVersion(const std::string& v) {
    return v.size() == 4 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9' &&
           v[3] >= '0' && v[3] <= '9';
}

// An empty pattern never matches; otherwise a device with an empty phrase would jump on the first
// byte it receives.
bool EndsWith(const std::vector<uint8_t>& tail, const uint8_t* p, size_t n) {
    return n != 0 && tail.size() >= n && std::equal(p, p + n, tail.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// Translates the family table's entry kind into trigger, start mode and reply kind. Zero units
// count as one, because Make refuses an empty list. A type without a family is treated as
// PowerCycle, so it starts in its loader and sends 'V' replies.
RecordDeviceConfig RecordConfigFor(uint16_t type, size_t units) {
    RecordDeviceConfig c;
    c.type = type;
    c.units.assign(units == 0 ? 1 : units, RecordUnitConfig{});
    const SimFamily* family = SimFamilyOf(type);
    switch (family ? family->entry : SimEntry::PowerCycle) {
        case SimEntry::ResetRequest:
            c.trigger = RecordTrigger::ResetRequest;
            c.reenumerates = true;
            // Their loaders answer with model and variant, and know their region.
            for (RecordUnitConfig& u : c.units) {
                u.loaderVersion = "5.01";
                u.replyKind = 'L';
            }
            // The unit behind 0xE1 answers a long operation only by identifying itself when done.
            if (c.units.size() > 1) c.units[1].answersLongByIdentification = true;
            break;
        case SimEntry::ResetPhrase:
            c.trigger = RecordTrigger::Phrase;
            c.reenumerates = true;
            break;
        case SimEntry::JumpAndReconnect:
            c.trigger = RecordTrigger::Phrase;
            c.reenumerates = true;
            c.applicationAnswers = false;
            c.readyText = "ISP ready";
            break;
        case SimEntry::LoaderRequest:
            // Its model needs two bytes.
            for (RecordUnitConfig& u : c.units) u.replyKind = 'Y';
            c.trigger = RecordTrigger::LoaderRequest;
            c.reenumerates = true;
            c.applicationAnswers = false;
            c.goneForMs = 1500;
            break;
        case SimEntry::PowerCycle:
            // Their loaders answer with eleven bytes; they complete what they are given themselves.
            for (RecordUnitConfig& u : c.units) u.replyKind = 'V';
            c.trigger = RecordTrigger::None;
            c.startsInLoader = true;
            c.applicationAnswers = false;
            c.secondStage = IsSecondStage(type);
            break;
        // Starts in the loader like PowerCycle, but keeps the default 'W' reply and has no second
        // stage.
        case SimEntry::Phrase:
            c.trigger = RecordTrigger::None;
            c.startsInLoader = true;
            c.applicationAnswers = false;
            break;
        default:
            // Entries of the other devices: the record device keeps its defaults.
            break;
    }
    return c;
}

// Checks the configuration before building anything, since the later code relies on it without
// checking again. The guard or the phrase is fetched only for the trigger that uses it, so a
// device with another trigger does not need that setting. On failure the result is nullptr and
// nothing half-built escapes.
std::unique_ptr<RecordDevice> RecordDevice::Make(const RecordDeviceConfig& config, const Settings& settings,
                                                 std::string& error, const FaultPlan& plan) {
    if (config.units.empty() || config.units.size() > 3) {
        error = "a record device has one to three units";
        return nullptr;
    }
    for (const RecordUnitConfig& u : config.units) {
        if (!ValidVersion(u.loaderVersion)) {
            error = "the loader version must be d.dd";
            return nullptr;
        }
        // Identity has a case for these four letters only; another letter would give a reply
        // without a model.
        if (std::string_view("WYLV").find(u.replyKind) == std::string_view::npos) {
            error = "the identification reply is one of W, Y, L and V";
            return nullptr;
        }
        // 131072 blocks of 128 bytes are 16 MiB, exactly what the three address bytes of a write
        // can reach: the last block starts at 0xFFFF80. At least one block is needed because 'W'
        // reads the last 64 bytes.
        if (u.blocks == 0 || u.blocks > 0x20000) {
            error = "a unit holds 1 to 131072 blocks";
            return nullptr;
        }
    }
    DeviceOptions options;
    if (!OptionsForType(config.type, settings, options, error)) return nullptr;
    std::unique_ptr<RecordDevice> dev(new RecordDevice(config, options, plan));
    if (config.trigger == RecordTrigger::ResetRequest) {
        auto guard = PeerResetGuard(settings, &error);
        if (!guard) return nullptr;
        dev->guard_.assign(guard->begin(), guard->end());
    }
    if (config.trigger == RecordTrigger::Phrase) {
        // Without a key of its own the device looks its phrase up under its decimal type, for
        // example "166".
        auto phrase = PeerPhraseBytes(settings, config.phraseKey.empty() ? std::to_string(config.type)
                                                                         : config.phraseKey, &error);
        if (!phrase) return nullptr;
        dev->phrase_ = std::move(*phrase);
    }
    return dev;
}

// Every unit begins erased. The handler captures this, so the object must stay at its address;
// Make hands it out behind a pointer for that reason to hold.
RecordDevice::RecordDevice(const RecordDeviceConfig& config, const DeviceOptions& options, const FaultPlan& plan)
    : FramedDevice(options, plan), cfg_(config), random_(plan.seed ^ 0x4EC0ull) {
    for (const RecordUnitConfig& c : cfg_.units) {
        Unit u;
        u.cfg = c;
        u.flash.assign(size_t{c.blocks} * 128, 0xFF);
        units_.push_back(std::move(u));
    }
    mode_ = cfg_.startsInLoader ? Mode::Loader : Mode::Application;
    AddHandler([this](const Request& r, Responder& out) { return Serve(r, out); });
}

// Erases the whole unit first, so a short image leaves 0xFF behind it and no remains of older
// contents. Data beyond the unit's size is dropped. It writes straight to the flash, not to a
// staging area, and at() throws for a unit that does not exist.
void RecordDevice::Load(uint32_t u, const std::vector<uint8_t>& data) {
    std::vector<uint8_t>& flash = units_.at(u).flash;
    std::fill(flash.begin(), flash.end(), 0xFF);
    std::copy_n(data.begin(), std::min(data.size(), flash.size()), flash.begin());
}

// The time is an absolute link time, not a delay, so callers add NowMs() themselves. Nothing runs
// here; OnTime does that once the time has come.
void RecordDevice::At(uint32_t ms, std::function<void(DeviceLink&)> what) {
    events_.push_back({ms, std::move(what)});
}

// Forgets what the previous mode had received, so that old bytes can neither complete a "Start ISP
// mode" line nor become the beginning of a write.
void RecordDevice::EnterLoader() {
    mode_ = Mode::Loader;
    tail_.clear();
    plainCommand_.clear();
    // The loader starts with a receiver of its own, and no scrambler.
    Reader().Reset();
}

// Without re-enumeration the loader runs at once. Otherwise the mode goes through Leaving and
// Gone, in which OnByte drops its input. With the default times, a jump at 1000 ms disconnects at
// 1100 and is back in the loader at 4600. The ready text is sent first, while the port is still
// there.
void RecordDevice::JumpToLoader(DeviceLink& link) {
    if (!cfg_.readyText.empty())
        link.Send(reinterpret_cast<const uint8_t*>(cfg_.readyText.data()), cfg_.readyText.size(), 2);
    if (!cfg_.reenumerates) {
        EnterLoader();
        return;
    }
    mode_ = Mode::Leaving;
    const uint32_t now = link.NowMs();
    At(now + cfg_.goneAfterMs, [this](DeviceLink& l) {
        mode_ = Mode::Gone;
        l.Disconnect();
    });
    At(now + cfg_.goneAfterMs + cfg_.goneForMs, [this](DeviceLink& l) {
        l.Reconnect();
        EnterLoader();
    });
}

// Unlike a jump, this leaves the bus at once, if it leaves at all. The flash keeps its old
// contents until the event runs, and the loader starts only after the staged data is in place.
void RecordDevice::StartSecondStage(DeviceLink& link) {
    mode_ = Mode::Updating;
    ++secondStages;
    if (cfg_.leavesBusWhileUpdating) link.Disconnect();
    At(link.NowMs() + cfg_.secondStageMs, [this](DeviceLink& l) {
        for (Unit& u : units_) {
            // A unit that was neither erased nor written has an empty staging area; copying that
            // would shrink its flash to nothing.
            if (u.staged) u.flash = u.staging;
            u.staging.clear();
            u.staged = false;
        }
        if (cfg_.leavesBusWhileUpdating) l.Reconnect();
        EnterLoader();
        // Back on the bus, it says so once it has started, not as its port appears.
        if (!cfg_.doneText.empty())
            l.Send(reinterpret_cast<const uint8_t*>(cfg_.doneText.data()), cfg_.doneText.size(),
                   cfg_.leavesBusWhileUpdating ? kStartAfterReturnMs : 0);
    });
}

// The trigger decides the mode here, not startsInLoader: a device with a trigger comes up in its
// application even if it was configured to start in the loader.
void RecordDevice::OnPowerUp(DeviceLink&) {
    // Caught as it starts, a device without another way in is in its loader.
    if (cfg_.trigger == RecordTrigger::None) {
        EnterLoader();
    } else {
        mode_ = Mode::Application;
    }
    // A jump or update still queued from before the power loss would otherwise disconnect the link
    // or change the mode in the middle of the new run.
    events_.clear();
}

// The time is noted before anything else because ServeUnit measures a unit's busy period with
// nowMs_.
void RecordDevice::OnByte(uint8_t b, DeviceLink& link) {
    nowMs_ = link.NowMs();
    if (!Powered()) return;
    if (mode_ == Mode::Gone || mode_ == Mode::Leaving || mode_ == Mode::Updating) return;
    tail_.push_back(b);
    if (tail_.size() > kTailKept) tail_.erase(tail_.begin());
    // The phrase is compared with the raw bytes, whatever the framing makes of them. Its last byte
    // is not passed on; the earlier ones have already reached the receiver, which EnterLoader
    // resets.
    if (mode_ == Mode::Application && cfg_.trigger == RecordTrigger::Phrase &&
        EndsWith(tail_, phrase_.data(), phrase_.size())) {
        tail_.clear();
        ++resets;
        JumpToLoader(link);
        return;
    }
    // There is no return here: the final byte still goes to the framing, so the receiver sees the
    // complete line. The subtraction leaves out the string's terminating zero.
    if (mode_ == Mode::Loader && !cfg_.readyText.empty() &&
        EndsWith(tail_, reinterpret_cast<const uint8_t*>(kStartIspMode), sizeof kStartIspMode - 1)) {
        tail_.clear();
        link.Send(reinterpret_cast<const uint8_t*>(cfg_.readyText.data()), cfg_.readyText.size(), 2);
    }
    FramedDevice::OnByte(b, link);
}

// Acts only while the application runs, so setting the same speed again during the jump does not
// start a second one.
void RecordDevice::OnLineSettings(uint32_t baud, SerialBackend::Parity, DeviceLink& link) {
    if (mode_ == Mode::Application && cfg_.trigger == RecordTrigger::LoaderRequest &&
        baud == TAMRS::kLoaderRequestBaud) {
        ++resets;
        JumpToLoader(link);
    }
}

// Runs whatever is due, scanning from the start again after each event because a handler may add
// events. Two events due in the same call run in the order they were queued, so JumpToLoader must
// queue its disconnect before its reconnect.
void RecordDevice::OnTime(DeviceLink& link) {
    nowMs_ = link.NowMs();
    for (bool again = true; again;) {
        again = false;
        for (size_t i = 0; i < events_.size(); ++i) {
            // The signed difference survives the wrap of the 32-bit clock: an event at 0xFFFFFFFB
            // seen at time 5 gives 10 and is due.
            if (static_cast<int32_t>(nowMs_ - events_[i].ms) < 0) continue;
            // The function is moved out and its entry erased before the call, since a handler that
            // calls At may reallocate events_ under it.
            auto what = std::move(events_[i].what);
            events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
            what(link);
            again = true;
            break;
        }
    }
}

// Gives the earliest queued time, compared in the same wrap-proof way as in OnTime, or nothing
// when the queue is empty. Busy units need no wake-up, as ServeUnit checks their time when a
// request arrives.
std::optional<uint32_t> RecordDevice::NextWakeMs() const {
    std::optional<uint32_t> next;
    for (const Event& e : events_)
        if (!next || static_cast<int32_t>(e.ms - *next) < 0) next = e.ms;
    return next;
}

void RecordDevice::Answer(const Request& r, Responder& out, const std::vector<uint8_t>& data) {
    out.Data(data, r.Command());
}

// Builds the kind, the four version characters, the model and, except for 'V', a sum modulo 256.
// For 'W', version 1.07 and model 166 the bytes are 57 31 2E 30 37 A6; they add up to 451, so the
// sum is C3.
std::vector<uint8_t> RecordDevice::Identity(const Unit& unit) {
    const std::string& v = unit.cfg.loaderVersion;
    const uint16_t model = unit.cfg.model < 0 ? cfg_.type : static_cast<uint16_t>(unit.cfg.model);
    std::vector<uint8_t> r = {static_cast<uint8_t>(unit.cfg.replyKind), static_cast<uint8_t>(v[0]),
                              static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
    const auto high = static_cast<uint8_t>(model >> 8), low = static_cast<uint8_t>(model);
    switch (unit.cfg.replyKind) {
        // Only the low byte is sent, so models that differ in the high byte look the same in this
        // reply.
        case 'W': r.push_back(low); break;
        case 'Y': r.insert(r.end(), {high, low}); break;
        case 'L': r.insert(r.end(), {high, low, unit.cfg.variant}); break;
        case 'V': {
            // Two fresh bytes and their complements prove the reply.
            const uint8_t a = random_.Byte(), b = random_.Byte();
            r.insert(r.end(), {high, low, a, b, static_cast<uint8_t>(~a), static_cast<uint8_t>(~b)});
            // Returns before the sum is added: five bytes, the model, and the four proving bytes
            // make eleven.
            return r;
        }
    }
    uint8_t sum = 0;
    for (uint8_t x : r) sum = static_cast<uint8_t>(sum + x);
    r.push_back(sum);
    return r;
}

// Returns true on every path, also for requests it leaves unanswered. A route without a unit gets
// silence, as do requests in the modes between application and loader.
bool RecordDevice::Serve(const Request& r, Responder& out) {
    if (mode_ == Mode::Application) return ServeApplication(r, out);
    if (mode_ != Mode::Loader) return true;
    if (r.route >= units_.size()) return true;
    if (r.framing == RequestFraming::Plain) {
        // An unframed line: the loader reads a command by its length. A write
        // carries its address and a block; every other command is one byte.
        if (plainCommand_.empty() && !r.body.empty() && r.body[0] == WritePrefix(units_[r.route]))
            plainCommand_ = r.body;
        else if (!plainCommand_.empty())
            plainCommand_.insert(plainCommand_.end(), r.body.begin(), r.body.end());
        if (!plainCommand_.empty()) {
            // A write is 132 bytes: prefix, three address bytes and 128 of data. Until that many
            // have arrived each piece is appended unseen, so a data byte equal to 'Y' is not taken
            // for a command. Should the pieces exceed 132, ServeUnit finds no command of that
            // length and stays silent.
            if (plainCommand_.size() < kWriteCommandBytes) return true;
            Request whole = r;
            whole.body = std::move(plainCommand_);
            // A moved-from vector has no guaranteed contents, and Serve takes a non-empty one for
            // a write in progress.
            plainCommand_.clear();
            return ServeUnit(units_[r.route], whole, out);
        }
    }
    return ServeUnit(units_[r.route], r, out);
}

// Serve uses this to recognise the start of an unframed write and ServeUnit to carry it out, so
// both must take the prefix from here. Version 5.01 gives 0x83, 1.07 gives '#'.
uint8_t RecordDevice::WritePrefix(const Unit& unit) {
    return VersionAtLeast(unit.cfg.loaderVersion, "500") ? 0x83 : '#';
}

// The application knows "Y" (its own identification, shorter than the
// loader's) and, on the panels, the reset request.
bool RecordDevice::ServeApplication(const Request& r, Responder& out) {
    const std::vector<uint8_t>& b = r.body;
    if (b.size() == 1 && b[0] == 'Y') {
        ++applicationPolls;
        // The poll is counted even when the application is configured not to answer it.
        if (cfg_.applicationAnswers) {
            std::vector<uint8_t> own = {'v', '1', '.', '0', '0'};
            uint8_t sum = 0;
            for (uint8_t x : own) sum = static_cast<uint8_t>(sum + x);
            // The five characters add up to 309, so the sum byte is 53 and the reply has six
            // bytes; a loader's has at least seven.
            own.push_back(sum);
            Answer(r, out, own);
        }
        return true;
    }
    if (cfg_.trigger != RecordTrigger::ResetRequest || r.ffPrefix || b.empty() || b[0] != kResetCommand) return true;
    // First step: six bytes, of which the last four carry the guard. A wrong guard gets no reply.
    // Repeating the request draws a new challenge, and the previous one no longer counts.
    if (b.size() == 6 && b[1] == 0x00 && std::equal(guard_.begin(), guard_.end(), b.begin() + 2)) {
        ++resetRequests;
        for (uint8_t& c : challenge_) c = random_.Byte();
        challenged_ = true;
        out.Raw(Crc32Reply(0, false, {kResetCommand, challenge_[0], challenge_[1], challenge_[2], challenge_[3]}));
        return true;
    }
    // Second step: the command byte and the complement of the four challenge bytes, so 0x12 must
    // come back as 0xED.
    if (b.size() == 5 && challenged_) {
        bool ok = true;
        for (size_t i = 0; i < 4; ++i) ok = ok && b[1 + i] == static_cast<uint8_t>(~challenge_[i]);
        // Cleared whether or not the answer was right, so one challenge allows one attempt.
        challenged_ = false;
        if (ok) {
            ++resets;
            JumpToLoader(out.Link());
        }
    }
    return true;
}

// Carries out one loader command for one unit. Command bytes for erasing and writing depend on the
// loader version. Unknown commands and wrong lengths fall through without a reply; only a write to
// a bad address is refused.
bool RecordDevice::ServeUnit(Unit& unit, const Request& r, Responder& out) {
    // Set by an erase with neverAgain; neither a power-up nor a restart clears it.
    if (unit.dead) return true;
    if (unit.busy) {
        // The busy state ends on the first request after its time. An erase at 10000 ms with a
        // busyMs of 1500 drops a request at 11499 and serves one at 11500.
        if (static_cast<int32_t>(nowMs_ - unit.busyUntil) < 0) return true;
        unit.busy = false;
    }
    const std::vector<uint8_t>& b = r.body;
    if (b.empty()) return true;
    const RecordUnitConfig& c = unit.cfg;
    const bool v500 = VersionAtLeast(c.loaderVersion, "500");
    const uint8_t cmd = b[0];
    const size_t dataBytes = size_t{c.blocks} * 128;
    // A device that completes its firmware itself writes into a staging area.
    auto target = [&]() -> std::vector<uint8_t>& {
        if (!cfg_.secondStage) return unit.flash;
        // The first erase or write copies the flash, so blocks that are not touched keep their
        // contents when the staging area replaces it.
        if (!unit.staged) {
            unit.staging = unit.flash;
            unit.staged = true;
        }
        return unit.staging;
    };

    if (cmd == 'Y' && b.size() == 1) {
        ++identifications;
        Answer(r, out, Identity(unit));
    } else if (cmd == 'W' && b.size() == 1) {
        // Reads the flash and not the staging area, as 'I' does too, so a second-stage device
        // reports its old firmware until the update has finished. With 16 blocks these are bytes
        // 1984 to 2047.
        std::vector<uint8_t> record(unit.flash.begin() + static_cast<std::ptrdiff_t>(dataBytes - 64),
                                    unit.flash.begin() + static_cast<std::ptrdiff_t>(dataBytes));
        uint8_t sum = kRecordSumStart;
        for (uint8_t x : record) sum = static_cast<uint8_t>(sum + x);
        record.push_back(sum);
        Answer(r, out, record);
    } else if (cmd == 'I' && b.size() == 1) {
        const uint32_t check = RecordDataCheck(unit.flash.data(), dataBytes);
        Answer(r, out, {static_cast<uint8_t>(check >> 24), static_cast<uint8_t>(check >> 16),
                        static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check)});
    } else if (cmd == (v500 ? 0x8B : 'k')) {
        ++erases;
        // The list is only recorded; the erase clears the whole unit whatever the list holds.
        eraseLists.emplace_back(b.begin() + 1, b.end());
        std::fill(target().begin(), target().end(), 0xFF);
        if (c.answersLongByIdentification) {
            // Busy with its flash, deaf to everything; then it answers "Y" again.
            unit.busy = true;
            // No acknowledgement is sent on this path. The host learns of the end by polling the
            // identification.
            unit.busyUntil = nowMs_ + c.busyMs;
            unit.dead = c.neverAgain;
            return true;
        }
        out.Delay(c.eraseMs);
        out.Ack();
    } else if (cmd == 0x95) {
        blankCheckArguments.push_back(b.size() > 1 ? b[1] : -1);
        // Does not call target(), which would mark the unit as staged and make the next restart
        // run a second stage after a mere check.
        const std::vector<uint8_t>& t = cfg_.secondStage && unit.staged ? unit.staging : unit.flash;
        const bool blank = std::all_of(t.begin(), t.end(), [](uint8_t x) { return x == 0xFF; });
        std::vector<uint8_t> stream(kBlankDots, '.');
        stream.push_back(blank ? '+' : '-');
        Answer(r, out, stream);
    } else if (cmd == WritePrefix(unit) && b.size() == kWriteCommandBytes) {
        // The address is big-endian and must be the start of a block inside the unit. With 16
        // blocks, 00 07 80 is 1920, the last one accepted; 00 08 00 is 2048 and refused.
        const uint32_t address = uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        if (address % 128 != 0 || address + 128 > dataBytes) {
            out.Refuse();
            return true;
        }
        ++writes;
        // Flash bits only go from 1 to 0.
        std::vector<uint8_t>& t = target();
        // Writing 0xCC over 0xF0 leaves 0xC0, so a block must be erased before it can take new
        // data faithfully.
        for (size_t i = 0; i < 128; ++i) t[address + i] &= b[4 + i];
        out.Ack();
    } else if (cmd == 0xDD && b.size() == 1 && v500) {
        std::vector<uint8_t> reply = {'R', 'E', 'G'};
        // A region that is not exactly eight bytes long is reported as eight times 0xFF, which
        // keeps the reply at twelve bytes.
        for (size_t i = 0; i < 8; ++i) reply.push_back(c.region.size() == 8 ? c.region[i] : 0xFF);
        reply.push_back(0xAA);
        Answer(r, out, reply);
    } else if (cmd == 0xF4 && b.size() == 1) {
        ++restarts;
        out.Ack();
        // The units behind the main one restart with it; the main unit takes the device along.
        if (&unit != &units_.front()) return true;
        // One staged unit is enough, also one behind the main unit, because the second stage
        // completes them together.
        if (std::any_of(units_.begin(), units_.end(), [](const Unit& u) { return u.staged; })) {
            StartSecondStage(out.Link());
        } else {
            // Without staged data the application runs at once and the port stays. The receiver is
            // reset so that it starts without the loader's state.
            mode_ = Mode::Application;
            Reader().Reset();
        }
    }
    return true;
}

// ---------------------------------------------------------------- isp-devsim

std::string_view RecordOptionsHelp() {
    return "record device options (a device whose firmware carries version records):\n"
           "  --type=N                  its device type (the frame kind follows it)\n"
           "  --units=N                 1 to 3 units (a panel and the units behind it), default 1\n"
           "  --unit-blocks=N           data blocks of 128 bytes in each unit (default 16)\n"
           "  --firmware-version=D.DD   the firmware in its flash (default 1.00)\n"
           "  --loader-version=D.DD     its loaders' version (default 1.07)\n"
           "  --reply=K                 identification reply W (default), Y, L or V\n"
           "  --start=application|loader  what runs when the simulator starts (default application)\n"
           "  --trigger=none|reset|phrase|loader-request  how the application lets the program into\n"
           "                            the loader (reset: the guarded reset request of the panels)\n"
           "  --reenumerate=yes|no      on its way to the loader its port leaves and comes back\n"
           "  --gone-ms=N               how long it stays away (default 3500)\n"
           "  --ready=TEXT              the text it says when its loader is ready\n";
}

namespace {

// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. The minus
// sign is refused beforehand because strtoull would wrap it to a huge number. On failure out is
// left unchanged.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

std::unique_ptr<SimDevice> MakeRecordDevice(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    uint64_t units = 1, blocks = 16;
    // The unit count is read in a pass of its own, since RecordConfigFor creates the units that
    // options such as --reply then change, wherever --units stands among them.
    for (const auto& [name, value] : spec.extra)
        if (name == "--units" && (!ParseNumber(value, 3, units) || units == 0)) {
            error = "bad value in " + name + "=" + value;
            return nullptr;
        }
    RecordDeviceConfig c = RecordConfigFor(spec.type, units);
    std::string firmwareVersion = "1.00";
    for (const auto& [name, value] : spec.extra) {
        uint64_t n = 0;
        bool ok = true;
        if (name == "--units") {
            // read above
        } else if (name == "--unit-blocks") {
            ok = ParseNumber(value, 0x20000, blocks) && blocks >= 1;
        } else if (name == "--firmware-version") {
            firmwareVersion = value;
        } else if (name == "--loader-version") {
            // The format is not checked here; Make refuses a malformed version, and likewise an
            // unknown reply letter.
            for (RecordUnitConfig& u : c.units) u.loaderVersion = value;
        } else if (name == "--reply") {
            ok = value.size() == 1;
            for (RecordUnitConfig& u : c.units)
                if (ok) u.replyKind = value[0];
        } else if (name == "--start") {
            ok = value == "application" || value == "loader";
            c.startsInLoader = value == "loader";
        } else if (name == "--trigger") {
            if (value == "none") c.trigger = RecordTrigger::None;
            else if (value == "reset") c.trigger = RecordTrigger::ResetRequest;
            else if (value == "phrase") c.trigger = RecordTrigger::Phrase;
            else if (value == "loader-request") c.trigger = RecordTrigger::LoaderRequest;
            else ok = false;
        } else if (name == "--reenumerate") {
            ok = value == "yes" || value == "no";
            c.reenumerates = value == "yes";
        } else if (name == "--gone-ms") {
            ok = ParseNumber(value, 600000, n);
            c.goneForMs = static_cast<uint32_t>(n);
        } else if (name == "--ready") {
            c.readyText = value;
        } else {
            error = "unknown option " + name + " (see --help)";
            return nullptr;
        }
        if (!ok) {
            error = "bad value in " + name + "=" + value;
            return nullptr;
        }
    }
    for (RecordUnitConfig& u : c.units) u.blocks = static_cast<uint32_t>(blocks);
    auto dev = RecordDevice::Make(c, settings, error, spec.plan);
    if (!dev) return nullptr;
    // The firmware in its flash: what the program's images of this shape hold,
    // in another version.
    if (units == 1 && spec.type != 0) {
        const auto fw = MakeRecordFirmware(c.type, firmwareVersion, c.units[0].blocks, 3);
        // An empty image is how a malformed version shows itself, as the text was taken over
        // unchecked.
        if (fw.empty()) {
            error = "the firmware version must be d.dd";
            return nullptr;
        }
        dev->Load(0, fw);
    } else {
        std::vector<UnitImageSpec> specs(units);
        for (UnitImageSpec& s : specs) {
            s.version = firmwareVersion;
            s.blocks = c.units[0].blocks;
        }
        const auto image = MakeMultiUnitImage(c.type, specs, 3);
        if (image.empty()) {
            error = "the firmware version must be d.dd";
            return nullptr;
        }
        for (uint32_t u = 0; u < units; ++u) {
            // The offset counts bytes and the size counts blocks, hence the factor of 128: a unit
            // of 16 blocks takes 2048 bytes.
            const UnitPlace p = UnitPlaceOf(image, u);
            dev->Load(u, std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                              image.begin() + static_cast<std::ptrdiff_t>(p.offset + 128 * p.blocks)));
        }
    }
    dev->SetLogging(false);
    return dev;
}

}  // namespace isp::sim
