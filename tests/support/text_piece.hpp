// An event piece that holds its text as it is given, for tests of what pages are handed.
#pragma once

#include "desktop/state/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vornatil::test {

struct TextPiece final : EventPiece {
    TextPiece(std::uint64_t piece_id, std::string json)
        : EventPiece(piece_id), text(std::move(json)) {}
    void append_json(std::string& out) const override { out += text; }
    std::size_t size_bound() const override { return text.size(); }
    const std::string text;
};

} // namespace vornatil::test
