// Copies and comparisons of the firmware's memory taken whole, the gaps
// between its objects included: under AddressSanitizer those gaps are
// poisoned redzones, read byte by byte with the sanitizer's checks off (the
// bytes are only compared and put back, never used); otherwise one memcpy or
// memcmp.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TREKBOX_RAW_MEMORY_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TREKBOX_RAW_MEMORY_POISONED 1
#endif
#endif

namespace trekbox::simchip::detail {

#if defined(TREKBOX_RAW_MEMORY_POISONED)
__attribute__((no_sanitize_address)) inline void read_raw(void* to, const void* from, size_t n) {
  const volatile unsigned char* src = static_cast<const unsigned char*>(from);
  unsigned char* dst = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
// Whether the n bytes at `memory` are those at `copy` (a copy read_raw took).
__attribute__((no_sanitize_address)) inline bool equal_raw(const void* memory, const void* copy, size_t n) {
  const volatile unsigned char* m = static_cast<const unsigned char*>(memory);
  const unsigned char* c = static_cast<const unsigned char*>(copy);
  for (size_t i = 0; i < n; ++i) {
    if (m[i] != c[i]) return false;
  }
  return true;
}
#else
inline void read_raw(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }
inline bool equal_raw(const void* memory, const void* copy, size_t n) { return std::memcmp(memory, copy, n) == 0; }
#endif

}  // namespace trekbox::simchip::detail
