#pragma once
#include <optional>
#include <string>
#include <vector>

namespace isp {

// The region block ("REG", eight region bytes, 0xAA) the command line asks for:
// the first word "REG=" with 16 upper-case hex digits and "=", or one of the
// words "REG=W=", "REG=B=", "REG=G=", "REG=Y=" that name a region. nullopt when
// no word asks for one.
std::optional<std::string> RegionArgument(const std::vector<std::string>& words);

}  // namespace isp
