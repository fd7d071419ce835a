/*
 * Parses an archive from its back: the end record gives the place of the central directory, and
 * each central entry leads to its local header. A Cursor reads the fields in order and throws if
 * one would pass the end of the bytes, while expect turns a broken rule into an exception. The
 * checks are strict on purpose of layout: entries must lie back to back from offset 0 in central
 * order, with nothing between them and the directory.
 */
#include "tests/support/zip_reader.hpp"

#include <stdexcept>

namespace vornatil::test {
namespace {

// Reads little-endian fields one after another, moving its position forward with each. It holds a
// view, so the archive bytes must outlive it.
class Cursor {
  public:
    Cursor(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::string text(std::size_t n) {
        need(n);
        std::string s(bytes_.substr(at_, n));
        at_ += n;
        return s;
    }
    std::size_t at() const { return at_; }

  private:
    void need(std::size_t n) const {
        // The position is checked first, so the subtraction cannot wrap, and n is never added to
        // the position, where a large value could overflow.
        if (at_ > bytes_.size() || bytes_.size() - at_ < n)
            throw std::runtime_error("zip: record runs past the end");
    }
    std::uint64_t take(int n) {
        need(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        // The first byte is the lowest: 50 4b 03 04 becomes 0x04034b50. The cast to unsigned char
        // keeps bytes from 0x80 up from being sign-extended.
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        at_ += static_cast<std::size_t>(n);
        return v;
    }
    std::string_view bytes_;
    std::size_t at_;
};

void expect(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("zip: ") + what);
}

} // namespace

std::vector<ZipEntry> read_zip(std::string_view archive) {
    // Our archives carry no comment, so the end record is the last 22 bytes.
    expect(archive.size() >= 22, "too short");
    Cursor end(archive, archive.size() - 22);
    expect(end.u32() == 0x06054b50, "no end record at the end");
    // The two reads run left to right and are two different fields: this disk's number and the
    // disk where the directory starts.
    expect(end.u16() == 0 && end.u16() == 0, "multi-disk archive");
    const std::uint16_t count = end.u16();
    expect(end.u16() == count, "entry counts differ");
    const std::uint32_t central_size = end.u32();
    const std::uint32_t central_offset = end.u32();
    expect(end.u16() == 0, "archive comment");
    // Widened before adding, so that on a 64-bit build two large 32-bit fields cannot wrap round
    // to a matching sum.
    expect(std::size_t(central_offset) + central_size == archive.size() - 22,
           "central directory does not end at the end record");

    std::vector<ZipEntry> entries;
    Cursor central(archive, central_offset);
    // Where the next local header must begin. A stored 8-byte file named "a" takes 30 + 1 + 8
    // bytes, so the entry after it must start at 39.
    std::size_t expected_offset = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        ZipEntry e;
        expect(central.u32() == 0x02014b50, "bad central signature");
        e.version_made_by = central.u16();
        e.version_needed = central.u16();
        e.flags = central.u16();
        e.method = central.u16();
        e.dos_time = central.u16();
        e.dos_date = central.u16();
        e.crc = central.u32();
        const std::uint32_t compressed = central.u32();
        const std::uint32_t size = central.u32();
        const std::uint16_t name_length = central.u16();
        const std::uint16_t extra_length = central.u16();
        const std::uint16_t comment_length = central.u16();
        expect(central.u16() == 0, "disk number");
        central.u16(); // internal attributes
        e.external_attributes = central.u32();
        const std::uint32_t offset = central.u32();
        e.name = central.text(name_length);
        // Read just to move past it; the next central entry begins after the extra field and the
        // comment.
        central.text(extra_length);
        central.text(comment_length);
        e.extra_length = extra_length;

        expect(offset == expected_offset, "entries not packed in central order");
        Cursor local(archive, offset);
        expect(local.u32() == 0x04034b50, "bad local signature");
        expect(local.u16() == e.version_needed, "local version differs");
        expect(local.u16() == e.flags, "local flags differ");
        expect(local.u16() == e.method, "local method differs");
        expect(local.u16() == e.dos_time, "local time differs");
        expect(local.u16() == e.dos_date, "local date differs");
        // Compared between the two headers, not computed from the data.
        expect(local.u32() == e.crc, "local crc differs");
        expect(local.u32() == compressed, "local compressed size differs");
        expect(local.u32() == size, "local size differs");
        const std::uint16_t local_name_length = local.u16();
        const std::uint16_t local_extra_length = local.u16();
        expect(local.text(local_name_length) == e.name, "local name differs");
        local.text(local_extra_length);
        e.extra_length = static_cast<std::uint16_t>(e.extra_length + local_extra_length);
        // The raw bytes as they lie in the archive; nothing is decompressed, so they are the
        // file's content just for method 0.
        e.data = local.text(compressed);
        if (e.method == 0) expect(compressed == size, "stored entry with two sizes");
        expected_offset = local.at();
        entries.push_back(std::move(e));
    }
    // With no entries the expected offset is still 0, so the directory must then start at the very
    // beginning.
    expect(expected_offset == central_offset, "bytes between the entries and the directory");
    return entries;
}

} // namespace vornatil::test
