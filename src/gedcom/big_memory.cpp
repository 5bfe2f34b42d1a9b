/*
 * Backs BigMemory with anonymous private mappings. The constructor maps, grow resizes with mremap,
 * and the destructor and move assignment unmap. Every path that ends at 2 MiB or more asks for
 * transparent huge pages.
 */
#include "gedcom/big_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace gedcom_helper::detail {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) {
    auto start = reinterpret_cast<std::uintptr_t>(p);
    // first rounds the start up to 2 MiB and last rounds the end down. For example, start 0x1ff000
    // with 8 KiB gives first = last = 0x200000, so nothing is advised.
    std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    std::uintptr_t last = (start + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

BigMemory::BigMemory(std::size_t bytes) {
    // A zero length becomes one byte because mmap rejects a length of zero.
    bytes = bytes == 0 ? 1 : bytes;
    void* p =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (bytes >= HUGE_PAGE) ::madvise(p, bytes, MADV_HUGEPAGE);
    ptr_ = p;
    bytes_ = bytes;
}

BigMemory::~BigMemory() {
    if (ptr_ != nullptr) ::munmap(ptr_, bytes_);
}

BigMemory& BigMemory::operator=(BigMemory&& o) noexcept {
    if (this != &o) {
        if (ptr_ != nullptr) ::munmap(ptr_, bytes_);
        ptr_ = o.ptr_;
        bytes_ = o.bytes_;
        o.ptr_ = nullptr;
        o.bytes_ = 0;
    }
    return *this;
}

void BigMemory::grow(std::size_t bytes) {
    if (bytes <= bytes_) return;
    if (ptr_ == nullptr) {
        *this = BigMemory(bytes);
        return;
    }
    // MREMAP_MAYMOVE lets the kernel move the mapping, so any pointer taken from get() before grow
    // is stale afterwards.
    void* p = ::mremap(ptr_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (bytes >= HUGE_PAGE) ::madvise(p, bytes, MADV_HUGEPAGE);
    ptr_ = p;
    bytes_ = bytes;
}

}  // namespace gedcom_helper::detail
