#pragma once
#include <cstdio>
#include <string>

#include "link/traffic_log.h"

namespace isp {

// The traffic log's file (--log=FILE): a line of its own says what the columns
// are and when the log began; every line is written out as it comes, so a log
// cut short by a crash still holds what happened up to it.
class TrafficFile final : public TrafficSink {
public:
    TrafficFile() = default;
    ~TrafficFile() override;
    TrafficFile(const TrafficFile&) = delete;
    TrafficFile& operator=(const TrafficFile&) = delete;

    // Creates (or empties) `path`; false with a message naming the file.
    bool Open(const std::string& path, std::string& error);
    void WriteLine(const std::string& line) override;

private:
    std::FILE* file_ = nullptr;
};

}  // namespace isp
