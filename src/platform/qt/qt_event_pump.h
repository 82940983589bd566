#pragma once
#include <cstdint>

#include <QTimer>

namespace isp {

// The event pump of both front ends. It serves Qt's pending events and, when
// none is pending, sleeps in the event dispatcher until one arrives or the time
// given is over. Everything that can end a wait arrives there: bytes on an open
// serial port (QSerialPort watches its line with a notifier of the dispatcher),
// the stop signal's notifier, the 100 ms timer, window events, and whatever a
// USB backend posts when a report comes. So a wait costs nothing while the line
// is quiet and sees a reply as soon as it comes.
class QtEventPump {
public:
    QtEventPump();
    void Pump(uint32_t maxWaitMs);

private:
    QTimer wake_;
};

}  // namespace isp
