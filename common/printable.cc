/*
 * Rewrites control bytes as placeholders without changing the length; Printable works on a copy,
 * MakePrintable in place on a caller's NUL-terminated buffer.
 */
#include "common/printable.h"

#include <cstring>

namespace qvt {
namespace {

void Replace(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      text[i] = ' ';
    } else if (c < 0x20 || c == 0x7F) {
      text[i] = '?';
    } else if (c == 0xC2 && i + 1 < length) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        text[i] = text[i + 1] = '?';
        ++i;
      }
    }
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out(text);
  Replace(out.data(), out.size());
  return out;
}

void MakePrintable(char* text, std::size_t size) {
  if (text == nullptr || size == 0) return;
  // strnlen stops within the buffer even when it holds no NUL.
  Replace(text, strnlen(text, size - 1));
}

}  // namespace qvt
