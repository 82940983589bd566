/*
 * Plays the client side of a piecewise file download. OnTime sends the first request and repeats
 * one that stays unanswered; OnByte checks the replies, stores their data and sends the next
 * request at once. Both work on one request at a time, described by next_ and offset_, and dueMs_
 * holds the time to act again.
 */
#include "sim/file_panel.h"

#include "link/expander_frames.h"

namespace isp::sim {

namespace {
constexpr size_t kNameField = 32;
// Command byte, four-byte offset and four-byte file size; the data follows.
constexpr size_t kHeader = 9;
}  // namespace

FilePanel::FilePanel(std::vector<std::string> names, uint32_t piece, uint32_t startMs, uint32_t retryMs)
    : piece_(piece), startMs_(startMs), retryMs_(retryMs) {
    for (auto& n : names) {
        Fetched f;
        f.name = std::move(n);
        results_.push_back(std::move(f));
    }
}

std::optional<uint32_t> FilePanel::NextWakeMs() const {
    if (AllDone() && extra_.empty()) return std::nullopt;
    return dueMs_;
}

void FilePanel::OnTime(DeviceLink& link) {
    const uint32_t now = link.NowMs();
    if (!firstMs_) {
        firstMs_ = now;
        dueMs_ = now + startMs_;
        return;
    }
    // The signed difference keeps the comparison right when the millisecond counter wraps past
    // zero.
    if (!dueMs_ || static_cast<int32_t>(now - *dueMs_) < 0) return;
    for (auto& body : extra_) link.Send(Crc32Reply(0, false, body));
    extra_.clear();
    if (AllDone()) {
        dueMs_.reset();
        return;
    }
    SendRequest(link);
}

void FilePanel::SendRequest(DeviceLink& link) {
    const Fetched& f = results_[next_];
    std::vector<uint8_t> body = {kFileServerCommand};
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<uint8_t>(offset_ >> s));
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<uint8_t>(piece_ >> s));
    std::vector<uint8_t> name(f.name.begin(), f.name.end());
    // Pads a short name with NUL bytes and cuts a longer one, so the body always has 41 bytes.
    name.resize(kNameField, 0);
    body.insert(body.end(), name.begin(), name.end());
    link.Send(Crc32Reply(0, false, body));
    dueMs_ = link.NowMs() + retryMs_;
}

void FilePanel::OnByte(uint8_t b, DeviceLink& link) {
    reader_.Feed(b);
    Request r;
    while (reader_.Take(r)) {
        if (AllDone()) continue;
        const std::vector<uint8_t>& v = r.body;
        if (v.size() < kHeader || v[0] != kFileServerCommand) {
            ++malformedReplies;
            continue;
        }
        const uint32_t offset = BigEndianToInt(std::string_view(reinterpret_cast<const char*>(v.data()) + 1, 4));
        const uint32_t size = BigEndianToInt(std::string_view(reinterpret_cast<const char*>(v.data()) + 5, 4));
        if (offset != offset_) continue;  // an answer to an earlier request
        Fetched& f = results_[next_];
        ++f.replies;
        f.size = size;
        f.data.insert(f.data.end(), v.begin() + kHeader, v.end());
        const uint32_t got = static_cast<uint32_t>(v.size() - kHeader);
        if (size == 0 || got == 0) {
            // Nothing (more) to fetch: the file is missing, or the rest is shorter than a piece.
            if (size != 0 && offset_ < size) {
                // The last piece: ask for exactly what is left.
                const uint32_t rest = size - offset_;
                // With size 1000 and pieces of 400, an empty reply at offset 800 leaves 200 to
                // fetch, so 200 is requested. piece_ is restored afterwards for later files; a
                // timed repeat therefore asks for 400 again, and another empty reply leads back
                // here.
                if (rest < piece_) {
                    const uint32_t keep = piece_;
                    piece_ = rest;
                    SendRequest(link);
                    piece_ = keep;
                    continue;
                }
            }
            f.done = true;
            ++next_;
            offset_ = 0;
        } else {
            offset_ += got;
            if (offset_ >= size) {
                f.done = true;
                ++next_;
                offset_ = 0;
            }
        }
        // Sending also moves the retry deadline, so the timer does not repeat a request that was
        // just answered.
        if (!AllDone()) SendRequest(link);
        else dueMs_.reset();
    }
}

}  // namespace isp::sim
