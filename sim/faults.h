#pragma once
#include <cstddef>
#include <cstdint>

namespace isp::sim {

// A small deterministic generator (splitmix64). The standard distributions are
// free to differ between library versions; faults must not, so that a failing
// run can be replayed from its seed on any machine.
class FaultRandom {
public:
    explicit FaultRandom(uint64_t seed = 1) : state_(seed) {}
    uint64_t Next();
    // True with probability `rate` (0 never, 1 always).
    bool Chance(double rate);
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }

private:
    uint64_t state_;
};

// Per-byte fault rates of one direction of a line, each from 0 to 1.
struct ByteFaultRates {
    double drop = 0;     // the byte never arrives
    double corrupt = 0;  // the byte arrives with some of its bits changed
    double insert = 0;   // a stray byte arrives just before it (line noise)

    bool Any() const { return drop > 0 || corrupt > 0 || insert > 0; }
};

// One request of the classic stuffed frames that reaches the loader damaged: the
// nth request (1 for the first) whose command byte is `command` arrives with
// some bits of its first body byte changed, as a line that hit that byte would
// deliver it. Whether it is scrambled or not, the loader reads what arrived.
struct RequestDamage {
    uint8_t command = 0;
    uint32_t nth = 0;  // 0 = none
};

// What goes wrong while a simulated device plays its part. Step numbers count
// the requests the device decoded, 1 for the first; 0 means never.
struct FaultPlan {
    uint64_t seed = 1;
    ByteFaultRates toDevice;      // bytes from the program to the device
    ByteFaultRates toProgram;     // bytes from the device to the program
    uint32_t replyDelayMs = 0;    // every reply leaves this much later than it would
    uint32_t unplugAtStep = 0;    // the cable is pulled as this request arrives
    uint32_t powerOffAtStep = 0;  // the device loses power as this request arrives
    RequestDamage damage;         // one request damaged at a chosen place
};

// Damages one direction of a byte stream the way a noisy line does, from a seed.
class ByteFaults {
public:
    ByteFaults() = default;
    ByteFaults(const ByteFaultRates& rates, uint64_t seed) : rates_(rates), random_(seed) {}

    // One sent byte in, what the far end receives out: 0 bytes (dropped), 1 (the
    // byte, perhaps corrupted) or 2 (a stray byte, then the byte). `out` holds 2.
    size_t Pass(uint8_t b, uint8_t* out);

    bool Active() const { return rates_.Any(); }

    struct Counts {
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t corrupted = 0;
        uint64_t inserted = 0;
    };
    const Counts& Stats() const { return counts_; }

private:
    ByteFaultRates rates_;
    FaultRandom random_;
    Counts counts_;
};

}  // namespace isp::sim
