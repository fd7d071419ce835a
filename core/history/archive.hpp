// The usage history records and the file usage-history-v2.json. Callers hold the Engine lock;
// the functions themselves keep no state. Any thread.
#pragma once

#include "core/result.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornatil {

namespace json {
class Writer;
}

// A sample's transition: none, "reset", "correction", "periodChange", or any other text kept
// as read. It reads like an optional text, in four bytes: a week of history is some hundred
// thousand samples and almost none carries a text of its own. Such a text is held once for the
// whole process, counted, so that two transitions are the same text exactly when their codes
// are equal.
class Transition {
  public:
    constexpr Transition() noexcept = default;
    constexpr Transition(std::nullopt_t) noexcept {}
    Transition(std::string_view text);
    Transition(const char* text) : Transition(std::string_view(text)) {}
    Transition(const std::string& text) : Transition(std::string_view(text)) {}
    Transition(const std::optional<std::string>& text);
    Transition(const Transition& other) noexcept : code_(other.code_) { retain(code_); }
    Transition(Transition&& other) noexcept : code_(std::exchange(other.code_, 0)) {}
    Transition& operator=(const Transition& other) noexcept {
        retain(other.code_);
        release(std::exchange(code_, other.code_));
        return *this;
    }
    Transition& operator=(Transition&& other) noexcept {
        if (this != &other) release(std::exchange(code_, std::exchange(other.code_, 0)));
        return *this;
    }
    ~Transition() { release(code_); }

    bool has_value() const noexcept { return code_ != 0; }
    explicit operator bool() const noexcept { return code_ != 0; }
    // Valid while this transition holds the text; empty for none.
    std::string_view operator*() const noexcept;
    void reset() noexcept { release(std::exchange(code_, 0)); }
    // None as 0 and the recorder's own texts as 1 to 3, which hold no count; any other text has
    // no such number.
    std::optional<std::uint32_t> own_code() const noexcept {
        return code_ < first_other ? std::optional(code_) : std::nullopt;
    }
    static Transition from_own_code(std::uint32_t code) noexcept {
        Transition transition;
        transition.code_ = code < first_other ? code : 0;
        return transition;
    }

    friend bool operator==(const Transition& a, const Transition& b) noexcept {
        return a.code_ == b.code_;
    }
    friend bool operator==(const Transition& a, std::string_view b) noexcept {
        return a && *a == b;
    }
    friend bool operator==(const Transition& a, const char* b) noexcept {
        return a == std::string_view(b);
    }
    friend bool operator==(const Transition& a, const std::string& b) noexcept {
        return a == std::string_view(b);
    }
    friend bool operator==(const Transition& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const Transition& a, const std::optional<std::string>& b) noexcept {
        return b ? a == *b : !a;
    }

  private:
    static constexpr std::uint32_t first_other = 4; // 1 to 3: the recorder's own texts
    static void retain(std::uint32_t code) noexcept {
        if (code >= first_other) retain_other(code);
    }
    static void release(std::uint32_t code) noexcept {
        if (code >= first_other) release_other(code);
    }
    static void retain_other(std::uint32_t code) noexcept;
    static void release_other(std::uint32_t code) noexcept;

    std::uint32_t code_ = 0;
};

struct Sample {
    double date = 0.0;
    double usedPercent = 0.0;
    bool startsSegment = false;
    Transition transition;
};

// The clock hour a sample's date falls in; dates that are not finite share one.
std::int64_t hour_of(double date);

// Whether two samples are the same bit for bit: -0 and a NaN's payload count, as they are
// written as they are.
bool same_bits(const Sample& a, const Sample& b);

// The samples of one run, read by value. A run that no longer grows is kept in a few bits a
// sample instead of 24 bytes when every one of its samples reads back from that form bit for
// bit: a date as whole steps of 2^-22 s after the run's first (a date of 2004 to 2038 has no
// finer bit), told as its distance from a steady pace; a used percent in hundredths above the
// run's lowest; and a transition of the recorder's own. Each of those takes as many bits as the
// run needs, the same for all its samples, so that any sample is read at once. Otherwise it
// keeps the samples as they are.
class SampleRun {
  public:
    class const_iterator {
      public:
        // A bidirectional walk whose elements are made as they are read.
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Sample;
        using difference_type = std::ptrdiff_t;
        using reference = Sample;
        struct pointer {
            Sample sample;
            const Sample* operator->() const { return &sample; }
        };

        const_iterator() = default;
        reference operator*() const { return (*run_)[at_]; }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return {run_, at_++}; }
        const_iterator& operator--() {
            --at_;
            return *this;
        }
        const_iterator operator--(int) { return {run_, at_--}; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.at_ == b.at_;
        }

      private:
        friend class SampleRun;
        const_iterator(const SampleRun* run, std::size_t at) : run_(run), at_(at) {}
        const SampleRun* run_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;

    std::size_t size() const { return bytes_ ? form_.size : wide_.size(); }
    bool empty() const { return size() == 0; }
    bool packed() const { return bytes_ != nullptr; }
    // Packed, and not one transition among its samples.
    bool packed_without_transitions() const { return bytes_ && form_.transition_bits == 0; }
    Sample operator[](std::size_t index) const {
        return bytes_ ? unpack(form_, bytes_.get(), index) : wide_[index];
    }
    Sample front() const { return (*this)[0]; }
    Sample back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::vector<Sample> to_vector() const;
    // Adds the `count` samples from `from` on (all there are, at most) to `out`.
    void append_to(std::vector<Sample>& out, std::size_t from = 0,
                   std::size_t count = std::size_t(-1)) const;

  private:
    friend class SampleRuns;
    // What the packed form's bits mean. A sample is `width` bits from bit index * width on, its
    // fields from the lowest bits up: the date's distance in steps from first + index * pace,
    // zigzagged; the hundredths above `lowest`; startsSegment; the transition's code. A field no
    // sample needs takes no bit.
    struct Form {
        double first = 0.0;
        std::int64_t pace = 0;
        std::uint32_t size = 0;
        std::int16_t lowest = 0;
        std::uint8_t date_bits = 0;
        std::uint8_t percent_bits = 0;
        std::uint8_t segment_bits = 0;
        std::uint8_t transition_bits = 0;
        std::uint8_t width = 0;
    };
    // One load of eight bytes reads a sample wherever its first bit lies in a byte; the bytes
    // end with room for that load. A run that would need wider samples stays as it is: only
    // dates past the range of hours lie far enough apart for that.
    static constexpr unsigned widest = 57;
    static std::uint64_t field(std::uint64_t& bits, unsigned width) {
        const std::uint64_t value = bits & ((std::uint64_t{1} << width) - 1);
        bits >>= width;
        return value;
    }
    static Sample unpack(const Form& form, const std::uint8_t* bytes, std::size_t index) {
        const std::size_t at = index * form.width;
        std::uint64_t bits;
        std::memcpy(&bits, bytes + at / 8, sizeof bits);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        bits >>= at % 8;
        const std::uint64_t zigzag = field(bits, form.date_bits);
        const std::uint64_t steps = index * static_cast<std::uint64_t>(form.pace) +
                                    ((zigzag >> 1) ^ (std::uint64_t{0} - (zigzag & 1)));
        Sample sample;
        sample.date = form.first + static_cast<double>(static_cast<std::int64_t>(steps)) * 0x1p-22;
        sample.usedPercent =
            (form.lowest + static_cast<std::int32_t>(field(bits, form.percent_bits))) / 100.0;
        sample.startsSegment = field(bits, form.segment_bits) != 0;
        sample.transition = Transition::from_own_code(
            static_cast<std::uint32_t>(field(bits, form.transition_bits)));
        return sample;
    }

    // Takes the packed form of `samples` when every one reads back the same from it.
    bool pack_from(std::span<const Sample> samples);
    // Takes the packed form of its own samples when they all read back the same.
    bool pack();
    // Back to whole samples, to grow.
    void widen();

    std::vector<Sample> wide_;
    std::unique_ptr<std::uint8_t[]> bytes_; // the packed form when there is one
    Form form_;
};

// A series' samples as runs of consecutive samples of one clock hour of their dates (dates out
// of order may give several runs of one hour), each run one that the state snapshot's pieces
// hold beside the history: a copy of this copies the runs' pointers, not their samples.
// A run once handed out never changes: only the newest run grows in place, and only while
// nothing else holds it; every other change makes the runs it touches anew, packed when they
// can be, and so is the newest once a newer hour starts. Any thread, with the same guard as the
// history it belongs to.
class SampleRuns {
  public:
    using Run = std::shared_ptr<const SampleRun>;

    class const_iterator {
      public:
        // A bidirectional walk whose elements are made as they are read.
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Sample;
        using difference_type = std::ptrdiff_t;
        using reference = Sample;
        using pointer = SampleRun::const_iterator::pointer;

        const_iterator() = default;
        reference operator*() const { return (*(*runs_)[run_])[at_]; }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            if (++at_ == (*runs_)[run_]->size()) ++run_, at_ = 0;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        const_iterator& operator--() {
            if (at_ == 0)
                at_ = (*runs_)[--run_]->size() - 1;
            else
                --at_;
            return *this;
        }
        const_iterator operator--(int) {
            const_iterator before = *this;
            --*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.run_ == b.run_ && a.at_ == b.at_;
        }

      private:
        friend class SampleRuns;
        using Runs = std::vector<std::shared_ptr<SampleRun>>;
        const_iterator(const Runs* runs, std::size_t run) : runs_(runs), run_(run) {}
        const Runs* runs_ = nullptr;
        std::size_t run_ = 0;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;

    SampleRuns() = default;
    SampleRuns(std::initializer_list<Sample> samples);
    SampleRuns(const std::vector<Sample>& samples);
    SampleRuns(std::vector<Sample>&& samples);
    SampleRuns(const SampleRuns& other);
    SampleRuns(SampleRuns&& other) noexcept;
    SampleRuns& operator=(const SampleRuns& other);
    SampleRuns& operator=(SampleRuns&& other) noexcept;
    ~SampleRuns() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Sample front() const { return runs_.front()->front(); }
    Sample back() const { return runs_.back()->back(); }
    // Walks the runs: for an odd sample, not for a loop.
    Sample operator[](std::size_t index) const;
    const_iterator begin() const { return {&runs_, 0}; }
    const_iterator end() const { return {&runs_, runs_.size()}; }

    std::size_t run_count() const { return runs_.size(); }
    const SampleRun& run(std::size_t index) const { return *runs_[index]; }
    // The run for a holder of its own; from then on it is never changed.
    Run share(std::size_t index) const;
    std::vector<Sample> to_vector() const;

    void push_back(Sample sample);
    // Drops the oldest `count` samples.
    void drop_front(std::size_t count);
    void clear();
    void replace(std::size_t index, Sample sample);
    // Cuts `samples` into runs afresh.
    void assign(std::vector<Sample> samples);
    // Puts `samples` in place of the oldest `count`; the runs wholly after those stay as they
    // are.
    void replace_front(std::size_t count, std::vector<Sample> samples);
    // The newest run is done growing for now: packed when nothing else holds it, or else rid of
    // the room it keeps at its end. It grows again at the next sample of its hour.
    void shrink_to_fit();
    template <class Predicate> std::size_t erase_if(Predicate drop) {
        std::size_t count = 0;
        for (const Sample& sample : *this)
            count += drop(sample) ? 1 : 0;
        if (count == 0) return 0;
        std::vector<Sample> kept;
        kept.reserve(size_ - count);
        for (const Sample& sample : *this)
            if (!drop(sample)) kept.push_back(sample);
        assign(std::move(kept));
        return count;
    }

  private:
    // Adds the runs `samples` make after the present ones, as if none were there.
    void append_cut(std::vector<Sample> samples);
    // Packs the newest run once it no longer grows: in place while nothing else holds it, as a
    // new run otherwise.
    void seal_newest();
    // A run made at once, which no longer grows.
    static std::shared_ptr<SampleRun> sealed_run(std::span<Sample> samples);

    std::vector<std::shared_ptr<SampleRun>> runs_;
    std::size_t size_ = 0;
    std::int64_t newest_hour_ = 0; // of the newest run, when there is one
    // Whether the newest run may have been handed out. Handing out is a const operation, and
    // const ones may run on several threads at once.
    mutable std::atomic<bool> newest_held_{false};
};

struct Hour {
    double start = 0.0;
    double used = 0.0;
    double seconds = 0.0;
};

struct Series {
    std::string provider;
    std::string windowId;
    std::string accountDigest;
    std::optional<std::int64_t> durationMinutes;
    std::optional<double> resetsAt;
    SampleRuns samples;
    std::vector<Hour> hours;
    std::string timeZone;
};

struct Archive {
    std::uint32_t version = 2;
    std::map<std::string, Series> series; // ordered by key, byte by byte
};

// provider + "|" + window id.
std::string series_key(std::string_view provider, std::string_view window_id);

// Member writers shared with the state snapshot.
void serialize_samples(json::Writer& writer, const SampleRuns& samples);
// The elements of a samples array as serialize_samples writes them, comma-separated.
void append_samples(std::string& out, const SampleRun& samples);
void serialize_duration_minutes(json::Writer& writer, const std::optional<std::int64_t>& minutes);

// Ways for a large archive to be written without its whole text at once.
struct ArchiveSink {
    // Takes what `out` holds and empties it, whenever that has grown past about 512 KiB; what is
    // left at the end stays in `out`. False ends the writing.
    std::function<bool(std::string& out)> flush;
};

// The whole file text: compact, every member always written, fixed order. False when the
// sink's flush refused.
bool serialize_archive(std::string& out, const Archive& archive, const ArchiveSink& sink = {});
// The strict reader; an empty optional when any reading rule fails (or version != 2).
// A number beyond the double range is refused too: it could only be written back as null, and
// so is nesting deeper than 128 levels.
std::optional<Archive> parse_archive(std::string_view text);
// The same reader over the general JSON parser alone; parse_archive takes a faster road of its
// own and must agree with this one on every input.
std::optional<Archive> parse_archive_generally(std::string_view text);
// Reads the text of the `series` object alone by the same rules.
std::optional<std::map<std::string, Series>> deserialize_series(std::string_view text);

// Keeps a history file that the loader refused as path + ".bad" (an older copy is replaced),
// so that a corrupt byte or a file of a newer version never loses its history silently. The
// loader notes the refusal; the first save after it calls this once, before it writes the
// file, and calls it again at the next save when it failed. A file that is already gone counts
// as kept. On failure the save must not overwrite the file.
Result<void> preserve_refused_history(const std::string& path);

} // namespace vornatil
