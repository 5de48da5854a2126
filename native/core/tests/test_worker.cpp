// Unit tests of the overlapped-thread machinery: a started function runs
// once and is joined on every way out, its error is kept rather than lost or
// thrown on the wrong thread, and run_tasks runs every task exactly once
// whatever the threads and errors.
#include "corvane/worker.hpp"

#include "check.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

void worker_runs_once_and_keeps_its_error() {
    {
        Worker w;
        int runs = 0;
        w.start([&] { ++runs; });
        w.join();
        CHECK(runs == 1);
        CHECK(!w.error());
        CHECK(!w.running());
        w.join();  // a second join does nothing
        CHECK(runs == 1);
    }
    {
        Worker w;
        w.start([] { throw std::runtime_error("boom"); });
        w.join();
        CHECK(w.error() != nullptr);
        CHECK_THROWS(w.rethrow(), std::runtime_error);
        // Started again: the old error is gone.
        w.start([] {});
        w.join();
        CHECK(!w.error());
    }
    {
        // Started while running: refused, the running thread untouched.
        Worker w;
        std::atomic<bool> go{false};
        w.start([&] {
            while (!go) std::this_thread::yield();
        });
        CHECK(w.running());
        CHECK_THROWS(w.start([] {}), std::logic_error);
        go = true;
        w.join();
        CHECK(!w.error());
    }
}

void join_hook_wraps_the_wait() {
    Worker w;
    std::atomic<bool> done{false};
    w.start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done = true;
    });
    int hooked = 0;
    bool done_inside = false;
    w.join([&](const std::function<void()>& wait) {
        ++hooked;
        wait();
        done_inside = done;
    });
    CHECK(hooked == 1);
    CHECK(done_inside);  // the wait happened inside the hook
    // A hook that never waits still leaves no thread running.
    Worker lazy;
    lazy.start([] {});
    lazy.join([](const std::function<void()>&) {});
    CHECK(!lazy.running());
    // Nothing running: the hook is not called.
    Worker idle;
    idle.join([&](const std::function<void()>&) { ++hooked; });
    CHECK(hooked == 1);
}

void destructor_joins() {
    std::atomic<int> finished{0};
    {
        Worker w;
        w.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++finished;
        });
    }
    CHECK(finished == 1);
}

void run_tasks_runs_each_once() {
    for (bool parallel : {false, true}) {
        for (std::size_t count : {0u, 1u, 2u, 3u, 17u, 200u}) {
            std::vector<std::atomic<int>> seen(count);
            std::atomic<int> scratch_users{0};
            run_tasks<std::vector<int>>(count, parallel, [&](std::size_t j, std::vector<int>& scratch) {
                if (scratch.empty()) ++scratch_users;
                scratch.assign(1, 1);
                ++seen[j];
            });
            for (std::size_t j = 0; j < count; ++j) CHECK(seen[j] == 1);
            // One scratch per thread, never one per task.
            CHECK(scratch_users <= (parallel ? 2 : 1));
        }
    }
}

void run_tasks_rethrows_the_first_error_after_all() {
    for (bool parallel : {false, true}) {
        std::vector<std::atomic<int>> seen(9);
        bool caught = false;
        try {
            run_tasks<int>(9, parallel, [&](std::size_t j, int&) {
                ++seen[j];
                if (j == 7) throw std::out_of_range("seven");
                if (j == 3) throw std::invalid_argument("three");
            });
        } catch (const std::invalid_argument&) {
            caught = true;  // task 3's, the first in task order
        } catch (...) {}
        CHECK(caught);
        for (std::size_t j = 0; j < 9; ++j) CHECK(seen[j] == 1);
    }
}

}  // namespace

int main() {
    worker_runs_once_and_keeps_its_error();
    join_hook_wraps_the_wait();
    destructor_joins();
    run_tasks_runs_each_once();
    run_tasks_rethrows_the_first_error_after_all();
    return corvane::testing::check_exit_code();
}
