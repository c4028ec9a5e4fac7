// In a sanitised build the sanitiser's run-time library replaces the global
// operator new, and libVELHost's replacement is never called (see
// hostsim/runtime/Allocations.cpp): a GlobalNew fault could not strike the
// module's own records and containers. A test executable comes before the
// sanitiser in the lookup order, so it replaces the single-object operators
// here with ones that ask velhost::faults::OnGlobalNew first and then use
// malloc, which the sanitiser still watches. The array forms stay the
// sanitiser's, each paired with its own delete.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "velhost/Faults.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEPMRL_SANITISED_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEPMRL_SANITISED_NEW 1
#endif
#endif

#ifdef KEPMRL_SANITISED_NEW

namespace {

void* Allocate(std::size_t size, std::size_t alignment) {
  velhost::faults::OnGlobalNew();
  if (size == 0) size = 1;
  for (;;) {
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
      block = nullptr;
    }
    if (block) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, static_cast<std::size_t>(alignment));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

#endif
