#pragma once
#include <string>

namespace isp {

// The other process that has the device file `path` open, as "process 4711
// (isp)", or empty when none can be found (it belongs to another user, or the
// system offers no way to look). Used only to say who holds a port that this
// program cannot have.
std::string PortHolder(const std::string& path);

}  // namespace isp
