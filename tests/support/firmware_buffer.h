// A firmware buffer read from the host side of the simulated chip.
#pragma once

#include <cstddef>
#include <string>

namespace trekbox::test {

// `n` bytes of the buffer at `p` as a string, NULs included.
inline std::string buffer_text(const volatile char* p, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(p[i]);
  return s;
}

}  // namespace trekbox::test
