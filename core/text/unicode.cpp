#include "core/text/unicode.hpp"

#include <cstdint>
#include <vector>

namespace vornatil::text {

// Decodes the sequence at text[i] and advances i; a byte that starts no valid sequence
// yields invalid_code_point and advances by one.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
        ++i;
        return invalid_code_point;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k > 1 && (byte(i + k) < 0x80 || byte(i + k) > 0xBF)) {
            ++i;
            return invalid_code_point;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode White_Space.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

namespace {

// Upper-case letters and their lower-case forms: a range maps with one delta, either every
// code point (step 1) or every other one from `first` (step 2, the alternating pairs).
struct CaseRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t step;
};

// Unicode 14 simple lower-case mapping (with ASCII handled apart) of Latin-1, Latin Extended-A
// and -B, Greek and Coptic, Cyrillic and its Supplement, Armenian, Georgian, Latin Extended
// Additional, Greek Extended, the letter-like symbols and the full-width Latin letters.
// Letters of other scripts are kept as they are.
constexpr CaseRange case_ranges[] = {
    {0x00C0, 0x00D6, 32, 1},    {0x00D8, 0x00DE, 32, 1},    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},     {0x0139, 0x0147, 1, 2},     {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},  {0x0179, 0x017D, 1, 2},     {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},     {0x0186, 0x0186, 206, 1},   {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},   {0x018B, 0x018B, 1, 1},     {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},   {0x0190, 0x0190, 203, 1},   {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},   {0x0194, 0x0194, 207, 1},   {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},   {0x0198, 0x0198, 1, 1},     {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},   {0x019F, 0x019F, 214, 1},   {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},   {0x01A7, 0x01A7, 1, 1},     {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},     {0x01AE, 0x01AE, 218, 1},   {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},   {0x01B3, 0x01B5, 1, 2},     {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},     {0x01BC, 0x01BC, 1, 1},     {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},     {0x01C7, 0x01C7, 2, 1},     {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},     {0x01CB, 0x01DB, 1, 2},     {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},     {0x01F2, 0x01F4, 1, 2},     {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},   {0x01F8, 0x021E, 1, 2},     {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},     {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},  {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},  {0x0244, 0x0244, 69, 1},    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},     {0x0370, 0x0372, 1, 2},     {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},   {0x0386, 0x0386, 38, 1},    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},    {0x038E, 0x038F, 63, 1},    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},    {0x03CF, 0x03CF, 8, 1},     {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},   {0x03F7, 0x03F7, 1, 1},     {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},     {0x03FD, 0x03FF, -130, 1},  {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},    {0x0460, 0x0480, 1, 2},     {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},    {0x04C1, 0x04CD, 1, 2},     {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},    {0x10A0, 0x10C5, 7264, 1},  {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},  {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},     {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},    {0x1F18, 0x1F1D, -8, 1},    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},    {0x1F48, 0x1F4D, -8, 1},    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},    {0x1F88, 0x1F8F, -8, 1},    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},    {0x1FB8, 0x1FB9, -8, 1},    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},    {0x1FC8, 0x1FCB, -86, 1},   {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},    {0x1FDA, 0x1FDB, -100, 1},  {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},  {0x1FEC, 0x1FEC, -7, 1},    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},  {0x1FFC, 0x1FFC, -9, 1},    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0xFF21, 0xFF3A, 32, 1}};

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    // Pair ranges interleave, so every range is looked at.
    for (const CaseRange& range : case_ranges) {
        if (cp >= range.first && cp <= range.last &&
            (range.step == 1 || (cp - range.first) % 2 == 0))
            return static_cast<char32_t>(static_cast<std::int32_t>(cp) + range.delta);
    }
    return cp;
}

// Letters with case, for the final-sigma rule: the upper-case letters of the table and the
// lower-case letters of the same scripts.
bool is_cased(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    if (simple_lower(cp) != cp) return true;
    return (cp >= 0xDF && cp <= 0x24F && cp != 0xF7) || (cp >= 0x3AC && cp <= 0x3FF) ||
           (cp >= 0x430 && cp <= 0x52F) || (cp >= 0x561 && cp <= 0x587) ||
           (cp >= 0x1E00 && cp <= 0x1FFF) || (cp >= 0xFF41 && cp <= 0xFF5A);
}

// Bytes that start no valid sequence travel beyond the Unicode range and come out unchanged.
constexpr char32_t raw_byte_base = 0x110000;

} // namespace

std::string lower_case(std::string_view text) {
    std::vector<char32_t> cps;
    cps.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = decode_utf8(text, i);
        cps.push_back(
            cp == invalid_code_point ? raw_byte_base + static_cast<unsigned char>(text[at]) : cp);
    }
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t cp = cps[k];
        if (cp >= raw_byte_base) {
            out += static_cast<char>(cp - raw_byte_base);
        } else if (cp == 0x0130) {
            // Capital I with dot above keeps its dot: "i" + combining dot above.
            out += 'i';
            append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            // Capital sigma ends a word as the final form.
            const bool after_letter = k > 0 && cps[k - 1] < raw_byte_base && is_cased(cps[k - 1]);
            const bool before_letter =
                k + 1 < cps.size() && cps[k + 1] < raw_byte_base && is_cased(cps[k + 1]);
            append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode_utf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        std::size_t next = start;
        const char32_t cp = decode_utf8(text, next);
        if (next != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace vornatil::text
