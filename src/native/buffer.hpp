// native/buffer.hpp: 64-byte aligned arrays that can be handed on without a copy.
//
// States and matrices live in an aligned_array. release() gives up ownership of the memory, which the new
// owner (a NumPy array's capsule, say) frees with aligned_array::free. On Linux, arrays of 4 MiB and more are
// placed on 2 MiB boundaries and offered transparent huge pages: the kernels touch amplitudes far apart, and
// with 4 KiB pages most of those touches would miss the TLB.
#pragma once

#include "native/export.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace native NATIVE_EXPORT {

template <class T>
class aligned_array {
public:
    static constexpr size_t alignment = 64;

    aligned_array() = default;

    /// n elements, uninitialised. Throws std::bad_alloc when the size cannot be represented or allocated.
    explicit aligned_array(size_t n) : size_(n) {
        constexpr size_t huge_page = size_t(1) << 21;
        if (n > (SIZE_MAX - huge_page) / sizeof(T)) throw std::bad_alloc();
        const size_t align = n * sizeof(T) >= 2 * huge_page ? huge_page : alignment;
        const size_t bytes = (n * sizeof(T) + align - 1) / align * align;
        ptr_.reset(static_cast<T*>(std::aligned_alloc(align, bytes ? bytes : align)));
        if (!ptr_) throw std::bad_alloc();
#if defined(__linux__)
        if (align == huge_page) madvise(ptr_.get(), bytes, MADV_HUGEPAGE);
#endif
    }

    T* data() { return ptr_.get(); }
    const T* data() const { return ptr_.get(); }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return ptr_[i]; }
    const T& operator[](size_t i) const { return ptr_[i]; }
    std::span<T> span() { return {data(), size_}; }
    std::span<const T> span() const { return {data(), size_}; }

    /// Gives up the memory; free it with aligned_array::free.
    T* release() {
        size_ = 0;
        return ptr_.release();
    }
    static void free(void* p) { std::free(p); }

private:
    struct deleter {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T[], deleter> ptr_;
    size_t size_ = 0;
};

}  // namespace native
