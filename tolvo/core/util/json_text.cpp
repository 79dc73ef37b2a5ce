#include "tolvo/core/util/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvo::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// For each ASCII byte: 0 when written as it is, else the letter of its escape ('u' for \u00XX).
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Decodes the sequence at p. Returns the code point, or -1 for an ill-formed sequence; `len` is
// the number of bytes taken: the whole sequence, or on error its maximal ill-formed subpart
// (at least one byte), so that each subpart becomes one U+FFFD.
inline int32_t decode_utf8(const unsigned char* p, const unsigned char* end, size_t& len) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    len = 1;
    return -1;
  }
  size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      len = i;
      return -1;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  len = i;
  return cp;
}

inline void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

void append_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const unsigned char* run = p;  // start of the bytes not yet copied
  auto flush = [&](const unsigned char* upto) {
    if (upto > run) out.append(reinterpret_cast<const char*>(run), size_t(upto - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kEscapes[c];
      if (e == 0 && !(ascii && c == 0x7F)) {
        ++p;
        continue;
      }
      flush(p);
      if (e == 0 || e == 'u') {
        append_u_escape(out, c);
      } else {
        out += '\\';
        out += e;
      }
      run = ++p;
      continue;
    }
    size_t len;
    const int32_t cp = decode_utf8(p, end, len);
    if (cp >= 0 && !ascii) {
      p += len;
      continue;
    }
    flush(p);
    if (cp < 0) {
      if (ascii) append_u_escape(out, 0xFFFD);
      else out += kReplacementUtf8;
    } else if (cp >= 0x10000) {
      const uint32_t v = uint32_t(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, uint32_t(cp));
    }
    p += len;
    run = p;
  }
  flush(p);
  out += '"';
}

template <class Int>
inline void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void append_scalar(std::string& out, const Json& v, bool ascii) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, v.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      append_python_float_text(out, v.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const Json::string_t&>(), ascii);
      return;
    case Json::value_t::binary: {
      // Not a JSON type; written as its list of byte values.
      const auto& bytes = v.get_ref<const Json::binary_t&>();
      out += '[';
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        append_integer(out, unsigned(bytes[i]));
      }
      out += ']';
      return;
    }
    default:  // null, discarded
      out += "null";
      return;
  }
}

// One open array or object: the container and the index of its next element.
struct Frame {
  const Json* container;
  size_t next;
  size_t size;
  bool object;
};

inline void append_newline_indent(std::string& out, int indent, size_t depth) {
  out += '\n';
  out.append(size_t(indent) * depth, ' ');
}

}  // namespace

void append_python_float_text(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = r.ptr;
  const char* e = p;
  while (e < end && *e != 'e') ++e;
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= 16) {
    out.append(sci, size_t(end - sci));  // Python's exponent form is exactly this text
    return;
  }
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  size_t n = 0;
  for (; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  if (exponent < 0) {
    out += "0.";
    out.append(size_t(-exponent - 1), '0');
    out.append(digits, n);
  } else {
    const size_t int_digits = size_t(exponent) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      out += ".0";
    } else {
      out.append(digits, int_digits);
      out += '.';
      out.append(digits + int_digits, n - int_digits);
    }
  }
}

std::string python_float_text(double value) {
  std::string out;
  append_python_float_text(out, value);
  return out;
}

void append_sanitized_utf8(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const unsigned char* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    if (decode_utf8(p, end, len) >= 0) {
      p += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    out += kReplacementUtf8;
    p += len;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), size_t(p - run));
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len = 0;
    if (decode_utf8(p, end, len) < 0) return false;
    p += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized_utf8(out, text);
  return out;
}

void append_json(std::string& out, const Json& value, const JsonTextOptions& options) {
  const bool ascii = options.ensure_ascii;
  const int indent = options.indent;
  // An explicit stack, so that deeply nested input cannot exhaust the call stack.
  std::vector<Frame> stack;

  // Writes a scalar, or opens a container (an empty one is written whole).
  auto begin_value = [&](const Json& v) {
    if (v.is_object()) {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      stack.push_back({&v, 0, v.size(), true});
    } else if (v.is_array()) {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      stack.push_back({&v, 0, v.size(), false});
    } else {
      append_scalar(out, v, ascii);
    }
  };

  begin_value(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.size) {
      const bool object = top.object;
      stack.pop_back();
      if (indent >= 0) append_newline_indent(out, indent, stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (top.next > 0) out += options.item_separator;
    if (indent >= 0) append_newline_indent(out, indent, stack.size());
    const size_t i = top.next++;
    const Json* child;
    if (top.object) {
      const auto& entry = *(top.container->get_ptr<const Json::object_t*>()->cbegin() + ptrdiff_t(i));
      append_string(out, entry.first, ascii);
      out += options.key_separator;
      child = &entry.second;
    } else {
      child = &(*top.container->get_ptr<const Json::array_t*>())[i];
    }
    begin_value(*child);  // may grow the stack: `top` is not used after this
  }
}

std::string write_json(const Json& value, const JsonTextOptions& options) {
  std::string out;
  append_json(out, value, options);
  return out;
}

}  // namespace tolvo::core
