#pragma once
// Byte and text forms of the frame reader's checks and messages.
#include <string>
#include <string_view>

namespace tolvo::bridge {

// Bytes shown as a bytes literal: b'...', printable ASCII as itself, a backslash doubled, tab,
// line feed and carriage return as \t \n \r, any other byte as \xNN; the quote is an
// apostrophe, or a double quote when the bytes hold an apostrophe and no double quote.
std::string bytes_literal(std::string_view bytes);

// The first `n` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view text, size_t n);

}  // namespace tolvo::bridge
