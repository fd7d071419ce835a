// Result type of every operation that can fail: the value, or a finished Russian sentence.
// Any thread.
#pragma once

#include <expected>
#include <string>

namespace vornatil {

template <class T> using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

} // namespace vornatil
