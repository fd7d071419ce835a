// UTF-8 text without the C locale: decoding, Unicode white space and lower case. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornatil::text {

inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

// Decodes the sequence at text[i] and advances i; a byte that starts no valid sequence
// yields invalid_code_point and advances by one.
char32_t decode_utf8(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// Trims Unicode white space at both ends; bytes that are no valid UTF-8 count as non-blank.
std::string_view trim_white_space(std::string_view text);

// Unicode simple lower-case mapping of the Latin, Greek, Cyrillic, Armenian and Georgian
// letters (other scripts kept), with the final sigma and the dotted capital I; bytes that are
// no valid UTF-8 pass through unchanged.
std::string lower_case(std::string_view text);

} // namespace vornatil::text
