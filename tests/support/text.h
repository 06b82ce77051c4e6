#pragma once
// Small string builders for expected values.
#include <cstddef>
#include <string>

namespace qh::test {

// `s` written `n` times in a row.
inline std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace qh::test
