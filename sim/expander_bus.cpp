#include "sim/expander_bus.h"

#include <algorithm>

#include "firmware/image_gen.h"
#include "firmware/record_images.h"
#include "link/checks.h"
#include "sim/framed_device.h"

namespace isp::sim {

namespace {

constexpr uint32_t kBlockSize = 128;
// The firmware's check value sits just before its 64-byte version record.
constexpr size_t kTailBytes = 68;
constexpr uint8_t kMaxBlocksPerAnswer = 16;
constexpr uint16_t kBroadcast = 1024;
constexpr char kStartIsp[] = "Start ISP mode\r\n";
constexpr char kIspReady[] = "ISP ready";

}  // namespace

uint32_t ExpanderBlockCount(size_t payloadLength) {
    // The program counts (block length - 72) / 128, its block length being the payload + 4.
    return payloadLength > kTailBytes ? static_cast<uint32_t>((payloadLength - kTailBytes) / kBlockSize) : 0;
}

std::vector<uint8_t> ExpanderCheckValue(const std::vector<uint8_t>& flash, uint32_t blocks) {
    const size_t n = std::min(flash.size(), size_t{blocks} * kBlockSize);
    const uint32_t crc = Crc32Mpeg2(flash.data(), n);
    return {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(crc)};
}

std::vector<uint8_t> MakeExpanderFirmware(uint16_t type, const std::string& version, uint32_t seed,
                                          size_t payloadLength, uint8_t language) {
    RecordSpec r;
    r.Format(4).Type(type).Version(version).Language(language);
    ImageSpec s;
    s.Kind(1).Length(payloadLength).Record(r).Seed(seed);
    std::vector<uint8_t> img = MakeImage(s);
    // The firmware carries its record at the end of its data blocks too: the
    // program writes only the blocks, and the expander answers "W" from there.
    const uint32_t blocks = ExpanderBlockCount(img.size());
    if (blocks != 0)
        std::copy(img.end() - 64, img.end(), img.begin() + static_cast<long>(size_t{blocks} * kBlockSize - 64));
    const std::vector<uint8_t> check = ExpanderCheckValue(img, blocks);
    std::copy(check.begin(), check.end(), img.end() - static_cast<long>(kTailBytes));
    return img;
}

// ------------------------------------------------------------- one expander

SimExpander::SimExpander(SimExpanderConfig config) : config_(std::move(config)), flash_(config_.firmware) {
    // The addressed expanders run their firmware until told to start ISP mode;
    // the others are met in their loader.
    inLoader_ = FramingOfType(config_.type).request != RequestFraming::Addressed;
    blocks_ = ExpanderBlockCount(flash_.size());
    needed_.assign(blocks_, false);
    // Each expander's changing bytes follow their own course.
    noise_ = static_cast<uint8_t>(Crc32Mpeg2(flash_.data(), flash_.size()) ^ config_.address);
}

bool SimExpander::BlocksHold(const std::vector<uint8_t>& image) const {
    const size_t n = size_t{blocks_} * kBlockSize;
    return image.size() >= n && flash_.size() >= n && std::equal(flash_.begin(), flash_.begin() + static_cast<long>(n),
                                                                  image.begin());
}

std::optional<std::vector<uint8_t>> SimExpander::OnRequest(const std::vector<uint8_t>& body, bool toMe,
                                                           bool broadcast) {
    const ExpanderFaults& f = config_.faults;
    if (f.silent || body.empty()) return std::nullopt;
    if (f.silentAfterPrepare && prepared_) return std::nullopt;
    const uint8_t cmd = body[0];
    const uint16_t a = config_.address;

    // Identification queries by address mask: every expander whose address AND
    // M equals V answers, wherever the frame was sent; the second stage only
    // those whose loader runs.
    if ((cmd == 0xFD || cmd == 0xFE) && body.size() == 5) {
        const uint16_t m = static_cast<uint16_t>(body[1] << 8 | body[2]);
        const uint16_t v = static_cast<uint16_t>(body[3] << 8 | body[4]);
        if (cmd == 0xFE && !inLoader_) return std::nullopt;
        if ((a & m) == v) return std::vector<uint8_t>{'+'};
        return std::nullopt;
    }
    // The start of ISP mode: a running firmware jumps to its loader (one that
    // misses the broadcast hears it only on its own address, after a restart).
    if (cmd == 0xA4 && (toMe || broadcast)) {
        if (toMe ? restartedInFirmware_ : !f.missesBroadcastStart) inLoader_ = true;
        return std::nullopt;
    }
    // Updated one at a time, an addressed expander is asked for its loader by
    // name: firmware or loader, it answers from its loader.
    if (PassPerAddress() && toMe && body == std::vector<uint8_t>(kStartIsp, kStartIsp + sizeof kStartIsp - 1)) {
        inLoader_ = true;
        return std::vector<uint8_t>(kIspReady, kIspReady + sizeof kIspReady - 1);
    }
    if (PassPerAddress() && cmd == 0xF4 && (toMe || broadcast)) {
        // Restarted into its firmware.
        if (inLoader_ && erased_) ++restarts;
        inLoader_ = false;
        erased_ = false;
        restartedInFirmware_ = true;
        if (toMe) return std::vector<uint8_t>{'+'};
        return std::nullopt;
    }
    if (!inLoader_) return std::nullopt;
    if (PassPerAddress() && toMe) {
        // The ordinary loader commands of a device: erase, blank check, write,
        // in the old and the new command set.
        const size_t blockBytes = size_t{blocks_} * kBlockSize;
        switch (cmd) {
            case 'k':
            case 0x8B:
                ++erases;
                std::fill(flash_.begin(), flash_.begin() + static_cast<long>(blockBytes), 0xFF);
                needed_.assign(blocks_, true);
                erased_ = true;
                return std::vector<uint8_t>{'+'};
            case 0x95: {
                const bool blank = std::all_of(flash_.begin(), flash_.begin() + static_cast<long>(blockBytes),
                                               [](uint8_t b) { return b == 0xFF; });
                return std::vector<uint8_t>{static_cast<uint8_t>(blank ? '+' : '-')};
            }
            case '#':
            case 0x83: {
                if (body.size() != 4 + kBlockSize) return std::vector<uint8_t>{'-'};
                const uint32_t at = uint32_t{body[1]} << 16 | uint32_t{body[2]} << 8 | body[3];
                if (at % kBlockSize != 0 || at / kBlockSize >= blocks_) return std::vector<uint8_t>{'-'};
                std::copy(body.begin() + 4, body.end(), flash_.begin() + at);
                ++blockWrites;
                return std::vector<uint8_t>{'+'};
            }
            default:
                break;
        }
    }
    // The range query of the S-frame family: every expander from L to H answers.
    if (cmd == 0xFC && body.size() == 5 && broadcast) {
        const uint16_t low = static_cast<uint16_t>(body[1] << 8 | body[2]);
        const uint16_t high = static_cast<uint16_t>(body[3] << 8 | body[4]);
        if (low <= a && a <= high) return std::vector<uint8_t>{'+'};
        return std::nullopt;
    }
    if (broadcast || toMe) {
        switch (cmd) {
            case 0x8B:
                if (!prepared_ && !LoneModule()) return std::nullopt;
                ++erases;
                std::fill(flash_.begin(), flash_.begin() + static_cast<long>(size_t{blocks_} * kBlockSize), 0xFF);
                needed_.assign(blocks_, true);
                erased_ = true;
                if (LoneModule()) return std::vector<uint8_t>{'+'};
                return std::nullopt;
            case 0x83: {
                if ((!prepared_ && !LoneModule()) || !erased_ || body.size() != 4 + kBlockSize) return std::nullopt;
                const uint32_t at = uint32_t{body[1]} << 16 | uint32_t{body[2]} << 8 | body[3];
                const uint32_t block = at / kBlockSize;
                if (at % kBlockSize != 0 || block >= blocks_) return std::nullopt;
                std::copy(body.begin() + 4, body.end(), flash_.begin() + at);
                needed_[block] = false;
                ++blockWrites;
                if (LoneModule()) return std::vector<uint8_t>{'+'};
                return std::nullopt;
            }
            case 0xF4:
                // The lone module's loader starts again at once and answers as before.
                if (prepared_ || (LoneModule() && erased_)) ++restarts;
                prepared_ = false;
                erased_ = false;
                return std::nullopt;
            case 0xA4:
                return std::nullopt;
            default:
                break;
        }
    }
    if (!toMe) return std::nullopt;
    switch (cmd) {
        case 'Y': {
            ++identifications;
            noise_ = static_cast<uint8_t>(noise_ * 5 + 17);
            const uint8_t x = noise_, y = static_cast<uint8_t>(noise_ ^ 0x5A);
            std::vector<uint8_t> r = {'V'};
            r.insert(r.end(), config_.loaderVersion.begin(), config_.loaderVersion.end());
            r.resize(5, '0');
            r.push_back(static_cast<uint8_t>(config_.type >> 8));
            r.push_back(static_cast<uint8_t>(config_.type));
            r.push_back(x);
            r.push_back(y);
            r.push_back(static_cast<uint8_t>(~x));
            r.push_back(static_cast<uint8_t>(~y));
            return r;
        }
        case 0xDD: {
            std::vector<uint8_t> r = {'R', 'E', 'G'};
            r.resize(11, 0);
            r.push_back(0xAA);
            return r;
        }
        case 'W': {
            // The record and its check: 13 plus the 8-bit sum of its bytes. The
            // firmware keeps its record at the end of its data blocks, the only
            // part of an image the program writes.
            const auto end = flash_.begin() + static_cast<long>(size_t{blocks_} * kBlockSize);
            std::vector<uint8_t> r(end - 64, end);
            uint8_t sum = 13;
            for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
            r.push_back(sum);
            return r;
        }
        case 'I': {
            std::vector<uint8_t> r = ExpanderCheckValue(flash_, blocks_);
            if (f.failsVerify) r[0] = static_cast<uint8_t>(~r[0]);
            return r;
        }
        case 0xF1:
            if (body.size() != 2 || body[1] != 0xAA) return std::nullopt;
            ++prepares;
            prepared_ = true;
            erased_ = false;
            return std::vector<uint8_t>{'+'};
        case 0xF2: {
            ++blocksNeededQueries;
            if (f.repeatsBlock) return std::vector<uint8_t>{0, 0, 1};
            if (f.asksBeyondImage) return std::vector<uint8_t>{0xFF, 0xF0, 1};
            uint32_t first = 0;
            while (first < blocks_ && !needed_[first]) ++first;
            if (!erased_ || first == blocks_) return std::vector<uint8_t>{0, 0, 0};
            uint8_t count = 0;
            while (first + count < blocks_ && needed_[first + count] && count < kMaxBlocksPerAnswer) ++count;
            return std::vector<uint8_t>{static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), count};
        }
        default:
            return std::nullopt;
    }
}

// ------------------------------------------------------------------- the bus

ExpanderBus::ExpanderBus(uint16_t type) : reader_(FramingOfType(type).request) {
    options_.framing = FramingOfType(type);
}

SimExpander& ExpanderBus::Add(SimExpanderConfig config) {
    expanders_.push_back(std::make_unique<SimExpander>(std::move(config)));
    return *expanders_.back();
}

SimExpander* ExpanderBus::At(uint16_t address) {
    for (auto& e : expanders_)
        if (e->Config().address == address) return e.get();
    return nullptr;
}

void ExpanderBus::OnByte(uint8_t b, DeviceLink& link) {
    reader_.Feed(b);
    Request r;
    while (reader_.Take(r)) {
        log.push_back(r);
        bool broadcast = false;
        uint8_t frameAddress = 0;
        if (options_.framing.request == RequestFraming::SFrame) {
            // S frames carry the low seven bits of the address; the marker 0xFF
            // says the frame is meant for every expander.
            frameAddress = static_cast<uint8_t>(r.address & 0x7F);
            broadcast = r.sMarker == 0xFF;
        } else {
            // A summed frame carries one address byte: addresses from 256 up and
            // the broadcast address all travel as 0.
            frameAddress = static_cast<uint8_t>(r.address);
            broadcast = frameAddress == 0;
        }
        // Addressed frames carry the whole address; 1024 is every expander's.
        const bool addressed = options_.framing.request == RequestFraming::Addressed;
        if (addressed) broadcast = r.address == kBroadcast;
        std::vector<std::vector<uint8_t>> frames;
        uint32_t delay = 0;
        for (auto& e : expanders_) {
            const uint16_t own = e->Config().address;
            const bool toMe = addressed ? r.address == own
                              : options_.framing.request == RequestFraming::SFrame
                                  ? !broadcast && frameAddress == own
                                  : frameAddress == (own < 256 ? own : 0);
            auto answer = e->OnRequest(r.body, toMe, broadcast);
            if (!answer) continue;
            if (*answer == std::vector<uint8_t>{'+'})
                frames.push_back(Responder::Frame(r, options_, '+'));
            else
                frames.push_back(Responder::FrameData(r, options_, *answer, -1));
            delay = std::max(delay, e->Config().faults.lateMs);
        }
        if (frames.empty()) continue;
        std::vector<uint8_t> wire = frames.front();
        if (frames.size() > 1) {
            // Drivers talking at once: a bit is low when any of them pulls it low.
            ++collisions;
            for (size_t i = 1; i < frames.size(); ++i) {
                if (frames[i].size() > wire.size()) wire.resize(frames[i].size(), 0xFF);
                for (size_t j = 0; j < frames[i].size(); ++j) wire[j] &= frames[i][j];
            }
        }
        link.Send(wire, delay);
    }
}

}  // namespace isp::sim

namespace isp::sim {

namespace {

// The addressed expanders' firmware: 32 blocks, in the language the others run.
constexpr uint32_t kAddressedBlocks = 32;
constexpr uint8_t kSimLanguage = 1;

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// "ADDRESS[,VERSION[,FAULT]]": FAULT is silent, silent-after-prepare,
// repeats-block, fails-verify, beyond-image or late=MS.
bool ParseExpander(const std::string& text, uint16_t type, SimExpanderConfig& c) {
    std::vector<std::string> parts(1);
    for (char ch : text) {
        if (ch == ',') parts.emplace_back();
        else parts.back().push_back(ch);
    }
    uint64_t n = 0;
    if (parts.size() > 3 || !ParseUnsigned(parts[0], 1023, n)) return false;
    c.address = static_cast<uint16_t>(n);
    c.type = type;
    const std::string version = parts.size() > 1 ? parts[1] : "1.00";
    if (version.size() != 4 || version[1] != '.') return false;
    // Addressed expanders keep their record at the end of their data blocks.
    if (FramingOfType(type).request == RequestFraming::Addressed)
        c.firmware = MakeRecordFirmware(type, version, kAddressedBlocks, 3u + c.address, kSimLanguage);
    else
        c.firmware = MakeExpanderFirmware(type, version, 3u + c.address);
    if (c.firmware.empty()) return false;
    if (parts.size() < 3) return true;
    const std::string& f = parts[2];
    if (f == "silent") c.faults.silent = true;
    else if (f == "silent-after-prepare") c.faults.silentAfterPrepare = true;
    else if (f == "repeats-block") c.faults.repeatsBlock = true;
    else if (f == "fails-verify") c.faults.failsVerify = true;
    else if (f == "beyond-image") c.faults.asksBeyondImage = true;
    else if (f == "misses-start") c.faults.missesBroadcastStart = true;
    else if (f.rfind("late=", 0) == 0 && ParseUnsigned(f.substr(5), 60000, n)) c.faults.lateMs = static_cast<uint32_t>(n);
    else return false;
    return true;
}

}  // namespace

std::unique_ptr<SimDevice> MakeExpanderBusDevice(const DeviceSpec& spec, const Settings&, std::string& error) {
    const uint16_t type = spec.type == 0 ? 159 : spec.type;
    const RequestFraming framing = FramingOfType(type).request;
    if (framing != RequestFraming::Summed && framing != RequestFraming::SFrame && framing != RequestFraming::Addressed) {
        error = "the simulated expander bus plays the summed-frame (159), S-frame and addressed expanders";
        return nullptr;
    }
    auto bus = std::make_unique<ExpanderBus>(type);
    for (const auto& [name, value] : spec.extra) {
        SimExpanderConfig c;
        if (name != "--expander" || !ParseExpander(value, type, c)) {
            error = "bad option " + name + " " + value + " (see --help)";
            return nullptr;
        }
        bus->Add(std::move(c));
    }
    return bus;
}

}  // namespace isp::sim
