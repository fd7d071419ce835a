// Build tool: writes a zip archive of the given files with stored entries, no directory
// entries, fixed times and entries sorted by name, so that the same inputs always give the
// same bytes.
//
//   vornatil-zip OUTPUT NAME=SOURCE...
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint16_t version_needed = 10; // stored entries only
// The high byte 3 names Unix as the host system, which makes readers take the high half of the
// external attributes as a Unix mode. The low byte 20 stands for version 2.0 of the format.
constexpr std::uint16_t made_by_unix = (3 << 8) | 20;
// 1980-01-01 00:00, the earliest time the format holds.
constexpr std::uint16_t dos_time = 0;
constexpr std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;
// Regular file, rw-r--r--, in the high half as Info-ZIP reads it.
constexpr std::uint32_t unix_file_attributes = 0100644u << 16;

// Entry n is what eight shift steps make of the byte n, with the bit-reversed CRC-32 polynomial
// mixed in whenever a 1 falls out. For 128, seven shifts give 1 and the eighth gives 0xedb88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
// Computed at compile time, so a run of the tool spends nothing on it.
constexpr auto crc_table = make_crc_table();

// The usual CRC-32 of zip: the register starts with all bits set and is inverted at the end, so
// empty content gives 0.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : data)
        c = crc_table[(c ^ byte) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Low byte first, as the format demands, whatever the byte order of the machine.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One file of the archive. The first pass in main fills in crc and offset as it writes the local
// header; the second reads them for the central directory.
struct Entry {
    std::string name;
    std::string source;
    std::string content;
    std::uint32_t crc = 0;
    std::uint32_t offset = 0;
};

// Replaces the content of out. An empty file counts as read.
bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int usage() {
    std::fputs("usage: vornatil-zip OUTPUT NAME=SOURCE...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string output = argv[1];
    std::vector<Entry> entries;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto eq = arg.find('=');
        // The first '=' splits the argument, so "a=b=c" means name "a" and source "b=c"; a name
        // cannot contain '='. An empty name or source is refused, which also makes front() and
        // back() below valid.
        if (eq == 0 || eq == std::string_view::npos || eq + 1 == arg.size()) return usage();
        Entry e;
        e.name = std::string(arg.substr(0, eq));
        e.source = std::string(arg.substr(eq + 1));
        // A trailing slash would mark a folder entry, and a leading one an absolute path.
        if (e.name.back() == '/' || e.name.front() == '/') {
            std::fprintf(stderr, "vornatil-zip: not a file name: %s\n", e.name.c_str());
            return 2;
        }
        if (!read_whole(e.source, e.content)) {
            std::fprintf(stderr, "vornatil-zip: cannot read %s\n", e.source.c_str());
            return 1;
        }
        entries.push_back(std::move(e));
    }
    // Sorting makes the archive independent of the argument order and puts equal names side by
    // side for the check below. The comparison goes by bytes, so the locale has no influence.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].name == entries[i - 1].name) {
            std::fprintf(stderr, "vornatil-zip: entry given twice: %s\n", entries[i].name.c_str());
            return 2;
        }
    }

    // The end record holds the number of entries in 16 bits.
    if (entries.size() > 0xffff) {
        std::fputs("vornatil-zip: too many entries\n", stderr);
        return 1;
    }
    std::string zip;
    for (auto& e : entries) {
        // Without zip64 every size and offset must fit 32 bits; our inputs are a few kB.
        if (e.content.size() > 0xffff0000u || zip.size() > 0xffff0000u || e.name.size() > 0xffff) {
            std::fputs("vornatil-zip: archive too large\n", stderr);
            return 1;
        }
        e.crc = crc32(e.content);
        // Taken before anything of this entry is appended, so it points at the signature of its
        // local header.
        e.offset = static_cast<std::uint32_t>(zip.size());
        const auto size = static_cast<std::uint32_t>(e.content.size());
        put32(zip, local_signature);
        put16(zip, version_needed);
        put16(zip, 0); // flags
        put16(zip, 0); // stored
        put16(zip, dos_time);
        put16(zip, dos_date);
        put32(zip, e.crc);
        // Compressed and uncompressed size, equal because the content is stored as it is.
        put32(zip, size);
        put32(zip, size);
        put16(zip, static_cast<std::uint16_t>(e.name.size()));
        put16(zip, 0); // extra field
        zip += e.name;
        zip += e.content;
    }
    const auto central_offset = static_cast<std::uint32_t>(zip.size());
    // The second pass repeats the fields of each local header in the same order of entries. The
    // two must agree, so a change to a field above belongs here too.
    for (const auto& e : entries) {
        const auto size = static_cast<std::uint32_t>(e.content.size());
        put32(zip, central_signature);
        put16(zip, made_by_unix);
        put16(zip, version_needed);
        put16(zip, 0);
        put16(zip, 0);
        put16(zip, dos_time);
        put16(zip, dos_date);
        put32(zip, e.crc);
        put32(zip, size);
        put32(zip, size);
        put16(zip, static_cast<std::uint16_t>(e.name.size()));
        put16(zip, 0); // extra field
        put16(zip, 0); // comment
        put16(zip, 0); // disk
        put16(zip, 0); // internal attributes
        put32(zip, unix_file_attributes);
        // Leads a reader from the directory back to the local header.
        put32(zip, e.offset);
        zip += e.name;
    }
    // Must be taken before the end record is appended, since that is not part of the directory.
    // For one 8-byte file named "a" the directory starts at 39 and takes 46 + 1 = 47 bytes; with
    // the 22 bytes of the end record the archive has 108.
    const auto central_size = static_cast<std::uint32_t>(zip.size() - central_offset);
    put32(zip, end_signature);
    // Number of this disk, then of the disk where the directory starts.
    put16(zip, 0);
    put16(zip, 0);
    // The entries on this disk, then in the whole archive; with one disk they are the same.
    put16(zip, static_cast<std::uint16_t>(entries.size()));
    put16(zip, static_cast<std::uint16_t>(entries.size()));
    put32(zip, central_size);
    put32(zip, central_offset);
    put16(zip, 0); // comment

    // Written beside the target and renamed, so an interrupted build leaves no half archive.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
        // Closed before the check, because buffered bytes may be written just now and a full disk
        // would show up only here.
        out.close();
        if (!out) {
            std::fprintf(stderr, "vornatil-zip: cannot write %s\n", temporary.c_str());
            std::remove(temporary.c_str());
            return 1;
        }
    }
    // The temporary file is in the same folder as the target, so the rename stays on one file
    // system and replaces an older archive in one step. Until then the older one is untouched.
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "vornatil-zip: cannot rename to %s\n", output.c_str());
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
