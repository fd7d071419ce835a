#include "desktop/shell/page_events.hpp"

#include "tests/support/text_piece.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornatil {
namespace {

using test::TextPiece;

// Text that only a string escape carries through: quotes, backslashes, control bytes, NUL,
// U+2028 and non-ASCII; about `size` bytes of it, valid UTF-8 as every piece's text is.
std::shared_ptr<const TextPiece> piece(std::uint64_t id, std::size_t size) {
    const std::string unit =
        std::string("\"\\ \x01 ") + '\0' + " \u2028 ё " + std::to_string(id) + " ";
    std::string text;
    while (text.size() < size)
        text += unit;
    return std::make_shared<const TextPiece>(id, std::move(text));
}

struct Handed {
    nlohmann::json event; // ["text", {added}, [kept]]
    std::vector<nlohmann::json> ahead;
    std::vector<std::size_t> ahead_sizes;
};

Handed hand(std::vector<std::uint64_t>& held, const EventText& payload) {
    Handed handed;
    std::string out = "[";
    append_pieced(out, held, payload, [&](std::string batch) {
        handed.ahead_sizes.push_back(batch.size());
        handed.ahead.push_back(nlohmann::json::parse(batch));
    });
    out += "]";
    handed.event = nlohmann::json::parse(out);
    return handed;
}

// Every piece a page lacks reaches it once, its text byte for byte: with the event when there is
// little of it, ahead of it in batches of about 512 KiB when there is much (a piece larger than
// that alone in its batch), and none again while the page holds it.
TEST(PageEvents, HandsEachMissingPieceOnceByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        bool ahead;
    };
    const std::vector<Case> cases = {
        {"a few small", {10, 300, 7}, false},
        {"under the limit", std::vector<std::size_t>(20, 10000), false},
        {"over it", std::vector<std::size_t>(30, 10000), true},
        {"one larger than a batch among small", {5000, 700000, 5000, 5000}, true},
        {"many", std::vector<std::size_t>(400, 12000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<const TextPiece>> pieces;
        std::vector<EventText::Part> parts = {std::string(R"({"s":[)")};
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            pieces.push_back(piece(100 + i, c.sizes[i]));
            if (i > 0) parts.emplace_back(std::string(","));
            parts.emplace_back(pieces.back());
        }
        parts.emplace_back(std::string("]}"));
        const EventText payload{parts};

        std::vector<std::uint64_t> held;
        const Handed first = hand(held, payload);
        EXPECT_EQ(!first.ahead.empty(), c.ahead);
        nlohmann::json got = nlohmann::json::object();
        for (std::size_t b = 0; b < first.ahead.size(); ++b) {
            // Only a batch of one piece is larger than the limit, by the escaped text.
            if (first.ahead[b].size() > 1) {
                EXPECT_LE(first.ahead_sizes[b], 512u * 1024u);
            }
            got.update(first.ahead[b]);
        }
        if (!first.ahead.empty()) {
            EXPECT_EQ(first.event[1], nlohmann::json::object());
        }
        got.update(first.event[1]);
        ASSERT_EQ(got.size(), pieces.size());
        std::vector<std::uint64_t> kept;
        for (const auto& p : pieces) {
            EXPECT_TRUE(got[std::to_string(p->id)].get<std::string>() == p->text) << p->id;
            kept.push_back(p->id);
        }
        if (!first.ahead.empty()) {
            EXPECT_EQ(first.event[2].get<std::vector<std::uint64_t>>(), kept);
        }

        const Handed again = hand(held, payload);
        EXPECT_TRUE(again.ahead.empty());
        EXPECT_EQ(again.event[1], nlohmann::json::object());
        EXPECT_EQ(again.event[2].get<std::vector<std::uint64_t>>(), kept);
        EXPECT_EQ(again.event[0], first.event[0]);
    }
}

// The size a batch is cut by, counted on vectors, is the plain count byte by byte: for every
// byte, and across the blocks it is counted in.
TEST(PageEvents, SizesTextAsTheByteByByteCount) {
    const auto plain = [](std::string_view json) {
        std::size_t size = 26 + json.size();
        for (const char c : json) {
            const auto byte = static_cast<unsigned char>(c);
            size += byte < 0x20 ? 5 : byte >= 0x80 ? 2 : c == '"' || c == '\\' ? 1 : 0;
        }
        return size;
    };
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    std::vector<std::string> texts = {"", "a", every};
    std::string long_text;
    while (long_text.size() < 3 * 65536 + 17)
        long_text += every;
    texts.push_back(long_text);
    texts.push_back(std::string(65536, '"') + std::string(65537, '\x01'));
    for (const auto& text : texts)
        EXPECT_EQ(added_size(text), plain(text)) << text.size();
}

} // namespace
} // namespace vornatil
