#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace isp {

// Memory for the large buffers of the firmware store (the working image, the
// payloads read at start-up): zeroed, and from 2 MiB on placed so that the
// system can give it in 2 MiB pages. Each page costs the system a fault at its
// first touch, and under virtualisation a costly one: 8 MB of firmware in 4 KiB
// pages takes thousands of them, in 2 MiB pages a handful. Nothing is touched
// here; unused memory costs nothing. Throws std::bad_alloc when none is left.
std::shared_ptr<uint8_t> LargeBuffer(size_t n);

// Makes the pages of [p, p + n) present for writing in one call where the
// system allows, rather than one fault at a time as they are first written.
void PrefaultForWriting(uint8_t* p, size_t n);

}  // namespace isp
