/*
 * Answers a yes/no question from the caller's counter while it lasts, else from the user, so one
 * Yes to All covers the next 130 calls.
 */
#include "core/host.h"

namespace isp {

bool AskUser(Host& host, const std::string& message, BoxKind kind, uint8_t& counter) {
    if (counter != 0) {
        --counter;
        return true;
    }
    BoxAnswer a = host.MessageBox(message, kind);
    if (a == BoxAnswer::Yes) {
        if (kind == BoxKind::Confirm || kind == BoxKind::Warning) counter = 3;
        return true;
    }
    if (a == BoxAnswer::YesToAll) {
        counter = 130;
        return true;
    }
    return false;
}

}  // namespace isp
