#include "platform/qt/qt_event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <climits>

namespace isp {

QtEventPump::QtEventPump() {
    wake_.setSingleShot(true);
    // A coarse timer may fire 5 % late, which would stretch every time-out by
    // as much; the deadline is to the millisecond.
    wake_.setTimerType(Qt::PreciseTimer);
}

void QtEventPump::Pump(uint32_t maxWaitMs) {
    if (maxWaitMs == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    // Pending events are served without waiting; otherwise the dispatcher sleeps
    // until the first event, the wake-up timer at the latest.
    wake_.start(static_cast<int>(std::min<uint32_t>(maxWaitMs, INT32_MAX)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake_.stop();
}

}  // namespace isp
