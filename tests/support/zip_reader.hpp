// A reader of zip archives for the tests: every record is checked against the others, and
// stored entries yield their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil::test {

struct ZipEntry {
    std::string name;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t extra_length = 0; // of the local header and the central entry, added up
    std::string data;               // for stored entries
};

// Throws std::runtime_error when the archive is malformed or the two headers of an entry
// disagree.
std::vector<ZipEntry> read_zip(std::string_view archive);

} // namespace vornatil::test
