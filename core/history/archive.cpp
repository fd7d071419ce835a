#include "core/history/archive.hpp"

#include "core/json/writer.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace vornatil {

std::string series_key(std::string_view provider, std::string_view window_id) {
    std::string key;
    key.reserve(provider.size() + 1 + window_id.size());
    key.append(provider).append(1, '|').append(window_id);
    return key;
}

namespace {

// Samples and hours make up nearly the whole file, so their fixed member names go in as
// literal text; the writer still places the comma before each object.
void append_sample(std::string& out, const Sample& sample) {
    out += R"({"date":)";
    json::append_double(out, sample.date);
    out += R"(,"usedPercent":)";
    json::append_double(out, sample.usedPercent);
    out += sample.startsSegment ? R"(,"startsSegment":true,"transition":)"
                                : R"(,"startsSegment":false,"transition":)";
    if (sample.transition)
        json::append_string(out, *sample.transition);
    else
        out += "null";
    out += '}';
}

void append_hour(std::string& out, const Hour& hour) {
    out += R"({"start":)";
    json::append_double(out, hour.start);
    out += R"(,"used":)";
    json::append_double(out, hour.used);
    out += R"(,"seconds":)";
    json::append_double(out, hour.seconds);
    out += '}';
}

} // namespace

void serialize_samples(json::Writer& writer, const std::vector<Sample>& samples) {
    writer.key("samples").begin_array();
    for (const Sample& sample : samples)
        append_sample(writer.raw("").out(), sample);
    writer.end_array();
}

void serialize_duration_minutes(json::Writer& writer, const std::optional<std::int64_t>& minutes) {
    writer.key("durationMinutes").integer(minutes);
}

namespace {

void serialize_series(json::Writer& writer, const Series& series) {
    writer.begin_object()
        .key("provider")
        .string(std::string_view(series.provider))
        .key("windowId")
        .string(std::string_view(series.windowId))
        .key("accountDigest")
        .string(std::string_view(series.accountDigest));
    serialize_duration_minutes(writer, series.durationMinutes);
    writer.key("resetsAt").number(series.resetsAt);
    serialize_samples(writer, series.samples);
    writer.key("hours").begin_array();
    for (const Hour& hour : series.hours)
        append_hour(writer.raw("").out(), hour);
    writer.end_array().key("timeZone").string(std::string_view(series.timeZone)).end_object();
}

} // namespace

void serialize_archive(std::string& out, const Archive& archive) {
    std::size_t estimate = 32;
    for (const auto& [key, series] : archive.series)
        estimate += 256 + key.size() + series.samples.size() * 96 + series.hours.size() * 64;
    out.reserve(out.size() + estimate);
    json::Writer writer(out);
    writer.begin_object().key("version").unsigned_integer(archive.version);
    writer.key("series").begin_object();
    for (const auto& [key, series] : archive.series) {
        writer.key(key);
        serialize_series(writer, series);
    }
    writer.end_object().end_object();
}

namespace {

using Json = nlohmann::json;

// Where the reader stands: the kind of the innermost open container it reads into.
enum class Place : std::uint8_t {
    top,
    root,
    root_array, // [version, series], the sequence form of the root
    series_map,
    series,
    samples,
    sample,
    hours,
    hour,
};

// The member whose value comes next.
enum class Field : std::uint8_t {
    none,
    unknown,
    version,
    series_map,
    series_entry,
    provider,
    window_id,
    account_digest,
    duration_minutes,
    resets_at,
    samples,
    hours,
    time_zone,
    date,
    used_percent,
    starts_segment,
    transition,
    start,
    used,
    seconds,
};

struct Frame {
    Place place;
    std::uint32_t seen = 0;
    // Names outside the record's own, kept only to refuse one given twice.
    std::vector<std::string> other_names;
};

constexpr std::uint32_t bit(Field field) {
    return 1u << static_cast<unsigned>(field);
}

constexpr std::uint32_t root_required = bit(Field::version) | bit(Field::series_map);
constexpr std::uint32_t series_required = bit(Field::provider) | bit(Field::window_id) |
                                          bit(Field::account_digest) | bit(Field::time_zone) |
                                          bit(Field::samples) | bit(Field::hours);
constexpr std::uint32_t sample_required =
    bit(Field::date) | bit(Field::used_percent) | bit(Field::starts_segment);
constexpr std::uint32_t hour_required = bit(Field::start) | bit(Field::used) | bit(Field::seconds);

Field field_of(Place place, std::string_view name) {
    switch (place) {
    case Place::root:
        if (name == "version") return Field::version;
        if (name == "series") return Field::series_map;
        break;
    case Place::series:
        if (name == "provider") return Field::provider;
        if (name == "windowId") return Field::window_id;
        if (name == "accountDigest") return Field::account_digest;
        if (name == "durationMinutes") return Field::duration_minutes;
        if (name == "resetsAt") return Field::resets_at;
        if (name == "samples") return Field::samples;
        if (name == "hours") return Field::hours;
        if (name == "timeZone") return Field::time_zone;
        break;
    case Place::sample:
        if (name == "date") return Field::date;
        if (name == "usedPercent") return Field::used_percent;
        if (name == "startsSegment") return Field::starts_segment;
        if (name == "transition") return Field::transition;
        break;
    case Place::hour:
        if (name == "start") return Field::start;
        if (name == "used") return Field::used;
        if (name == "seconds") return Field::seconds;
        break;
    default:
        break;
    }
    return Field::unknown;
}

// Reads the file straight into the records, without building a JSON tree first.
class ArchiveReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // series_only: the text is the value of `series` alone, not a whole file.
    explicit ArchiveReader(bool series_only = false) : series_only_(series_only) {
        stack_.push_back(Frame{Place::top, 0, {}});
    }

    bool null() {
        if (skipping()) return true;
        switch (take_field()) {
        case Field::unknown:
            return true;
        case Field::duration_minutes:
            series_.durationMinutes.reset();
            return true;
        case Field::resets_at:
            series_.resetsAt.reset();
            return true;
        case Field::transition:
            sample().transition.reset();
            return true;
        default:
            return false;
        }
    }

    bool boolean(bool value) {
        if (skipping()) return true;
        switch (take_field()) {
        case Field::unknown:
            return true;
        case Field::starts_segment:
            sample().startsSegment = value;
            return true;
        default:
            return false;
        }
    }

    bool number_integer(number_integer_t value) {
        if (skipping()) return true;
        const Field field = take_field();
        switch (field) {
        case Field::version:
            if (value < 0) return false;
            version_ = static_cast<std::uint32_t>(value);
            return true;
        case Field::duration_minutes:
            series_.durationMinutes = value;
            return true;
        default:
            return store_number(field, static_cast<double>(value));
        }
    }

    bool number_unsigned(number_unsigned_t value) {
        if (skipping()) return true;
        const Field field = take_field();
        switch (field) {
        case Field::version:
            if (value > std::numeric_limits<std::uint32_t>::max()) return false;
            version_ = static_cast<std::uint32_t>(value);
            return true;
        case Field::duration_minutes:
            if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            series_.durationMinutes = static_cast<std::int64_t>(value);
            return true;
        default:
            return store_number(field, static_cast<double>(value));
        }
    }

    bool number_float(number_float_t value, const string_t&) {
        if (skipping()) return true;
        const Field field = take_field();
        if (field == Field::unknown) return true;
        // A number beyond the double range would come back as null at the next save.
        if (!std::isfinite(value)) return false;
        return store_number(field, value);
    }

    bool string(string_t& value) {
        if (skipping()) return true;
        switch (take_field()) {
        case Field::unknown:
            return true;
        case Field::provider:
            series_.provider = std::move(value);
            return true;
        case Field::window_id:
            series_.windowId = std::move(value);
            return true;
        case Field::account_digest:
            series_.accountDigest = std::move(value);
            return true;
        case Field::time_zone:
            series_.timeZone = std::move(value);
            return true;
        case Field::transition:
            sample().transition = std::move(value);
            return true;
        default:
            return false;
        }
    }

    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (skipping()) return ++skip_depth_, true;
        const Place place = stack_.back().place;
        if (place == Place::top) return push(series_only_ ? Place::series_map : Place::root);
        if (place == Place::samples) {
            series_.samples.emplace_back();
            return push(Place::sample);
        }
        if (place == Place::hours) {
            series_.hours.emplace_back();
            return push(Place::hour);
        }
        switch (take_field()) {
        case Field::unknown:
            skip_depth_ = 1;
            return true;
        case Field::series_map:
            return push(Place::series_map);
        case Field::series_entry:
            series_ = Series{};
            return push(Place::series);
        default:
            return false;
        }
    }

    bool key(string_t& name) {
        if (skipping()) return true;
        Frame& frame = stack_.back();
        if (frame.place == Place::series_map) {
            // A series key given twice is no error: the later series replaces the earlier.
            key_ = std::move(name);
            field_ = Field::series_entry;
            return true;
        }
        const Field field = field_of(frame.place, name);
        if (field == Field::unknown) {
            for (const std::string& other : frame.other_names)
                if (other == name) return false;
            frame.other_names.push_back(name);
        } else {
            if (frame.seen & bit(field)) return false;
            frame.seen |= bit(field);
        }
        field_ = field;
        return true;
    }

    bool end_object() {
        if (skipping()) return --skip_depth_, true;
        const Frame& frame = stack_.back();
        switch (frame.place) {
        case Place::root:
            if ((frame.seen & root_required) != root_required) return false;
            done_ = true;
            break;
        case Place::series:
            if ((frame.seen & series_required) != series_required) return false;
            archive_.series.insert_or_assign(std::move(key_), std::move(series_));
            break;
        case Place::sample:
            if ((frame.seen & sample_required) != sample_required) return false;
            break;
        case Place::hour:
            if ((frame.seen & hour_required) != hour_required) return false;
            break;
        case Place::series_map:
            if (stack_.size() == 2) done_ = true;
            break;
        default:
            return false;
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (skipping()) return ++skip_depth_, true;
        if (stack_.back().place == Place::top && !series_only_) return push(Place::root_array);
        switch (take_field()) {
        case Field::unknown:
            skip_depth_ = 1;
            return true;
        case Field::samples:
            return push(Place::samples);
        case Field::hours:
            return push(Place::hours);
        default:
            return false;
        }
    }

    bool end_array() {
        if (skipping()) return --skip_depth_, true;
        Frame& frame = stack_.back();
        if (frame.place == Place::root_array) {
            if (frame.seen != 2) return false;
            done_ = true;
        } else if (frame.place != Place::samples && frame.place != Place::hours) {
            return false;
        }
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    std::optional<Archive> finish() {
        if (series_only_) {
            if (!done_) return std::nullopt;
            return std::move(archive_);
        }
        if (!done_ || version_ != 2) return std::nullopt;
        archive_.version = version_;
        return std::move(archive_);
    }

  private:
    bool skipping() const { return skip_depth_ > 0; }

    bool push(Place place) {
        stack_.push_back(Frame{place, 0, {}});
        return true;
    }

    // The field the value belongs to; in the sequence form of the root, the element's place.
    Field take_field() {
        Frame& frame = stack_.back();
        if (frame.place == Place::root_array) {
            const std::uint32_t index = frame.seen++;
            return index == 0 ? Field::version : index == 1 ? Field::series_map : Field::none;
        }
        const Field field = field_;
        field_ = Field::none;
        return field;
    }

    bool store_number(Field field, double value) {
        switch (field) {
        case Field::unknown:
            return true;
        case Field::resets_at:
            series_.resetsAt = value;
            return true;
        case Field::date:
            sample().date = value;
            return true;
        case Field::used_percent:
            sample().usedPercent = value;
            return true;
        case Field::start:
            series_.hours.back().start = value;
            return true;
        case Field::used:
            series_.hours.back().used = value;
            return true;
        case Field::seconds:
            series_.hours.back().seconds = value;
            return true;
        default:
            return false;
        }
    }

    Sample& sample() { return series_.samples.back(); }

    std::vector<Frame> stack_;
    Field field_ = Field::none;
    unsigned skip_depth_ = 0;
    bool series_only_ = false;
    bool done_ = false;
    std::uint32_t version_ = 0;
    std::string key_;
    Series series_;
    Archive archive_;
};

} // namespace

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Drives the reader over the plain JSON that the program itself writes: ASCII texts without
// escapes, numbers that fit a double. It is several times faster than the general parser,
// whose lexer copies every byte and converts every number through strtod. It answers false
// as soon as the text leaves that subset or the reader refuses an event; the general parser
// then reads the whole text again and decides, so the subset never widens what is accepted.
bool plain_sax_parse(std::string_view text, ArchiveReader& sax) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::string buffer;
    std::vector<char> open; // '{' or '[' of every open container
    const auto skip_blanks = [&] {
        while (p < end && is_blank(*p))
            ++p;
    };
    const auto read_text = [&] {
        const char* start = ++p;
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
            ++p;
        }
        if (p == end) return false;
        buffer.assign(start, p);
        ++p;
        return true;
    };
    const auto read_number = [&] {
        const char* start = p;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p < end && *p == '0') {
            ++p;
        } else if (p < end && is_digit(*p)) {
            while (p < end && is_digit(*p))
                ++p;
        } else {
            return false;
        }
        bool integer = true;
        if (p < end && *p == '.') {
            integer = false;
            if (++p == end || !is_digit(*p)) return false;
            while (p < end && is_digit(*p))
                ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            integer = false;
            if (++p < end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !is_digit(*p)) return false;
            while (p < end && is_digit(*p))
                ++p;
        }
        if (integer && negative) {
            std::int64_t value = 0;
            if (auto [ptr, ec] = std::from_chars(start, p, value); ec == std::errc{} && ptr == p)
                return sax.number_integer(value);
        } else if (integer) {
            std::uint64_t value = 0;
            if (auto [ptr, ec] = std::from_chars(start, p, value); ec == std::errc{} && ptr == p)
                return sax.number_unsigned(value);
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(start, p, value);
        if (ec != std::errc{} || ptr != p || !std::isfinite(value)) return false;
        static const std::string no_text;
        return sax.number_float(value, no_text);
    };
    const auto literal = [&](std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() ||
            std::string_view(p, word.size()) != word)
            return false;
        p += word.size();
        return true;
    };

    enum class Next { value, key, after_value };
    Next next = Next::value;
    while (true) {
        skip_blanks();
        if (next == Next::after_value) {
            if (open.empty()) return p == end;
            if (p == end) return false;
            const char c = *p++;
            if (c == ',') {
                next = open.back() == '{' ? Next::key : Next::value;
            } else if (c == '}' && open.back() == '{') {
                open.pop_back();
                if (!sax.end_object()) return false;
            } else if (c == ']' && open.back() == '[') {
                open.pop_back();
                if (!sax.end_array()) return false;
            } else {
                return false;
            }
            continue;
        }
        if (p == end) return false;
        if (next == Next::key) {
            if (*p != '"' || !read_text() || !sax.key(buffer)) return false;
            skip_blanks();
            if (p == end || *p++ != ':') return false;
            next = Next::value;
            continue;
        }
        next = Next::after_value;
        switch (*p) {
        case '{':
            ++p;
            if (!sax.start_object(std::size_t(-1))) return false;
            skip_blanks();
            if (p < end && *p == '}') {
                ++p;
                if (!sax.end_object()) return false;
            } else {
                open.push_back('{');
                next = Next::key;
            }
            break;
        case '[':
            ++p;
            if (!sax.start_array(std::size_t(-1))) return false;
            skip_blanks();
            if (p < end && *p == ']') {
                ++p;
                if (!sax.end_array()) return false;
            } else {
                open.push_back('[');
                next = Next::value;
            }
            break;
        case '"':
            if (!read_text() || !sax.string(buffer)) return false;
            break;
        case 't':
            if (!literal("true") || !sax.boolean(true)) return false;
            break;
        case 'f':
            if (!literal("false") || !sax.boolean(false)) return false;
            break;
        case 'n':
            if (!literal("null") || !sax.null()) return false;
            break;
        default:
            if (*p != '-' && !is_digit(*p)) return false;
            if (!read_number()) return false;
        }
    }
}

std::optional<Archive> read_generally(std::string_view text, bool series_only) {
    ArchiveReader reader(series_only);
    try {
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.finish();
}

std::optional<Archive> read(std::string_view text, bool series_only) {
    {
        ArchiveReader reader(series_only);
        if (plain_sax_parse(text, reader)) return reader.finish();
    }
    return read_generally(text, series_only);
}

} // namespace

std::optional<Archive> parse_archive_generally(std::string_view text) {
    return read_generally(text, false);
}

std::optional<Archive> parse_archive(std::string_view text) {
    return read(text, false);
}

std::optional<std::map<std::string, Series>> deserialize_series(std::string_view text) {
    auto archive = read(text, true);
    if (!archive) return std::nullopt;
    return std::move(archive->series);
}

Result<void> preserve_refused_history(const std::string& path) {
    const std::string kept = path + ".bad";
    if (std::rename(path.c_str(), kept.c_str()) == 0 || errno == ENOENT) return {};
    return fail("Не удалось сохранить копию нечитаемой истории. Данные доступны в памяти, но не "
                "сохраняются на диск.");
}

} // namespace vornatil
