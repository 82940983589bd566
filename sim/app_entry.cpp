#include "sim/app_entry.h"

#include <algorithm>
#include <vector>

#include "core/settings.h"
#include "link/entry_checks.h"
#include "link/peer_settings.h"
#include "sim/classic_loader.h"
#include "sim/device_frames.h"

namespace isp::sim {

namespace {

// An answer of the application leaves a moment after what it answers.
constexpr uint32_t kAnswerDelayMs = 5;

bool EndsWith(const std::vector<uint8_t>& heard, const std::vector<uint8_t>& what, size_t after = 0) {
    if (what.empty() || heard.size() < what.size() + after) return false;
    return std::equal(what.begin(), what.end(), heard.end() - static_cast<std::ptrdiff_t>(what.size() + after));
}

void Keep(std::vector<uint8_t>& heard, uint8_t b, size_t most) {
    heard.push_back(b);
    if (heard.size() > most) heard.erase(heard.begin(), heard.end() - static_cast<std::ptrdiff_t>(most));
}

// An application that listens for its phrase, with the speed word after it
// where the family has one. A terminal adapter in front passes nothing until
// it was told not to echo; a slow receiver loses bytes that come too soon.
class PhraseListener final : public ApplicationEntry {
public:
    PhraseListener(const SimFamily& family, std::vector<uint8_t> phrase, bool wordFollows, int ignored)
        : family_(family), phrase_(std::move(phrase)), wordFollows_(wordFollows), ignored_(ignored) {}

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        const uint32_t now = link.NowMs();
        if (family_.byteGapMs != 0 && heardAny_ && now - lastMs_ < family_.byteGapMs) return;
        heardAny_ = true;
        lastMs_ = now;
        if (family_.terminalAdapter && !online_) {
            static const std::vector<uint8_t> kNoEcho = {'a', 't', 'e', '0', '\r'};
            Keep(adapter_, b, kNoEcho.size());
            online_ = adapter_ == kNoEcho;
            return;
        }
        const size_t word = wordFollows_ ? 2 : 0;
        Keep(heard_, b, phrase_.size() + word);
        if (!EndsWith(heard_, phrase_, word)) return;
        uint32_t baud = family_.loaderBaud != 0 ? family_.loaderBaud : device.ApplicationBaud();
        if (wordFollows_) baud = device.SpeedOf(static_cast<uint16_t>(heard_[heard_.size() - 2] | heard_.back() << 8));
        heard_.clear();
        if (ignored_ > 0) {
            --ignored_;
            return;
        }
        device.JumpToLoader(link, baud, family_.start);
    }

    void Restart() override {
        heard_.clear();
        adapter_.clear();
        online_ = false;
        heardAny_ = false;
    }

private:
    const SimFamily& family_;
    std::vector<uint8_t> phrase_;
    bool wordFollows_;
    int ignored_;
    std::vector<uint8_t> heard_;
    std::vector<uint8_t> adapter_;
    bool online_ = false;
    bool heardAny_ = false;
    uint32_t lastMs_ = 0;
};

// An application that takes its entry word as a command in the loader's own
// stuffed frame (the scrambler is off while the application runs).
class CommandBodyListener final : public ApplicationEntry {
public:
    CommandBodyListener(const SimFamily& family, std::vector<uint8_t> body, int ignored)
        : family_(family), body_(std::move(body)), ignored_(ignored) {}

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        reader_.Feed(b);
        Request r;
        while (reader_.Take(r)) {
            if (r.body != body_) continue;
            if (ignored_ > 0) {
                --ignored_;
                continue;
            }
            reader_.Reset();
            const uint32_t baud = family_.loaderBaud != 0 ? family_.loaderBaud : device.ApplicationBaud();
            device.JumpToLoader(link, baud, family_.start);
            return;
        }
    }

    void Restart() override { reader_.Reset(); }

private:
    const SimFamily& family_;
    std::vector<uint8_t> body_;
    int ignored_;
    RequestReader reader_{RequestFraming::Stuffed};
};

// An application that proves itself genuine: its reply to the request phrase,
// then a 9-byte speed frame (header, word, check) whose check it verifies with
// the same mix the program computes.
class ChallengeListener final : public ApplicationEntry {
public:
    ChallengeListener(std::vector<uint8_t> request, std::vector<uint8_t> reply, std::vector<uint8_t> header,
                      uint8_t start, uint8_t addend, int ignored)
        : request_(std::move(request)), reply_(std::move(reply)), header_(std::move(header)), start_(start),
          addend_(addend), ignored_(ignored) {}

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        Keep(heard_, b, std::max(request_.size(), kSpeedFrameLength));
        if (EndsWith(heard_, request_)) {
            heard_.clear();
            if (ignored_ > 0) {
                --ignored_;
                return;
            }
            replied_ = true;
            device.SendToProgram(link, reply_, kAnswerDelayMs);
            return;
        }
        if (!replied_ || heard_.size() < kSpeedFrameLength) return;
        const uint8_t* frame = heard_.data() + heard_.size() - kSpeedFrameLength;
        if (!std::equal(header_.begin(), header_.end(), frame)) return;
        if (SpeedFrameCheck(frame, start_, addend_) != frame[kSpeedFrameLength - 1]) return;
        const uint16_t word = static_cast<uint16_t>(frame[6] | frame[7] << 8);
        heard_.clear();
        replied_ = false;
        device.JumpToLoader(link, device.SpeedOf(word), SimLoaderStart::Announce);
    }

    void Restart() override {
        heard_.clear();
        replied_ = false;
    }

private:
    std::vector<uint8_t> request_, reply_, header_;
    uint8_t start_, addend_;
    int ignored_;
    std::vector<uint8_t> heard_;
    bool replied_ = false;
};

// A device reached through its service menu: the user runs the service
// functions when the program asks (the run opened the line, or moved it to the
// service speed), and the loader they start announces itself at that speed.
class ServiceMenu final : public ApplicationEntry {
public:
    explicit ServiceMenu(uint32_t afterMs) : afterMs_(afterMs) {}

    void OnByte(uint8_t, ClassicLoader&, DeviceLink&) override {}

    // On a line that tells the device of each open, every open at the
    // service speed is the program asking (the speed may already have been
    // the same before).
    void OnLineSettings(uint32_t baud, ClassicLoader& device, DeviceLink& link) override {
        if (!dueMs_ && !started_ && baud == device.ApplicationBaud()) dueMs_ = link.NowMs() + afterMs_;
        lastBaud_ = baud;
    }

    void OnTime(ClassicLoader& device, DeviceLink& link) override {
        const uint32_t now = link.NowMs();
        nextLookMs_ = now + kLookEveryMs;
        const uint32_t baud = link.LineBaud();
        if (!dueMs_ && !started_ && baud != 0 && baud != lastBaud_ &&
            (lastBaud_ == 0 || baud == device.ApplicationBaud()))
            dueMs_ = now + afterMs_;
        lastBaud_ = baud;
        if (dueMs_ && static_cast<int32_t>(now - *dueMs_) >= 0) {
            dueMs_.reset();
            started_ = true;
            device.JumpToLoader(link, device.ApplicationBaud(), SimLoaderStart::Announce);
        }
    }

    // The line is looked at now and then: on a pseudo-terminal nothing tells
    // the device that the program opened it.
    std::optional<uint32_t> NextWakeMs() const override { return dueMs_ ? *dueMs_ : nextLookMs_; }

    void Restart() override {
        dueMs_.reset();
        started_ = false;
    }

private:
    static constexpr uint32_t kLookEveryMs = 50;
    uint32_t afterMs_;
    std::optional<uint32_t> dueMs_;
    bool started_ = false;
    uint32_t lastBaud_ = 0;
    uint32_t nextLookMs_ = 0;
};

std::optional<std::vector<uint8_t>> Phrase(const ClassicConfig& c, const Settings& settings, const std::string& key,
                                           std::string& error) {
    if (!c.phrase.empty()) return c.phrase;
    return PeerPhraseBytes(settings, key, &error);
}

}  // namespace

std::unique_ptr<ApplicationEntry> MakeApplicationEntry(const SimFamily& family, const ClassicConfig& config,
                                                       const Settings& settings, std::string& error) {
    const std::string key = std::to_string(config.type);
    switch (family.entry) {
    case SimEntry::Listening: {
        std::string suffix;
        bool wordFollows = family.wordFollows;
        if (family.phraseCount != 0) {
            if (config.phraseIndex >= family.phraseCount) {
                error = "type " + key + " knows " + std::to_string(family.phraseCount) + " phrases";
                return nullptr;
            }
            suffix = family.phrases[config.phraseIndex].suffix;
            wordFollows = family.phrases[config.phraseIndex].wordFollows;
        } else if (config.phraseIndex != 0) {
            error = "type " + key + " knows one phrase";
            return nullptr;
        }
        std::optional<std::vector<uint8_t>> phrase;
        if (!config.phrase.empty() || family.fixedPhrase.empty()) {
            phrase = Phrase(config, settings, key + suffix, error);
            if (!phrase) return nullptr;
            // One phrase serves several types: the type follows it.
            if (family.typeByte && config.phrase.empty()) phrase->push_back(static_cast<uint8_t>(config.type));
        } else {
            phrase.emplace(family.fixedPhrase.begin(), family.fixedPhrase.end());
        }
        return std::make_unique<PhraseListener>(family, std::move(*phrase), wordFollows, config.ignoredPhrases);
    }
    case SimEntry::CommandBody: {
        auto body = Phrase(config, settings, key, error);
        if (!body) return nullptr;
        return std::make_unique<CommandBodyListener>(family, std::move(*body), config.ignoredPhrases);
    }
    case SimEntry::Challenge: {
        auto request = Phrase(config, settings, key, error);
        if (!request) return nullptr;
        auto header = PeerPhraseBytes(settings, key + ".header", &error);
        if (!header) return nullptr;
        auto reply = PeerReplyBytes(settings, key, &error);
        if (!reply) return nullptr;
        auto start = PeerU8(settings, peer::kSpeedFrameCheckStart, &error);
        if (!start) return nullptr;
        auto addend = PeerU8(settings, peer::kSpeedFrameCheckAddend, &error);
        if (!addend) return nullptr;
        return std::make_unique<ChallengeListener>(std::move(*request), std::move(*reply), std::move(*header), *start,
                                                   *addend, config.ignoredPhrases);
    }
    case SimEntry::ServiceMode: return std::make_unique<ServiceMenu>(config.serviceAfterMs);
    case SimEntry::Phrase: break;
    // The other entries are played by devices of their own, not by an
    // application in front of the classic loader.
    default: break;
    }
    error = "the phrase and word of type " + key + " are the classic loader's own";
    return nullptr;
}

}  // namespace isp::sim
