#pragma once
#include <cstdint>

namespace isp {

// Flash key words of the processors (published by their maker): the flash key
// register takes KEY1 then KEY2, the program-memory key register of the
// low-power series PRGKEY1 then PRGKEY2. The loaders pass them on as they come.
constexpr uint32_t kFlashKey1 = 0x45670123;
constexpr uint32_t kFlashKey2 = 0xCDEF89AB;
constexpr uint32_t kProgramKey1 = 0x8C9DAEBF;
constexpr uint32_t kProgramKey2 = 0x13141516;

}  // namespace isp
