#pragma once
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

namespace isp::test {

// Plays the user of modal dialogs: on each tick of a short timer, the next step
// acts on the modal window that is showing (clicks, keys, checks). A dialog left
// open after the last step is rejected after a while so that a test fails
// instead of hanging.
class ModalAnswers {
public:
    using Step = std::function<void(QWidget* dialog)>;

    explicit ModalAnswers(std::deque<Step> steps) : steps_(std::move(steps)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start(5);
        idle_.start();
    }
    ~ModalAnswers() { timer_.stop(); }

    bool Done() const { return steps_.empty(); }
    int abandoned = 0;  // dialogs rejected because no step was left

private:
    void Tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        if (steps_.empty()) {
            if (idle_.elapsed() > 2000) {
                ++abandoned;
                QMetaObject::invokeMethod(w, "reject");
            }
            return;
        }
        Step s = std::move(steps_.front());
        steps_.pop_front();
        idle_.restart();
        s(w);
    }

    std::deque<Step> steps_;
    QTimer timer_;
    QElapsedTimer idle_;
};

}  // namespace isp::test
