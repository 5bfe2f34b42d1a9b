// gedcom/big_memory.h — large arrays for the parser (internal to the gedcom module).
//
// Big trees allocate tens of megabytes at once. Fresh memory is faulted in page by page, and on
// virtual machines a 4 KiB fault is expensive, so these arrays come straight from mmap, are
// advised to use transparent huge pages, and can be reserved generously up front: pages that are
// never touched cost nothing, and anonymous pages start out zeroed.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace gedcom_helper::detail {

// Asks for huge pages on the 2 MiB-aligned part of [p, p + bytes) (for memory from any allocator).
void advise_huge_pages(void* p, std::size_t bytes);

// Anonymous, zero-filled memory from mmap; unmapped on destruction.
class BigMemory {
  public:
    BigMemory() = default;
    explicit BigMemory(std::size_t bytes);
    ~BigMemory();
    BigMemory(BigMemory&& o) noexcept : ptr_(o.ptr_), bytes_(o.bytes_) {
        o.ptr_ = nullptr;
        o.bytes_ = 0;
    }
    BigMemory& operator=(BigMemory&& o) noexcept;
    BigMemory(const BigMemory&) = delete;
    BigMemory& operator=(const BigMemory&) = delete;

    void* get() const { return ptr_; }
    std::size_t size() const { return bytes_; }
    // Grows to at least `bytes`, keeping the contents (the mapping may move).
    void grow(std::size_t bytes);

  private:
    void* ptr_ = nullptr;
    std::size_t bytes_ = 0;
};

// A growable array of trivially copyable values in BigMemory.
template <class T>
class BigArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    BigArray() = default;
    explicit BigArray(std::size_t capacity) { reserve(capacity); }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        if (mem_.get() == nullptr) {
            mem_ = BigMemory(capacity * sizeof(T));
        } else {
            mem_.grow(capacity * sizeof(T));
        }
        data_ = static_cast<T*>(mem_.get());
        capacity_ = mem_.size() / sizeof(T);
    }
    // Makes the first n elements valid. Memory never used before reads as zero; memory given
    // up by an earlier, smaller resize keeps its old bytes.
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    void push_back(const T& v) {
        if (size_ == capacity_) reserve(capacity_ < 1024 ? 1024 : capacity_ * 2);
        data_[size_++] = v;
    }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    BigMemory mem_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace gedcom_helper::detail
