// Scratch memory for every layer: sizes rounded to blocks, the huge-page hint, an aligned buffer
// and a small buffer that lives on the stack. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace velkar::detail {

// value rounded up to a multiple of step (step > 0), and value / step rounded up.
constexpr std::size_t roundUp(std::size_t value, std::size_t step) noexcept {
    return (value + step - 1) / step * step;
}
constexpr std::size_t ceilDiv(std::size_t value, std::size_t step) noexcept {
    return (value + step - 1) / step;
}

// The size of a transparent huge page on x86-64.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [p, p + bytes) with huge pages, where
// transparent huge pages are enabled on request: a large buffer then takes a few page faults
// instead of one per 4 KiB, and every pass over it fewer TLB misses. Only a hint: changes no byte
// and never fails.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

// Where an AlignedBuffer lies: on a 64-byte cache line, or, once it is half a huge page or more,
// in whole huge pages of its own with the huge-page hint.
enum class Pages { line, huge };

// count elements of a trivial type T, uninitialised, on a 64-byte boundary, or in whole huge
// pages (Pages::huge, for count * sizeof(T) of half a huge page or more). Empty when made with
// no count; movable, not copyable. Throws std::bad_alloc when the memory cannot be had,
// count * sizeof(T) past what can be addressed included.
template <class T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    AlignedBuffer() noexcept = default;
    explicit AlignedBuffer(std::size_t count, Pages pages = Pages::line) {
        if (count > (SIZE_MAX - kHugePageBytes) / sizeof(T)) throw std::bad_alloc();
        std::size_t bytes = count * sizeof(T);
        const bool huge = pages == Pages::huge && bytes >= kHugePageBytes / 2;
        if (huge) bytes = roundUp(bytes, kHugePageBytes);
        const std::align_val_t alignment{huge ? kHugePageBytes : 64};
        data_.reset(static_cast<T*>(::operator new(bytes > 0 ? bytes : 1, alignment)));
        data_.get_deleter().alignment = alignment;
        if (huge) adviseHugePages(data_.get(), bytes);
        size_ = count;
    }
    T* get() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    struct Delete {
        std::align_val_t alignment{64};
        void operator()(T* p) const noexcept { ::operator delete(p, alignment); }
    };
    std::unique_ptr<T, Delete> data_;
    std::size_t size_ = 0;
};

// count elements of a trivial type T, uninitialised: on the stack (64-byte aligned) when count is
// at most Inline, else in an AlignedBuffer. For the per-call scratch of small operations, which
// then touch no allocator. Throws std::bad_alloc.
template <class T, std::size_t Inline>
class InlineBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit InlineBuffer(std::size_t count) : count_(count) {
        if (count > Inline) {
            heap_ = AlignedBuffer<T>(count);
            data_ = heap_.get();
        } else {
            data_ = reinterpret_cast<T*>(inline_);
        }
    }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return count_; }
    // Element i made from value (the storage holds no object until then).
    void set(std::size_t i, const T& value) noexcept { std::construct_at(data_ + i, value); }

private:
    alignas(64) unsigned char inline_[Inline * sizeof(T)];
    AlignedBuffer<T> heap_;
    T* data_ = nullptr;
    std::size_t count_;
};

}  // namespace velkar::detail
