/*
 * Guards the hand-shake loader with an enciphered challenge. Bytes go to peer_ until it has a
 * whole frame; a request then leaves a random answer in answer_, and only a frame equal to it
 * starts the loader.
 */
#include "sim/enciphered_loader.h"

namespace isp::sim {

namespace {

constexpr char kRequest[] = {'\xFF', '\0', '\0', '\0', '\0'};
constexpr uint32_t kAnswerDelayMs = 5;

}  // namespace

EncipheredLoader::EncipheredLoader(const ClassicConfig& config, const HandshakeConfig& handshake,
                                   const DeviceOptions& options, const FaultPlan& plan, const LoaderLayout& layout,
                                   const SimFamily& family, uint8_t randomStart, uint32_t seedState,
                                   const TransferKey& key)
    : HandshakeLoader(config, handshake, options, plan, layout, family, randomStart, seedState, {}),
      peer_(key, plan.seed ^ 0xC1F3ull) {}

void EncipheredLoader::ApplicationByte(uint8_t b, DeviceLink& link) {
    if (!peer_.OnByte(b)) return;
    const std::string_view request = peer_.Request();
    // The length is given because the request holds zero bytes, at which a plain C string would
    // end.
    if (request == std::string_view(kRequest, sizeof kRequest)) {
        ++requests;
        // A repeated request replaces the pending answer, so the earlier one no longer opens the
        // loader.
        answer_ = std::string(1, kRequest[0]);
        for (int i = 0; i < 4; ++i) answer_.push_back(static_cast<char>(Random().Byte()));
        peer_.Answer(answer_, link, kAnswerDelayMs);
    } else if (!answer_.empty() && request == answer_) {
        // The program knows the key: the loader starts.
        answer_.clear();
        StartGate(link, Gate::Seed, Family().restartBaud, Config().announceDelayMs);
    }
}

}  // namespace isp::sim
