#include "corvane/worker.hpp"

#include <stdexcept>

namespace corvane {

void Worker::start(std::function<void()> fn) {
    if (thread_.joinable()) throw std::logic_error("Worker::start: a thread is still running");
    error_ = nullptr;
    thread_ = std::thread([this, fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            error_ = std::current_exception();
        }
    });
}

void Worker::join(const std::function<void(const std::function<void()>&)>& around_wait) {
    if (!thread_.joinable()) return;
    if (around_wait) {
        around_wait([this] { thread_.join(); });
        // A hook that did not call the wait still leaves no thread behind.
        if (thread_.joinable()) thread_.join();
    } else {
        thread_.join();
    }
}

}  // namespace corvane
