#include "platform/qt/qt_serial_backend.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "platform/port_holder.h"

namespace isp {

namespace {

void SleepFor(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// QSerialPort reports errors as its own enumeration; callers of SerialBackend
// expect an operating-system style code, and 0 for "nothing went wrong". A wait
// that simply ran out (TimeoutError) is not a fault of the line.
int ErrorCode(QSerialPort::SerialPortError e) {
    switch (e) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError: return 0;
    case QSerialPort::DeviceNotFoundError: return ENOENT;
    case QSerialPort::PermissionError: return EACCES;
    case QSerialPort::OpenError: return EBUSY;
    case QSerialPort::NotOpenError: return EBADF;
    case QSerialPort::WriteError:
    case QSerialPort::ReadError:
    case QSerialPort::ResourceError: return EIO;
    case QSerialPort::UnsupportedOperationError: return ENOTTY;
    default: return EINVAL;
    }
}

QSerialPort::Parity QtParity(SerialBackend::Parity p) {
    switch (p) {
    case SerialBackend::Parity::Even: return QSerialPort::EvenParity;
    case SerialBackend::Parity::Odd: return QSerialPort::OddParity;
    default: return QSerialPort::NoParity;
    }
}

#if defined(Q_OS_UNIX)
// A pseudo-terminal accepts the parity request and silently keeps 8N1, so the
// only honest answer comes from reading the line settings back.
bool LineHasParity(QSerialPort& port, SerialBackend::Parity p) {
    termios tio{};
    if (::tcgetattr(static_cast<int>(port.handle()), &tio) != 0) return false;
    bool enabled = (tio.c_cflag & PARENB) != 0;
    bool odd = (tio.c_cflag & PARODD) != 0;
    switch (p) {
    case SerialBackend::Parity::None: return !enabled;
    case SerialBackend::Parity::Even: return enabled && !odd;
    case SerialBackend::Parity::Odd: return enabled && odd;
    }
    return false;
}
#else
bool LineHasParity(QSerialPort&, SerialBackend::Parity) { return true; }
#endif

}  // namespace

QtSerialBackend::QtSerialBackend() = default;

QtSerialBackend::~QtSerialBackend() {
    Close();
    Release();
}

namespace {

// QSerialPort looks a bare name (ttyUSB0) up under /dev.
std::string DevicePath(const std::string& path) { return path.empty() || path[0] == '/' ? path : "/dev/" + path; }

}  // namespace

#if defined(Q_OS_UNIX)
bool QtSerialBackend::Reserve(const std::string& path) {
    if (reservedFd_ >= 0 && reservedPath_ == path) {
        // Still the node we hold, or none at all (the open that follows fails)?
        struct stat now {}, held {};
        if (::stat(DevicePath(path).c_str(), &now) != 0 || ::fstat(reservedFd_, &held) != 0 ||
            (now.st_dev == held.st_dev && now.st_ino == held.st_ino))
            return true;
    }
    Release();
    holder_.clear();
    const std::string device = DevicePath(path);
    // Without waiting for a carrier, and without becoming our controlling terminal.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = errno;
        // Another program has it open exclusively (TIOCEXCL).
        if (lastError_ == EBUSY) holder_ = PortHolder(device);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lastError_ = errno == EWOULDBLOCK ? EBUSY : errno;
        holder_ = PortHolder(device);
        ::close(fd);
        return false;
    }
    reservedFd_ = fd;
    reservedPath_ = path;
    if (!IsOpen()) SetExclusive(true);
    lastError_ = 0;
    return true;
}

void QtSerialBackend::Release() {
    if (reservedFd_ < 0) return;
    SetExclusive(false);
    ::close(reservedFd_);  // ends the flock as well
    reservedFd_ = -1;
    reservedPath_.clear();
}

void QtSerialBackend::SetExclusive(bool on) {
    if (reservedFd_ >= 0) ::ioctl(reservedFd_, on ? TIOCEXCL : TIOCNXCL);
}
#else
bool QtSerialBackend::Reserve(const std::string&) { return true; }
void QtSerialBackend::Release() {}
void QtSerialBackend::SetExclusive(bool) {}
#endif

void QtSerialBackend::NoteResult() { lastError_ = port_ ? ErrorCode(port_->error()) : EBADF; }

std::vector<std::string> QtSerialBackend::ListPorts() {
    std::vector<std::string> names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    return names;
}

bool QtSerialBackend::Exists(const std::string& path) {
#if defined(Q_OS_UNIX)
    // stat() follows a symlink: a stable name whose device has left is absent.
    struct stat st {};
    return ::stat(DevicePath(path).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
#else
    return SerialBackend::Exists(path);
#endif
}

bool QtSerialBackend::Open(const std::string& path, uint32_t baud) {
    Close();
    port_ = std::make_unique<QSerialPort>();
    // A bare name (ttyUSB0) is looked up under /dev by QSerialPort itself.
    port_->setPortName(QString::fromStdString(path));
    port_->setBaudRate(static_cast<qint32>(baud));
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    port_->setReadBufferSize(0);
    holder_.clear();
    // Our own reservation must not keep us out; QSerialPort marks the line
    // exclusive again once it has it.
    const bool reserved = reservedFd_ >= 0 && reservedPath_ == path;
    if (reserved) SetExclusive(false);
    if (!port_->open(QIODevice::ReadWrite)) {
        NoteResult();
        if (lastError_ == 0) lastError_ = EIO;
        port_.reset();
#if defined(Q_OS_UNIX)
        // QSerialPort reports a line locked by another program as a permission
        // error; the system's own answer to an open tells the two apart.
        if (lastError_ == EACCES || lastError_ == EBUSY) {
            const std::string device = DevicePath(path);
            int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            lastError_ = fd >= 0 ? EBUSY : errno;
            if (fd >= 0) ::close(fd);
            if (lastError_ == EBUSY) holder_ = PortHolder(device);
        }
#endif
        if (reserved) SetExclusive(true);
        return false;
    }
    port_->clearError();
    lastError_ = 0;
    return true;
}

bool QtSerialBackend::SetParity(Parity p) {
    if (!IsOpen()) {
        lastError_ = EBADF;
        return false;
    }
    port_->clearError();
    bool ok = port_->setParity(QtParity(p));
    NoteResult();
    if (ok && !LineHasParity(*port_, p)) {
        lastError_ = EINVAL;
        ok = false;
    }
    return ok;
}

void QtSerialBackend::Close() {
    if (!port_) return;
    if (port_->isOpen()) port_->close();
    port_.reset();
    // Between two opens of a run the line stays ours.
    SetExclusive(true);
}

bool QtSerialBackend::IsOpen() const { return port_ && port_->isOpen(); }

size_t QtSerialBackend::BytesWaiting() {
    if (!IsOpen()) return 0;
    if (port_->bytesAvailable() == 0) {
        // No event loop needs to run: a zero wait looks at the line and moves
        // whatever arrived into the port's buffer.
        port_->clearError();
        port_->waitForReadyRead(0);
        NoteResult();
    }
    return static_cast<size_t>(port_->bytesAvailable());
}

size_t QtSerialBackend::Read(uint8_t* dst, size_t max) {
    if (!IsOpen() || max == 0) return 0;
    if (port_->bytesAvailable() == 0) {
        port_->clearError();
        port_->waitForReadyRead(0);
    }
    port_->clearError();
    qint64 n = port_->read(reinterpret_cast<char*>(dst), static_cast<qint64>(max));
    NoteResult();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t QtSerialBackend::Write(const uint8_t* src, size_t n) {
    if (!IsOpen()) {
        lastError_ = EBADF;
        return 0;
    }
    if (n == 0) return 0;
#if defined(Q_OS_UNIX)
    // Straight to the line's own descriptor, in one system write when the line
    // has room: through QSerialPort's buffer every frame would switch its write
    // notifier on and off (two wake-ups of the event loop) and wait for it.
    // Returning once the line has taken every byte keeps the write synchronous
    // as the frame timing expects.
    const int fd = static_cast<int>(port_->handle());
    QDeadlineTimer deadline(kWriteDrainLimitMs);
    size_t taken = 0;
    lastError_ = 0;
    while (taken < n) {
        const ssize_t w = ::write(fd, src + taken, n - taken);
        if (w > 0) {
            taken += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) {
            lastError_ = errno;  // EIO: the adapter left, the far end closed
            break;
        }
        // The line's buffer is full. What it does not take in time is dropped
        // rather than left to go out later in the middle of another frame.
        if (deadline.hasExpired()) {
            lastError_ = ETIMEDOUT;
            break;
        }
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return taken;
#else
    port_->clearError();
    qint64 taken = port_->write(reinterpret_cast<const char*>(src), static_cast<qint64>(n));
    if (taken <= 0) {
        NoteResult();
        return 0;
    }
    QDeadlineTimer deadline(kWriteDrainLimitMs);
    while (port_->bytesToWrite() > 0 && !deadline.hasExpired())
        if (!port_->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) break;
    NoteResult();
    qint64 left = port_->bytesToWrite();
    if (left > 0) {
        port_->clear(QSerialPort::Output);
        if (lastError_ == 0) lastError_ = ETIMEDOUT;
    }
    return static_cast<size_t>(taken - left);
#endif
}

bool QtSerialBackend::WaitReadable(uint32_t ms) {
    if (!IsOpen()) {
        SleepFor(ms);
        return false;
    }
    if (port_->bytesAvailable() > 0) return true;
    QElapsedTimer timer;
    timer.start();
    port_->clearError();
    port_->waitForReadyRead(static_cast<int>(ms));
    NoteResult();
    if (port_->bytesAvailable() > 0) return true;
    // A line in error (the far end of a pseudo-terminal closed, a USB adapter
    // pulled) reports itself readable at once; sleeping out the rest keeps the
    // caller's wait loop from spinning on it.
    SleepFor(static_cast<int64_t>(ms) - timer.elapsed());
    return false;
}

bool QtSerialBackend::SetDtr(bool on) {
    if (!IsOpen()) {
        lastError_ = EBADF;
        return false;
    }
    port_->clearError();
    bool ok = port_->setDataTerminalReady(on);
    NoteResult();
    if (!ok && lastError_ == 0) lastError_ = ENOTTY;
    return ok;
}

bool QtSerialBackend::SetRts(bool on) {
    if (!IsOpen()) {
        lastError_ = EBADF;
        return false;
    }
    port_->clearError();
    bool ok = port_->setRequestToSend(on);
    NoteResult();
    if (!ok && lastError_ == 0) lastError_ = ENOTTY;
    return ok;
}

bool QtSerialBackend::GetCts(bool& on) {
    on = false;
    if (!IsOpen()) {
        lastError_ = EBADF;
        return false;
    }
    port_->clearError();
    QSerialPort::PinoutSignals s = port_->pinoutSignals();
    NoteResult();
    if (lastError_ != 0) return false;
    on = s.testFlag(QSerialPort::ClearToSendSignal);
    return true;
}

}  // namespace isp
