/*
 * Recycles aligned heap blocks by exact size: take() returns an address just past a kHeader-byte
 * prefix recording the requested size, and give() reads that size back to keep the block for a
 * later take() of the same size. Spares are capped at kMaxSpareBytes in total, oldest dropped
 * first, and one mutex guards the list.
 */
#include "corvane/array_pool.hpp"

#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

namespace corvane {

namespace {

// aligned_alloc wants a size that is a multiple of the alignment: n 100, to 64 gives 128.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

ArrayPool::~ArrayPool() {
    for (auto& [bytes, block] : spare_) std::free(block);
}

void* ArrayPool::take(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Searched newest first, so the most recently given block of this exact size is reused;
        // base() of the next reverse iterator is the forward iterator to the same element.
        for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
            if (it->first == bytes) {
                void* block = it->second;
                spare_.erase(std::next(it).base());
                spare_bytes_ -= bytes;
                return static_cast<char*>(block) + kHeader;
            }
        }
    }
    if (bytes > static_cast<std::size_t>(-1) - 2 * kHeader) throw std::bad_alloc();
    void* block = std::aligned_alloc(kAlign, round_up(bytes + kHeader, kAlign));
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = bytes;
    return static_cast<char*>(block) + kHeader;
}

void ArrayPool::give(void* data) noexcept {
    void* block = static_cast<char*>(data) - kHeader;
    // data must come from take(); a block over the cap, or whose list entry cannot be allocated,
    // is freed instead of kept.
    const std::size_t bytes = *static_cast<std::size_t*>(block);
    std::vector<void*> released;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (bytes > kMaxSpareBytes) {
            released.push_back(block);
        } else {
            try {
                spare_.emplace_back(bytes, block);
                spare_bytes_ += bytes;
            } catch (...) {
                released.push_back(block);  // no memory for the entry: release the block
            }
            while (spare_bytes_ > kMaxSpareBytes) {
                released.push_back(spare_.front().second);
                spare_bytes_ -= spare_.front().first;
                spare_.pop_front();
            }
        }
    }
    // Freed outside the lock: free() may take long on a large block.
    for (void* b : released) std::free(b);
}

std::size_t ArrayPool::spare_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spare_bytes_;
}

std::size_t ArrayPool::spare_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spare_.size();
}

}  // namespace corvane
