/*
 * Talks to HID devices through hidapi, with a reader thread that queues input reports so that the
 * caller need not block. Open starts the thread on a handle of its own, and Close stops it before
 * releasing the handles. The mutex guards the queue and gone_, and the event descriptor is kept
 * readable while reports wait or the device is gone, which is what WaitReadable polls. Enumerate
 * lists devices and caches their report lengths; an inotify watch tells when another look is
 * needed.
 */
#include "platform/hid/hidapi_backend.h"

#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace isp {

namespace {

// Texts of this program are bytes: wide characters beyond Latin-1 become '?'.
std::string Narrow(const wchar_t* w) {
    // A null pointer gives an empty string, and the text is cut at 255 characters.
    std::string s;
    if (!w) return s;
    for (; *w && s.size() < 255; ++w) s.push_back(*w >= 0 && *w <= 0xFF ? static_cast<char>(*w) : '?');
    return s;
}

// "/dev/hidraw3" -> "hidraw3".
std::string NodeName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel names every HID device it attaches anew ("0003:1D5A:0027.000B"),
// so a device that comes back under the same node is still told apart.
std::string InstanceOf(const std::string& path) {
    const std::string link = "/sys/class/hidraw/" + NodeName(path) + "/device";
    char target[512];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink does not terminate its result; the size passed above leaves room for this byte.
    target[n] = '\0';
    return NodeName(target);
}

HidReportLengths LengthsOf(const std::string& path) {
    std::ifstream f("/sys/class/hidraw/" + NodeName(path) + "/device/report_descriptor", std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ParseReportDescriptor(d.data(), d.size());
}

}  // namespace

// The watch is optional: without it AttachedMayHaveChanged answers true each time. The event
// descriptor and hidapi are required, and a failure of either leaves ready_ unset with its text in
// initError_.
HidapiBackend::HidapiBackend(const std::string& nodeFolder) {
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ >= 0 &&
        ::inotify_add_watch(watchFd_, nodeFolder.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
        ::close(watchFd_);
        watchFd_ = -1;
    }
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hid_init() != 0) {
        initError_ = "hidapi could not start: " + Narrow(hid_error(nullptr));
        return;
    }
    ready_ = eventFd_ >= 0;
    if (!ready_) initError_ = std::string("no event descriptor: ") + std::strerror(errno);
}

HidapiBackend::~HidapiBackend() {
    Close();
    hid_exit();
    if (eventFd_ >= 0) ::close(eventFd_);
    if (watchFd_ >= 0) ::close(watchFd_);
}

// Once set, nodesChanged_ stays set until Enumerate clears it, so asking repeatedly does not lose
// a change.
bool HidapiBackend::AttachedMayHaveChanged() {
    if (watchFd_ < 0) return true;
    // Every event waiting; a hidraw node among them (or events lost to a full
    // queue) means another look.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watchFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Records vary in length: each is a header followed by e->len bytes of name, so the step
        // has to include both.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && std::strncmp(e->name, "hidraw", 6) == 0))
                nodesChanged_ = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return nodesChanged_;
}

bool HidapiBackend::Ready(std::string& error) const {
    error = initError_;
    return ready_;
}

const HidapiBackend::Known& HidapiBackend::Describe(const std::string& path) {
    const std::string instance = InstanceOf(path);
    auto it = known_.find(path);
    // The descriptor is read again when the path is new, its instance changed, or the instance is
    // unknown; an empty instance cannot prove that the device is still the same.
    if (it == known_.end() || it->second.instance != instance || instance.empty())
        it = known_.insert_or_assign(path, Known{instance, LengthsOf(path)}).first;
    return it->second;
}

std::vector<HidBackend::DeviceInfo> HidapiBackend::Enumerate(uint16_t vendorId) {
    std::vector<DeviceInfo> list;
    if (!ready_) return list;
    // Changes from here on are found by the next question.
    AttachedMayHaveChanged();
    // Cleared before the enumeration, not after it: a node that appears meanwhile leaves a new
    // event in the queue and causes another look.
    nodesChanged_ = false;
    // Product 0 matches any product in hidapi, as vendor 0 does any vendor.
    hid_device_info* all = hid_enumerate(vendorId, 0);
    for (hid_device_info* d = all; d; d = d->next) {
        DeviceInfo info;
        info.path = d->path ? d->path : "";
        info.vendorId = d->vendor_id;
        info.productId = d->product_id;
        info.product = Narrow(d->product_string);
        info.serialNumber = Narrow(d->serial_number);
        info.manufacturer = Narrow(d->manufacturer_string);
        const Known& k = Describe(info.path);
        info.instance = k.instance;
        info.inputReportLength = k.lengths.LongestInput();
        info.outputReportLength = k.lengths.LongestOutput();
        list.push_back(std::move(info));
    }
    hid_free_enumeration(all);
    // Forget what is no longer attached.
    for (auto it = known_.begin(); it != known_.end();)
        it = std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.path == it->first; })
                 ? std::next(it)
                 : known_.erase(it);
    return list;
}

bool HidapiBackend::Open(const std::string& path) {
    Close();
    if (!ready_) {
        lastError_ = ENODEV;
        lastErrorText_ = initError_;
        return false;
    }
    // hidapi may fail without setting errno; clearing it first keeps an older error from being
    // reported, and a remaining 0 selects hidapi's own text.
    errno = 0;
    writer_ = hid_open_path(path.c_str());
    // The second handle is for the reader thread alone, so a blocking read and a write do not
    // share one hidapi handle.
    if (writer_) readHandle_ = hid_open_path(path.c_str());
    if (!writer_ || !readHandle_) {
        lastError_ = errno;
        lastErrorText_ = errno != 0 ? std::strerror(errno) : Narrow(hid_error(nullptr));
        // errno is saved above because closing may change it. In this branch readHandle_ is null,
        // so only the writer can need closing.
        if (writer_) hid_close(writer_);
        writer_ = nullptr;
        readHandle_ = nullptr;
        return false;
    }
    lengths_ = Describe(path).lengths;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
        gone_ = false;
        Unsignal();
    }
    // Has to be reset before the thread starts, or the loop would see the stop left by the last
    // Close and end at once.
    stop_ = false;
    reader_ = std::thread(&HidapiBackend::ReaderLoop, this, readHandle_, lengths_.numbered);
    return true;
}

// The thread is joined before its handle is closed, since it may still be reading from it; that
// can take up to one kReaderPollMs wait. A thread that ended by itself after a read error still
// has to be joined here.
void HidapiBackend::Close() {
    if (reader_.joinable()) {
        stop_ = true;
        reader_.join();
    }
    if (readHandle_) hid_close(readHandle_);
    if (writer_) hid_close(writer_);
    readHandle_ = nullptr;
    writer_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    gone_ = false;
    Unsignal();
}

// Adds one to the event counter, which makes the descriptor readable. Called with the mutex held,
// as Unsignal is, so the signal and the queue change together.
void HidapiBackend::Signal() {
    const uint64_t one = 1;
    ssize_t r = ::write(eventFd_, &one, sizeof one);
    (void)r;
}

void HidapiBackend::Unsignal() {
    uint64_t count;
    // One read resets the counter to zero however many signals it holds; the descriptor is
    // non-blocking, so an unset one returns at once.
    ssize_t r = ::read(eventFd_, &count, sizeof count);
    (void)r;
}

void HidapiBackend::ReaderLoop(hid_device_* device, bool numbered) {
    // hidraw hands a numbered report over with its identifier first and an
    // unnumbered one without; the program always sees the identifier first.
    uint8_t buf[4096 + 1];
    // An unnumbered 64-byte report lands at buf[1] and is queued as 65 bytes with the leading 0; a
    // numbered one starts at buf[0] and is queued as read.
    uint8_t* into = numbered ? buf : buf + 1;
    buf[0] = 0;
    while (!stop_) {
        const int n = hid_read_timeout(device, into, sizeof buf - 1, kReaderPollMs);
        if (n == 0) continue;
        // Taken only after the timed read, so the caller can use the queue while the thread waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n < 0) {
            gone_ = true;
            Signal();
            return;
        }
        // A full queue gives up its oldest report to make room for the newest.
        if (reports_.size() >= kReportBuffers) reports_.pop_front();
        reports_.emplace_back(buf, into + n);
        Signal();
    }
}

bool HidapiBackend::WriteReport(const uint8_t* data, size_t n) {
    if (!writer_ || n == 0) {
        lastError_ = ENODEV;
        lastErrorText_ = std::strerror(ENODEV);
        return false;
    }
    std::vector<uint8_t> report(data, data + n);
    const uint8_t id = lengths_.numbered ? data[0] : 0;
    // Fits the report to the length the descriptor gives for its identifier: with an entry of 65,
    // a report of 33 bytes gets 32 zeros, and a longer one is cut. Without an entry it goes out as
    // given.
    if (auto it = lengths_.output.find(id); it != lengths_.output.end()) report.resize(it->second, 0);
    errno = 0;
    if (hid_write(writer_, report.data(), report.size()) >= 0) return true;
    lastError_ = errno;
    lastErrorText_ = errno != 0 ? std::strerror(errno) : Narrow(hid_error(writer_));
    return false;
}

int HidapiBackend::ReadReport(uint8_t* dst, size_t max) {
    if (!writer_) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports queued before the device went are still handed out; -1 follows only when the queue
    // is empty.
    if (reports_.empty()) return gone_ ? -1 : 0;
    std::vector<uint8_t> r = std::move(reports_.front());
    reports_.pop_front();
    // The signal stays on once the device is gone, so later waits return at once.
    if (reports_.empty() && !gone_) Unsignal();
    // A report longer than `max` is cut, and its rest is lost with the queue entry.
    const size_t n = std::min(max, r.size());
    std::copy(r.begin(), r.begin() + static_cast<long>(n), dst);
    return static_cast<int>(n);
}

bool HidapiBackend::WaitReadable(uint32_t ms) {
    if (!writer_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reports_.empty() || gone_) return true;
    }
    // Polls without the mutex, which the reader needs to queue a report. The state is checked
    // again afterwards because poll may also end by time-out or a signal; true for a lost device
    // lets the caller fetch the -1 from ReadReport.
    pollfd p{eventFd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ms));
    std::lock_guard<std::mutex> lock(mutex_);
    return !reports_.empty() || gone_;
}

}  // namespace isp
