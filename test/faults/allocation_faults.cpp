// The allocation-failure build of the addon (cmake -DGIFSMITH_ALLOC_FAULTS=ON,
// see scripts/test-faults.sh): the global operator new, replaced inside the
// addon alone (it is linked -Bsymbolic, so its own calls bind here and the
// engine's never do), can be told to fail one allocation, the n-th from
// now, on whichever thread makes it. The export allocationFault(n) arms it
// (n < 0 disarms) and tells whether the arming before failed an allocation.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"

namespace {

std::atomic<long> until_failure{-1};  // allocations left before the one that fails
std::atomic<bool> failed{false};

bool fail_now() noexcept {
  long n = until_failure.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (until_failure.compare_exchange_weak(n, n - 1)) {
      if (n != 0) return false;
      failed = true;
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t size, std::size_t alignment = 0) noexcept {
  if (fail_now()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

gifsmith::Result<bool> allocation_fault(int64_t n) {
  const bool was = failed.exchange(false);
  until_failure = n < 0 ? -1 : static_cast<long>(n);
  return was;
}

napi_value allocation_fault_call(napi_env env, napi_callback_info info) noexcept {
  using namespace gifsmith::binding;
  return function<&allocation_fault, kind::I64>(env, info);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace gifsmith {

binding::FunctionExport allocation_fault_export() {
  return {"allocationFault", "allocationFault", allocation_fault_call};
}

}  // namespace gifsmith
