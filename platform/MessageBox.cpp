/*
 * Routes every message box to one process-wide handler, swapped under a lock, or to standard error
 * when none is installed.
 */
#include "platform/MessageBox.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace {

std::mutex HandlerLock;
TMessageBoxHandler Handler;

}  // namespace

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(HandlerLock);
    return std::exchange(Handler, std::move(handler));
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
    TMessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(HandlerLock);
        // The handler is copied so that the call runs outside the lock; a handler may then install
        // another handler or show a box itself.
        handler = Handler;
    }
    if (!handler) {
        std::cerr << caption << ": " << text << std::endl;
        return 0;
    }
    return handler(owner, text, caption, flags);
}
