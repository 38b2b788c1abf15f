// The global allocation functions replaced with malloc/free for a whole test
// program, failing the allocation that brings an armed countdown to zero.
// Include it in exactly one source file of the program.
//
//   failing_allocator::countdown = n;   the nth allocation from now fails
//   failing_allocator::failed           whether an armed allocation failed
#ifndef QARVO_TEST_FAILING_ALLOCATOR_H
#define QARVO_TEST_FAILING_ALLOCATOR_H

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_allocator {
std::atomic<long> countdown{0};
std::atomic<bool> failed{false};

bool should_fail() {
  if (countdown.load() <= 0) return false;
  if (--countdown == 0) {
    failed = true;
    return true;
  }
  return false;
}
}  // namespace failing_allocator

// GCC still pairs new with the library's delete when it inlines a call and
// warns about free() on a pointer from new; with both replaced, that pairing
// is ours and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (failing_allocator::should_fail()) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (failing_allocator::should_fail()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
