#include "vorn/timing.h"

#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

namespace {

long monotonic_microseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000000L + ts.tv_nsec / 1000;
}

}  // namespace

extern "C" long vorn_span_start(void) {
    return monotonic_microseconds();
}

extern "C" long vorn_span_stop(void) {
    return monotonic_microseconds();
}

// A steady clock, not the wall clock, so that a clock change during the wait
// neither shortens nor stretches it. The io_context is private to the call:
// no thread shares timer state with another.
void timerToolWait(long microseconds) {
    if (microseconds <= 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    try {
        boost::asio::io_context io;
        boost::asio::steady_timer timer(io, deadline);
        boost::system::error_code ec;
        timer.wait(ec);
        if (!ec) return;
    } catch (...) {
        // The reactor could not be set up (out of descriptors): the caller
        // still gets its wait, and no exception crosses the C API.
    }
    std::this_thread::sleep_until(deadline);
}

extern "C" void vorn_timer_tool_wait(long microseconds) {
    timerToolWait(microseconds);
}
