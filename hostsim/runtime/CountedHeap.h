#pragma once
// The runtime's own heap blocks (list storage), counted like operator new's
// by the allocation counters of the host-application API (Allocations.cpp).
// Same contracts as malloc, realloc and free.

#include <cstddef>

namespace velhost::detail {

void* CountedMalloc(std::size_t size) noexcept;
void* CountedRealloc(void* block, std::size_t size) noexcept;
void CountedFree(void* block) noexcept;

}  // namespace velhost::detail
