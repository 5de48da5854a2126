// A second thread for work that overlaps the caller's own: a tracked
// operation computes its fingerprints (or scans its values) on it while the
// caller computes pandas' values. No Python here: a binding that holds an
// interpreter lock passes a hook that releases it around the join.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

/// One started function on its own thread. Whatever it throws is kept (not
/// rethrown) for the caller to look at after join(); the thread is joined on
/// every way out, the destructor included.
class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(); }

    /// Runs `fn` on a new thread. std::logic_error when one is still running.
    void start(std::function<void()> fn);

    /// Waits for the thread (nothing when none runs). `around_wait`, when
    /// given, is called with the wait itself: a binding releases its lock
    /// there, so the thread can take it.
    void join(const std::function<void(const std::function<void()>&)>& around_wait = {});

    /// Whether a thread was started and not yet joined.
    bool running() const noexcept { return thread_.joinable(); }

    /// What the function threw (null when it returned), once joined.
    std::exception_ptr error() const noexcept { return error_; }

    /// Rethrows what the function threw, if anything.
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::thread thread_;
    std::exception_ptr error_;
};

/// Calls task(j, scratch) for every j in [0, count), each exactly once: on
/// the calling thread and, when `parallel` and there is more than one task,
/// on one more thread taking tasks from the same counter. Each thread has
/// its own `scratch` vector to reuse across its tasks. The first error (in
/// task order) is rethrown after every task has been tried.
template <typename Scratch, typename Task>
void run_tasks(std::size_t count, bool parallel, Task&& task) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        Scratch scratch{};
        for (std::size_t j = next++; j < count; j = next++) {
            try {
                task(j, scratch);
            } catch (...) {
                errors[j] = std::current_exception();
            }
        }
    };
    if (parallel && count > 1) {
        std::thread other(drain);
        drain();
        other.join();
    } else {
        drain();
    }
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace corvane
