#pragma once
// The hex encoding of qarn_child's script language (err:<hex>, arg:<hex>),
// shared by the child and the tests that talk to it.

#include <string>
#include <string_view>

namespace qarn_test {

inline std::string to_hex(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace qarn_test
