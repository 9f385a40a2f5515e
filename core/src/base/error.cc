/*
 * Builds error texts in Python's style and turns errno values into typed exceptions.
 * throw_os_error quotes the path through py_quote, while shortened and refuse_embedded_nul serve
 * callers on their own.
 */
#include "zema/base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zema {

std::string py_quote(const std::string& text) {
  // Double quotes are used only when they avoid escaping: it's becomes "it's", but text holding
  // both kinds keeps single quotes and escapes the inner ones.
  const bool use_double =
      text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char ch : text) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
          out += static_cast<char>(ch);
        }
    }
  }
  out += q;
  return out;
}

std::string shortened(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Counts lead bytes only, so the cut never falls inside a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Text of exactly kQuotedChars characters returns whole; one more triggers the cut.
    if (chars++ == kQuotedChars) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

void refuse_embedded_nul(std::string_view path) {
  // C file calls stop at the first NUL and would act on a shorter path.
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

void throw_os_error(int err, const std::string& path) {
  std::string msg = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), py_quote(path));
  switch (err) {
    case ENOENT: throw FileNotFoundError(msg);
    case EEXIST: throw FileExistsError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    case EISDIR: throw IsADirectoryError(msg);
    default: throw OSError(msg);
  }
}

}  // namespace zema
