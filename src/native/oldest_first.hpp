// native/oldest_first.hpp: which key was stored earliest, in O(log n) per change.
//
// Keys carry a stored-at time and an insertion number: a new key is numbered after every key before it,
// and storing a key again renews its time but keeps its number (as an insertion-ordered map keeps a
// replaced key in place). `oldest()` is the key with the smallest time, ties going to the smallest
// number. A binary min-heap holds (time, number, key); entries made stale by a renewal or an erase stay
// in it until they reach the top, and the heap is rebuilt from the live keys when stale entries
// outnumber them.
#pragma once

#include "native/export.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace native NATIVE_EXPORT {

class oldest_first {
public:
    /// Records `key` as stored at `time` (not NaN).
    void store(std::string_view key, double time) {
        auto [it, added] = live_.try_emplace(std::string(key), entry{time, next_});
        if (added) {
            ++next_;
        } else {
            it->second.time = time;
        }
        if (heap_.size() >= 2 * live_.size() + 64) {
            rebuild();
        } else {
            heap_.push_back({time, it->second.number, it->first});
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }

    void erase(std::string_view key) {
        auto it = live_.find(std::string(key));
        if (it != live_.end()) live_.erase(it);
        if (heap_.size() > 2 * live_.size() + 64) rebuild();
    }

    /// The earliest stored key, or nothing when empty.
    std::optional<std::string> oldest() {
        while (!heap_.empty()) {
            const node& top = heap_.front();
            auto it = live_.find(top.key);
            if (it != live_.end() && it->second.number == top.number && it->second.time == top.time) return top.key;
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
        }
        return std::nullopt;
    }

    void clear() {
        live_.clear();
        heap_.clear();
    }

    std::size_t size() const { return live_.size(); }

private:
    struct entry {
        double time;
        std::uint64_t number;
    };
    struct node {
        double time;
        std::uint64_t number;
        std::string key;
    };
    // std::push_heap keeps the largest on top under `less`; ordering by "later" puts the earliest there.
    static bool later(const node& a, const node& b) { return a.time != b.time ? a.time > b.time : a.number > b.number; }

    void rebuild() {
        heap_.clear();
        for (const auto& [key, e] : live_) heap_.push_back({e.time, e.number, key});
        std::make_heap(heap_.begin(), heap_.end(), later);
    }

    std::unordered_map<std::string, entry> live_;
    std::vector<node> heap_;
    std::uint64_t next_ = 0;
};

}  // namespace native
