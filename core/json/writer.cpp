/*
 * Formats values as compact JSON appended to a string the caller owns. The append functions each
 * write one value, and Writer puts the punctuation around them: each key and value first goes
 * through before_value, which decides on the comma. The caller must keep the calls in JSON's own
 * order, with a key before each member's value and an end for each begin, since Writer does not
 * check it. Text goes through utf8_sequence_length, so invalid bytes come out as U+FFFD.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace vornatil::json {

namespace {

// Length of the valid UTF-8 sequence at text[i] (> 0), or minus the length of the maximal
// invalid subpart to be replaced by one U+FFFD (< 0), as the Unicode standard recommends.
int utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    // Only the second byte has a narrowed range. The raised lower bounds after 0xE0 and 0xF0
    // refuse overlong forms, and the 0x8F after 0xF4 refuses code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // ASCII would land here too, so callers must handle bytes below 0x80 themselves.
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(k);
        if (at >= text.size()) return -k;
        const unsigned char c = byte(at);
        const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        // The offending byte is not counted, so the caller looks at it again: E2 82 41 gives -2,
        // one replacement for the first two bytes, and then 41 is read as a plain "A".
        if (c < lo || c > hi) return -k;
    }
    return length;
}

// The shortest form that reads back exactly, in plain decimals from 1e-4 up to 1e15 (so
// timestamps read as 1700000000.0, not 1.7e+09) and in exponent form outside; the same choice
// nlohmann::json makes, so records and generic values print alike.
template <class F> void append_shortest(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Ample room: the fixed form is used only below 1e15, and the exponent form takes about two
    // dozen characters.
    char buffer[400];
    const F magnitude = std::fabs(value);
    // Zero needs its own test, as it lies below 1e-4 and would otherwise print as 0e+00.
    const bool plain = magnitude == 0 || (magnitude >= F(1e-4) && magnitude < F(1e15));
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // Keeps a whole number recognizable as a float: 5 becomes 5.0. The exponent form, such as
    // 1e+20, is left as it is.
    if (plain && text.find('.') == std::string_view::npos) out += ".0";
}

} // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Most text needs no escape: copy such runs whole.
        std::size_t run = i;
        while (run < text.size()) {
            const unsigned char r = static_cast<unsigned char>(text[run]);
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            // Back to the loop test, because the run may have reached the end of the text and the
            // code below reads text[i].
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const int length = utf8_sequence_length(text, i);
        if (length < 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD keeps the output valid UTF-8
            i += static_cast<std::size_t>(-length);
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        }
    }
    out += '"';
}

// Same replacement rule as append_string, without quotes or escapes: the bytes 61 FF 62 become
// "a", U+FFFD, "b". Valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const int length = utf8_sequence_length(text, i);
        if (length < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-length);
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        }
    }
    return out;
}

void append_double(std::string& out, double value) {
    append_shortest(out, value);
}
// Formatted as a float on purpose: widened to double first, 0.1f would print as
// 0.10000000149011612 instead of 0.1.
void append_float(std::string& out, float value) {
    append_shortest(out, value);
}

void append_int(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_uint(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// In {"a":1,"b":2} the first key finds the flag false and sets it, the 1 only clears after_key_,
// and the second key finds the flag true and writes the comma. Outside any container nothing is
// placed, so a second top-level value would follow the first without a separator.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) out_ += ',';
        has_value_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    // Pushed only after before_value, which must still see and mark the flag of the enclosing
    // container.
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    has_value_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    has_value_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += ':';
    // Tells the next before_value that this member's comma is already settled.
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
    return *this;
}

Writer& Writer::number(double value) {
    before_value();
    append_double(out_, value);
    return *this;
}

Writer& Writer::number32(float value) {
    before_value();
    append_float(out_, value);
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    before_value();
    append_int(out_, value);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    append_uint(out_, value);
    return *this;
}

Writer& Writer::string(const std::optional<std::string>& value) {
    // The explicit string_view picks the plain overload; a std::string would convert to either
    // one.
    return value ? string(std::string_view(*value)) : null();
}

Writer& Writer::number(const std::optional<double>& value) {
    return value ? number(*value) : null();
}

Writer& Writer::integer(const std::optional<std::int64_t>& value) {
    return value ? integer(*value) : null();
}

// The text goes in unchecked, so it must be exactly one complete JSON value; an empty one after a
// key would leave that key without a value.
Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

} // namespace vornatil::json
