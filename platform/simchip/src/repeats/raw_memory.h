// Copies of the firmware's memory taken whole, the gaps between its objects
// included: under AddressSanitizer those gaps are poisoned redzones, read
// byte by byte with the sanitizer's checks off (the bytes are only compared
// and put back, never used); otherwise one memcpy.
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
#else
inline void read_raw(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }
#endif

}  // namespace trekbox::simchip::detail
