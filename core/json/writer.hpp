// The one writer of the program's own JSON: compact, declared member order, absent or
// non-finite values as null, floats in the shortest form that reads back exactly, whole floats
// with ".0", strings with the standard escapes and raw UTF-8. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil::json {

void append_string(std::string& out, std::string_view text);
// The text with every invalid UTF-8 subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Shortest round-trip form; whole values get ".0"; NaN and infinities become null.
void append_double(std::string& out, double value);
// Shortest round-trip form of a 32-bit float, same rules as append_double.
void append_float(std::string& out, float value);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

// Streaming writer for records: the caller emits members in their declared order and the
// writer places the commas.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& null();
    Writer& boolean(bool value);
    Writer& string(std::string_view value);
    Writer& number(double value);
    Writer& number32(float value);
    Writer& integer(std::int64_t value);
    Writer& unsigned_integer(std::uint64_t value);
    Writer& string(const std::optional<std::string>& value);
    Writer& number(const std::optional<double>& value);
    Writer& integer(const std::optional<std::int64_t>& value);
    // Inserts already-written JSON text as one value.
    Writer& raw(std::string_view json_text);

    std::string& out() { return out_; }

  private:
    void before_value();

    std::string& out_;
    // One flag per open container: whether a value has been written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

} // namespace vornatil::json
