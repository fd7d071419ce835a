// Strict base64url decoding (RFC 4648 section 5, no padding). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornatil {

// Nothing for "=" or any byte outside A-Z a-z 0-9 - _, for a length that leaves one symbol
// over, and for a last symbol whose bits beyond the encoded bytes are not zero.
std::optional<std::string> decode_base64url(std::string_view text);

} // namespace vornatil
