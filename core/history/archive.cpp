/*
 * Holds a history's samples in runs of one hour each, packs finished runs into bit fields, and
 * converts whole archives to and from JSON. A sample enters through SampleRuns::push_back, which
 * seals the newest run once another hour begins; copies of a history share runs, and newest_held_
 * tells when the newest one must be replaced, not changed. Saving walks runs and hours into one
 * buffer that a sink may take in parts. Loading feeds FastParser's events to ArchiveReader and, if
 * that road gives up, starts again with the general parser and a fresh reader.
 */
#include "core/history/archive.hpp"

#include "core/json/strict.hpp"
#include "core/json/writer.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <locale.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace vornatil {

// Joins the two parts with a bar, so "a" and "b" give "a|b". The exact length is reserved first,
// so the three appends never grow the string.
std::string series_key(std::string_view provider, std::string_view window_id) {
    std::string key;
    key.reserve(provider.size() + 1 + window_id.size());
    key.append(provider).append(1, '|').append(window_id);
    return key;
}

// Two doubles take 16 of these bytes, which leaves 8 for the segment flag and the transition.
static_assert(sizeof(Sample) == 24);
// A week holds some thousands of runs, each of its own allocation.
static_assert(sizeof(SampleRun) == 64);

// Floors, so 7199.9 falls in hour 1, 7200 in hour 2 and -1 in hour -1. The bounds lie just inside
// the 64-bit range, which keeps the cast defined. The smallest value is kept for dates that are
// not finite, which is why the lower clamp stops one above it.
std::int64_t hour_of(double date) {
    if (!std::isfinite(date)) return std::numeric_limits<std::int64_t>::min();
    const double hour = std::floor(date / 3600.0);
    if (hour >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (hour <= -9.2e18) return std::numeric_limits<std::int64_t>::min() + 1;
    return static_cast<std::int64_t>(hour);
}

// Compares bit patterns, not values: 0.0 and -0.0 differ here, and a NaN equals itself. pack_from
// relies on this to promise that a packed run gives back exactly what went in.
bool same_bits(const Sample& a, const Sample& b) {
    return std::bit_cast<std::uint64_t>(a.date) == std::bit_cast<std::uint64_t>(b.date) &&
           std::bit_cast<std::uint64_t>(a.usedPercent) ==
               std::bit_cast<std::uint64_t>(b.usedPercent) &&
           a.startsSegment == b.startsSegment && a.transition == b.transition;
}

// bytes_ tells the two forms apart: when it is set the samples live in the packed bytes, otherwise
// in wide_.
std::vector<Sample> SampleRun::to_vector() const {
    if (!bytes_) return wide_;
    std::vector<Sample> all;
    all.reserve(form_.size);
    append_to(all);
    return all;
}

// Appends up to count samples from position from, in either form. Both arguments are clipped: with
// 10 samples, from 8 and count 5 append two, and a from past the end appends nothing.
void SampleRun::append_to(std::vector<Sample>& out, std::size_t from, std::size_t count) const {
    from = std::min(from, size());
    // Written as a minimum with what remains, because from + count could overflow for a very large
    // count.
    const std::size_t to = from + std::min(count, size() - from);
    if (!bytes_) {
        out.insert(out.end(), wide_.begin() + static_cast<std::ptrdiff_t>(from),
                   wide_.begin() + static_cast<std::ptrdiff_t>(to));
        return;
    }
    for (std::size_t i = from; i < to; ++i)
        out.push_back(unpack(form_, bytes_.get(), i));
}

// Packs the samples into bit fields of one common width, so that any of them can be read by its
// index alone. It goes over them twice: first for the ranges that give the widths, then to write
// and check. On false the run is exactly as it was, since its members are set only at the very
// end; wide_ is left to the caller.
bool SampleRun::pack_from(std::span<const Sample> samples) {
    if (samples.empty() || samples.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    const double first = samples.front().date;
    const std::size_t count = samples.size();
    // Comparisons that NaN fails.
    const auto steps_fit = [](double steps) { return steps >= 0.0 && steps < 0x1p62; };
    // Dates are counted in steps of 2^-22 seconds from the first one. Unix times between 2^30 and
    // 2^31 are doubles spaced exactly that far apart, so their differences come out as whole
    // steps.
    const double last = (samples.back().date - first) * 0x1p22;
    // Refuses a last date that is before the first, too far off or not finite, before the cast
    // below, which would be undefined for it.
    if (!steps_fit(last)) return false;
    Form form;
    form.first = first;
    form.size = static_cast<std::uint32_t>(count);
    if (count > 1) {
        const auto gaps = static_cast<std::int64_t>(count - 1);
        // The mean gap, rounded to the nearest step. Five samples whose last lies 10 steps on have
        // 4 gaps: (10 + 2) / 4 gives a pace of 3.
        form.pace = (static_cast<std::int64_t>(last) + gaps / 2) / gaps;
    }
    // Distances from the pace, zigzagged: small either side of it.
    const auto zigzag_of = [&](std::size_t i, double steps) {
        // How far the sample lies from where an even pace would put it. With pace 3, sample 4 at
        // step 10 is off by 10 - 12 = -2.
        const std::int64_t off =
            static_cast<std::int64_t>(steps) - static_cast<std::int64_t>(i) * form.pace;
        // Folds the sign into the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3. A plain negative
        // number would have its top bits set and need the full 64.
        return (static_cast<std::uint64_t>(off) << 1) ^ static_cast<std::uint64_t>(off >> 63);
    };
    // Rounds half away from zero, so a percent that scales to 1233.9999 still becomes 1234. The
    // cast alone would cut it to 1233 and the bit check would then refuse the run.
    const auto hundredths_of = [](double scaled) {
        return static_cast<std::int32_t>(scaled + std::copysign(0.5, scaled));
    };
    // The ranges first, so that the widths can be had; the check below decides.
    std::uint64_t zigzags = 0;
    // Both start at the opposite extreme, so the first sample sets them; there is one, as empty
    // input was refused above.
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
    std::int32_t highest = std::numeric_limits<std::int32_t>::min();
    bool segments = false;
    std::uint32_t codes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Sample& sample = samples[i];
        // Any other text is rare, and a run with one stays as it is.
        const std::optional<std::uint32_t> transition = sample.transition.own_code();
        if (!transition) return false;
        // Only the highest bit in use matters for the width, so OR does the work of a maximum:
        // codes 1 and 2 give 3, two bits.
        codes |= *transition;
        segments = segments || sample.startsSegment;
        const double steps = (sample.date - first) * 0x1p22;
        const double scaled = sample.usedPercent * 100.0;
        // Every date is tested, not only the last, since samples need not be in order. The percent
        // bounds are those whose rounded hundredths still fit the 16 bits of form.lowest; NaN
        // fails the comparison and is refused too.
        if (!steps_fit(steps) || !(scaled > -32768.5 && scaled < 32767.5)) return false;
        zigzags |= zigzag_of(i, steps);
        lowest = std::min(lowest, hundredths_of(scaled));
        highest = std::max(highest, hundredths_of(scaled));
    }
    form.lowest = static_cast<std::int16_t>(lowest);
    // The OR of all distances is as wide as the widest of them. A perfectly even run has only
    // zeros and spends no bits on dates.
    form.date_bits = static_cast<std::uint8_t>(std::bit_width(zigzags));
    // Percents are stored as their distance above the lowest: 12.34 to 12.50 spans 16 hundredths,
    // which takes 5 bits. A run of one constant percent takes none.
    form.percent_bits =
        static_cast<std::uint8_t>(std::bit_width(static_cast<std::uint32_t>(highest - lowest)));
    form.segment_bits = segments ? 1 : 0;
    form.transition_bits = static_cast<std::uint8_t>(std::bit_width(codes));
    const unsigned width =
        form.date_bits + form.percent_bits + form.segment_bits + form.transition_bits;
    // A sample can start up to 7 bits into a byte and goes out in one 64-bit store, so one of more
    // than 57 bits would lose its top.
    if (width > widest) return false;
    form.width = static_cast<std::uint8_t>(width);

    // The last sample starts at byte (count - 1) * width / 8 and its store covers eight bytes from
    // there. For 100 samples of 20 bits that is 247 + 8 = 255 bytes.
    const std::size_t length = (count - 1) * width / 8 + sizeof(std::uint64_t);
    auto bytes = std::make_unique<std::uint8_t[]>(length);
    // The bits past the last whole byte, and the byte they start at: each sample goes out in a
    // store alone, never loaded first, so that the check's load is served by that store.
    std::uint64_t pending = 0;
    unsigned pending_bits = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Sample& sample = samples[i];
        unsigned shift = form.date_bits;
        std::uint64_t value = zigzag_of(i, (sample.date - first) * 0x1p22);
        // The fields follow from the lowest bit up: date, percent, segment flag, transition. The
        // order and the widths have to agree with what unpack reads, or the check below refuses
        // every run.
        value |= static_cast<std::uint64_t>(hundredths_of(sample.usedPercent * 100.0) - lowest)
                 << shift;
        shift += form.percent_bits;
        value |= std::uint64_t{sample.startsSegment} << shift;
        shift += form.segment_bits;
        value |= std::uint64_t{*sample.transition.own_code()} << shift;
        // With a width of 20 the first sample leaves 20 bits pending. Two whole bytes are then
        // finished, at moves to 2, and the 4 bits left over become the low bits of the next store,
        // which rewrites their byte together with the second sample.
        pending |= value << pending_bits;
        pending_bits += width;
        std::uint64_t stored = pending;
        // The bytes are little-endian on every machine, so that bits carried to the next store
        // land in the right byte.
        if constexpr (std::endian::native == std::endian::big) stored = std::byteswap(stored);
        std::memcpy(bytes.get() + at, &stored, sizeof stored);
        // The reasoning says which dates and percents fit; this decides.
        if (!same_bits(unpack(form, bytes.get(), i), sample)) return false;
        if (const unsigned whole = pending_bits / 8; whole > 0) {
            // In two shifts: all 64 bits may be whole.
            pending = (pending >> 1) >> (whole * 8 - 1);
            pending_bits -= whole * 8;
            at += whole;
        }
    }
    // The first change to the run itself: each refusal above returns before it.
    bytes_ = std::move(bytes);
    form_ = form;
    return true;
}

// Turns a wide run into a packed one in place, so nobody else may be reading it. False means that
// the samples do not fit the packed form and the run stays wide.
bool SampleRun::pack() {
    if (bytes_) return true;
    if (!pack_from(wide_)) return false;
    // The swap with a temporary frees the memory; clear() would keep the capacity and lose what
    // packing gained.
    std::vector<Sample>().swap(wide_);
    return true;
}

// Back to the wide form, which is the one that can grow. The samples are unpacked before bytes_ is
// released, so a failed allocation leaves the packed run whole.
void SampleRun::widen() {
    if (!bytes_) return;
    std::vector<Sample> wide = to_vector();
    wide_ = std::move(wide);
    bytes_.reset();
    form_ = {};
}

// Makes a new run, packed if possible. Otherwise the samples are moved out of the span, so the
// caller must not use them afterwards. pack_from only reads them, so a refusal has not disturbed
// anything before the move.
std::shared_ptr<SampleRun> SampleRuns::sealed_run(std::span<Sample> samples) {
    auto run = std::make_shared<SampleRun>();
    if (!run->pack_from(samples))
        run->wide_.assign(std::make_move_iterator(samples.begin()),
                          std::make_move_iterator(samples.end()));
    return run;
}

SampleRuns::SampleRuns(std::initializer_list<Sample> samples) {
    assign(std::vector<Sample>(samples));
}

SampleRuns::SampleRuns(const std::vector<Sample>& samples) {
    assign(samples);
}

SampleRuns::SampleRuns(std::vector<Sample>&& samples) {
    assign(std::move(samples));
}

// Copies the pointers, not the samples. From then on both histories treat the newest run as held,
// and the next push_back on either replaces it with a copy of its own. Older runs need no mark, as
// they are only ever swapped for new ones, never altered in place.
SampleRuns::SampleRuns(const SampleRuns& other)
    : runs_(other.runs_), size_(other.size_), newest_hour_(other.newest_hour_) {
    if (runs_.empty()) return;
    other.newest_held_.store(true, std::memory_order_relaxed);
    newest_held_.store(true, std::memory_order_relaxed);
}

// The flag travels with the runs: a newest run that somebody else holds is still held after the
// move. The source ends up empty; its newest_hour_ goes stale, which does no harm because
// push_back asks first whether there are runs.
SampleRuns::SampleRuns(SampleRuns&& other) noexcept
    : runs_(std::move(other.runs_)), size_(std::exchange(other.size_, 0)),
      newest_hour_(other.newest_hour_),
      newest_held_(other.newest_held_.exchange(false, std::memory_order_relaxed)) {
    other.runs_.clear();
}

// Shares the runs as the copy constructor does. An empty source has no newest run to hold, so both
// flags are handled by the same test.
SampleRuns& SampleRuns::operator=(const SampleRuns& other) {
    if (this == &other) return *this;
    runs_ = other.runs_;
    size_ = other.size_;
    newest_hour_ = other.newest_hour_;
    const bool held = !runs_.empty();
    if (held) other.newest_held_.store(true, std::memory_order_relaxed);
    newest_held_.store(held, std::memory_order_relaxed);
    return *this;
}

// The explicit clear is needed because a moved-from vector is only promised to be valid, not
// empty, and size_ 0 must go with no runs.
SampleRuns& SampleRuns::operator=(SampleRuns&& other) noexcept {
    if (this == &other) return *this;
    runs_ = std::move(other.runs_);
    other.runs_.clear();
    size_ = std::exchange(other.size_, 0);
    newest_hour_ = other.newest_hour_;
    newest_held_.store(other.newest_held_.exchange(false, std::memory_order_relaxed),
                       std::memory_order_relaxed);
    return *this;
}

// Walks the runs, so the cost grows with their number. With runs of 10 and 20, index 12 is sample
// 2 of the second. Returns a value, since a packed run has no Sample to refer to. An index past
// the end aborts the program.
Sample SampleRuns::operator[](std::size_t index) const {
    for (const auto& run : runs_) {
        if (index < run->size()) return (*run)[index];
        index -= run->size();
    }
    std::abort();
}

// Hands out a run that the caller may keep. Only the newest can still change in place, so only
// that one sets the flag, and it is set before the pointer leaves.
SampleRuns::Run SampleRuns::share(std::size_t index) const {
    if (index + 1 == runs_.size()) newest_held_.store(true, std::memory_order_relaxed);
    return runs_[index];
}

std::vector<Sample> SampleRuns::to_vector() const {
    std::vector<Sample> all;
    all.reserve(size_);
    for (const auto& run : runs_)
        run->append_to(all);
    return all;
}

// Called when the newest run will get no more samples; there must be one. A run nobody else holds
// is packed in place, while a held one is left alone and a packed copy takes its position.
void SampleRuns::seal_newest() {
    SampleRun& newest = *runs_.back();
    if (newest.packed()) return;
    if (!newest_held_.load(std::memory_order_relaxed)) {
        // A run that cannot be packed gives back its spare room only if that exceeds an eighth:
        // 100 samples keep a capacity of 112 but not of 113. Reallocating for less would cost more
        // copying than it frees.
        if (!newest.pack() && newest.wide_.capacity() - newest.wide_.size() > newest.size() / 8)
            newest.wide_.shrink_to_fit();
        return;
    }
    // Its holders keep theirs; the history takes the packed one, bit for bit the same.
    auto packed = std::make_shared<SampleRun>();
    if (packed->pack_from(newest.wide_)) runs_.back() = std::move(packed);
}

// Appends to the newest run or opens a new one when the hour differs from the last sample's. Dates
// are not sorted: an older one simply starts another run. In every branch the newest run ends up
// wide and owned by this history alone, which is what allows the flag to be cleared and the sample
// to be added in place.
void SampleRuns::push_back(Sample sample) {
    const std::int64_t hour = hour_of(sample.date);
    const bool held = newest_held_.load(std::memory_order_relaxed);
    // The empty test comes first, as newest_hour_ still has its old value after clear().
    if (runs_.empty() || newest_hour_ != hour) {
        // Room for as many as the hour before held, so that a steady pace neither grows a run
        // twice over nor leaves it with much to give back.
        std::size_t room = 1;
        if (!runs_.empty()) {
            seal_newest();
            room = runs_.back()->size() + 1;
        }
        runs_.push_back(std::make_shared<SampleRun>());
        runs_.back()->wide_.reserve(room);
        newest_hour_ = hour;
    } else if (held) {
        // Somebody reads the kept run, so the sample goes into a wide copy. Its room is half as
        // much again plus one, 151 for 100 samples, so that the samples after this one do not
        // reallocate at once.
        const SampleRun& kept = *runs_.back();
        auto grown = std::make_shared<SampleRun>();
        grown->wide_.reserve(kept.size() + kept.size() / 2 + 1);
        kept.append_to(grown->wide_);
        runs_.back() = std::move(grown);
    } else {
        // The newest run may have been packed by append_cut or shrink_to_fit, and only the wide
        // form takes another sample.
        runs_.back()->widen();
    }
    newest_held_.store(false, std::memory_order_relaxed);
    runs_.back()->wide_.push_back(std::move(sample));
    ++size_;
}

// Removes the oldest count samples. With runs of 10, 20 and 5, a count of 12 drops the first run
// and cuts two samples off the second.
void SampleRuns::drop_front(std::size_t count) {
    // Also what bounds the loop below: with count under size_, it stops inside some run.
    if (count >= size_) {
        clear();
        return;
    }
    size_ -= count;
    std::size_t whole = 0;
    while (count >= runs_[whole]->size())
        count -= runs_[whole++]->size();
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(whole));
    // The cut fell between two runs, and none has to be rebuilt.
    if (count == 0) return;
    std::vector<Sample> rest = runs_.front()->to_vector();
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
    // A new run instead of a change to the old, which a copy of the history or a caller of share()
    // may still be reading.
    runs_.front() = sealed_run(rest);
    // The run just rebuilt is also the newest, and nobody else has seen it yet.
    if (runs_.size() == 1) newest_held_.store(false, std::memory_order_relaxed);
}

void SampleRuns::clear() {
    runs_.clear();
    size_ = 0;
    newest_held_.store(false, std::memory_order_relaxed);
}

// Replaces one sample; index must be below size(), as the search for its run has no other end.
// Holders of the run keep the old sample.
void SampleRuns::replace(std::size_t index, Sample sample) {
    std::size_t run = 0;
    while (index >= runs_[run]->size())
        index -= runs_[run++]->size();
    const SampleRun& old = *runs_[run];
    if (hour_of(old[index].date) != hour_of(sample.date)) {
        // Another hour may join or split runs: cut them all afresh.
        std::vector<Sample> all = to_vector();
        // index was reduced to a place within its run. Adding the sizes of the runs before it
        // gives the place in the whole history again.
        std::size_t at = index;
        for (std::size_t r = 0; r < run; ++r)
            at += runs_[r]->size();
        all[at] = std::move(sample);
        assign(std::move(all));
        return;
    }
    std::vector<Sample> changed = old.to_vector();
    changed[index] = std::move(sample);
    runs_[run] = sealed_run(changed);
    // The newest run was just exchanged for one that is not shared.
    if (run + 1 == runs_.size()) newest_held_.store(false, std::memory_order_relaxed);
}

void SampleRuns::assign(std::vector<Sample> samples) {
    clear();
    append_cut(std::move(samples));
}

// Puts the given samples in place of the first count ones; a larger count than there are samples
// replaces them all. Runs behind the cut are kept as they are, packed and shared, which makes this
// much cheaper than assign on a long history.
void SampleRuns::replace_front(std::size_t count, std::vector<Sample> samples) {
    std::size_t run = 0;
    std::size_t at = std::min(count, size_);
    // size_ follows in steps: what is replaced goes out here, what is merged below goes out there,
    // and append_cut adds both back. With runs of 10 and 20, count 12 and 5 new samples it goes
    // 30, 18, 0, 23.
    size_ -= at;
    while (run < runs_.size() && at >= runs_[run]->size())
        at -= runs_[run++]->size();
    // The rest of a run cut into, or a whole run of the same hour as the new samples' last,
    // joins them: runs stay what the hours make of the samples.
    if (run < runs_.size() &&
        (at > 0 ||
         (!samples.empty() && hour_of(samples.back().date) == hour_of(runs_[run]->front().date)))) {
        const SampleRun& rest = *runs_[run];
        samples.reserve(samples.size() + rest.size() - at);
        rest.append_to(samples, at);
        size_ -= rest.size() - at;
        ++run;
    }
    // Copies of the pointers, so that these runs survive the clear below while the new ones are
    // put in front of them.
    std::vector<std::shared_ptr<SampleRun>> kept(runs_.begin() + static_cast<std::ptrdiff_t>(run),
                                                 runs_.end());
    const bool newest_kept = !kept.empty();
    // append_cut sets newest_hour_ to the hour of the last new sample, which is wrong when older
    // runs still follow it; hence the copy.
    const std::int64_t hour = newest_hour_;
    runs_.clear();
    append_cut(std::move(samples));
    runs_.insert(runs_.end(), kept.begin(), kept.end());
    if (newest_kept) {
        newest_hour_ = hour;
    } else {
        // No old run is left, so whatever was held is no longer part of this history.
        newest_held_.store(false, std::memory_order_relaxed);
    }
}

// Cuts the samples wherever the hour changes between neighbours and seals each piece. It does not
// join the first piece to a run already there, so its callers empty runs_ first, and it leaves
// newest_held_ to them.
void SampleRuns::append_cut(std::vector<Sample> samples) {
    size_ += samples.size();
    for (std::size_t a = 0; a < samples.size();) {
        const std::int64_t hour = hour_of(samples[a].date);
        std::size_t b = a + 1;
        while (b < samples.size() && hour_of(samples[b].date) == hour)
            ++b;
        runs_.push_back(sealed_run(std::span(samples).subspan(a, b - a)));
        newest_hour_ = hour;
        a = b;
    }
}

// Packs the newest run too, or at least trims it; a later push_back widens it again. Does nothing
// while the run is held, because packing would pull the samples from under its readers.
void SampleRuns::shrink_to_fit() {
    if (runs_.empty() || newest_held_.load(std::memory_order_relaxed)) return;
    SampleRun& newest = *runs_.back();
    if (!newest.pack()) newest.wide_.shrink_to_fit();
}

namespace {

// The index is the code. The constructor's search starts at 1, so an empty text never becomes code
// 0 but gets a slot among the others.
constexpr std::string_view own_transitions[] = {"", "reset", "correction", "periodChange"};

// The other texts, by code - first_other. Never destroyed: a sample in static storage may
// outlive any other static object.
struct OtherTransitions {
    // One text and the number of Transition objects that carry its code. At zero holders the slot
    // is on the free list and its text is empty.
    struct Slot {
        std::string text;
        std::uint64_t holders = 0;
    };
    std::mutex mutex;
    std::deque<Slot> slots; // a text never moves while it is held
    // The keys are views into the slots' own texts, so an entry has to be erased before its text
    // changes.
    std::unordered_map<std::string_view, std::uint32_t> codes;
    std::vector<std::uint32_t> free;
};

OtherTransitions& other_transitions() {
    static OtherTransitions* const texts = new OtherTransitions;
    return *texts;
}

} // namespace

// The built-in texts are found without a lock. Any other is shared: a known one gains a holder, a
// new one takes a free slot, or a fresh slot if none is free.
Transition::Transition(std::string_view text) {
    for (std::uint32_t code = 1; code < first_other; ++code)
        if (text == own_transitions[code]) {
            code_ = code;
            return;
        }
    OtherTransitions& others = other_transitions();
    std::lock_guard lock(others.mutex);
    if (auto found = others.codes.find(text); found != others.codes.end()) {
        ++others.slots[found->second - first_other].holders;
        code_ = found->second;
        return;
    }
    if (others.free.empty()) {
        // Room for every code in the free list, so that a release never allocates.
        others.free.reserve(others.slots.size() + 1);
        others.slots.emplace_back();
        others.free.push_back(static_cast<std::uint32_t>(others.slots.size() - 1) + first_other);
    }
    const std::uint32_t code = others.free.back();
    auto& slot = others.slots[code - first_other];
    try {
        slot.text.assign(text);
        others.codes.emplace(slot.text, code);
    } catch (...) {
        // The code is still on the free list, because pop_back comes only after both steps that
        // can throw. Emptying the text returns the slot to its free state.
        slot.text = {};
        throw;
    }
    others.free.pop_back();
    slot.holders = 1;
    code_ = code;
}

Transition::Transition(const std::optional<std::string>& text) {
    if (text) *this = Transition(std::string_view(*text));
}

// For the other texts the view points into the slot and outlives the lock, so it is good only
// while some Transition still holds that code.
std::string_view Transition::operator*() const noexcept {
    if (code_ < first_other) return own_transitions[code_];
    OtherTransitions& others = other_transitions();
    std::lock_guard lock(others.mutex);
    return others.slots[code_ - first_other].text;
}

// The code must already have a holder. After the last release the same number may stand for a
// different text.
void Transition::retain_other(std::uint32_t code) noexcept {
    OtherTransitions& others = other_transitions();
    std::lock_guard lock(others.mutex);
    ++others.slots[code - first_other].holders;
}

// Gives up one holder, and with the last one frees the slot for any later text. The push onto the
// free list cannot allocate, since the constructor reserved a place for every code; noexcept
// depends on that.
void Transition::release_other(std::uint32_t code) noexcept {
    OtherTransitions& others = other_transitions();
    std::lock_guard lock(others.mutex);
    auto& slot = others.slots[code - first_other];
    if (--slot.holders > 0) return;
    // Erased first: the key in the map is a view of this text, and the lookup hashes and compares
    // it.
    others.codes.erase(slot.text);
    slot.text = {};
    others.free.push_back(code);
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
    // An absent transition is written as null, which the reader's null() turns back into none.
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

// Places the commas itself, as there is no writer here, and adds no brackets. An empty run appends
// nothing.
void append_samples(std::string& out, const SampleRun& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) out += ',';
        append_sample(out, samples[i]);
    }
}

// The empty raw value makes the writer set the comma and count an element; the object's text then
// goes straight into the writer's buffer.
void serialize_samples(json::Writer& writer, const SampleRuns& samples) {
    writer.key("samples").begin_array();
    for (std::size_t r = 0; r < samples.run_count(); ++r)
        for (const Sample& sample : samples.run(r))
            append_sample(writer.raw("").out(), sample);
    writer.end_array();
}

void serialize_duration_minutes(json::Writer& writer, const std::optional<std::int64_t>& minutes) {
    writer.key("durationMinutes").integer(minutes);
}

namespace {

// What a flushing sink is handed at a time. Each write to a file costs several microseconds
// of its own, so parts stay large; a buffer below the allocator's mapping threshold is not
// mapped and faulted in afresh at every save.
constexpr std::size_t part_size = 512 * 1024;

// Writes one series in a fixed order of members. False means that the sink refused a part, and
// what has been written so far is an incomplete document.
bool serialize_series(json::Writer& writer, const Series& series, const ArchiveSink& sink) {
    std::string& out = writer.out();
    // True means carry on: there is no sink, the buffer is still short of a part, or the sink took
    // it. Asked after every sample and hour, so the buffer does not grow with the length of a
    // series.
    const auto spill = [&] { return !sink.flush || out.size() < part_size || sink.flush(out); };
    writer.begin_object()
        .key("provider")
        .string(std::string_view(series.provider))
        .key("windowId")
        .string(std::string_view(series.windowId))
        .key("accountDigest")
        .string(std::string_view(series.accountDigest));
    serialize_duration_minutes(writer, series.durationMinutes);
    writer.key("resetsAt").number(series.resetsAt);
    writer.key("samples").begin_array();
    for (std::size_t r = 0; r < series.samples.run_count(); ++r) {
        for (const Sample& sample : series.samples.run(r)) {
            append_sample(writer.raw("").out(), sample);
            if (!spill()) return false;
        }
    }
    writer.end_array();
    writer.key("hours").begin_array();
    for (const Hour& hour : series.hours) {
        append_hour(writer.raw("").out(), hour);
        if (!spill()) return false;
    }
    writer.end_array().key("timeZone").string(std::string_view(series.timeZone)).end_object();
    return true;
}

} // namespace

// Appends the whole archive to out. With a sink, the text since its last call is still in out at
// the end, and handing that on is left to the caller. Stops at the first part the sink refuses.
bool serialize_archive(std::string& out, const Archive& archive, const ArchiveSink& sink) {
    std::size_t estimate = 32;
    // The extra quarter leaves room for the item that carries the buffer past part_size, so it
    // need not be reallocated.
    if (sink.flush) {
        estimate = part_size + part_size / 4;
    } else {
        // An estimate to avoid regrowing, not a limit. One series with a key of 16 characters,
        // 1000 samples and 168 hours gives 32 + 256 + 16 + 96000 + 10752 = 107056 bytes.
        for (const auto& [key, series] : archive.series)
            estimate += 256 + key.size() + series.samples.size() * 96 + series.hours.size() * 64;
    }
    out.reserve(out.size() + estimate);
    json::Writer writer(out);
    writer.begin_object().key("version").unsigned_integer(archive.version);
    writer.key("series").begin_object();
    for (const auto& [key, series] : archive.series) {
        writer.key(key);
        if (!serialize_series(writer, series, sink)) return false;
    }
    writer.end_object().end_object();
    return true;
}

namespace {

using Json = nlohmann::json;

// Where the reader stands: the kind of the innermost open container it reads into.
enum class Place : std::uint8_t {
    // Outside the root value: the frame the constructor pushes, which stays at the bottom of the
    // stack.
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
    // No key is waiting for a value. A value that arrives now, such as a bare number inside
    // samples, is refused.
    none,
    // A name the reader does not know: its value is accepted and dropped, whatever its kind.
    unknown,
    version,
    series_map,
    // Any key inside the series map, where names are data and not members.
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

// Deeper nesting refuses the file before anything reads further: the bound of every JSON reader
// of the program, which writes five levels here.
constexpr std::size_t max_nesting = json::max_depth;

// Puts the items in order of the top bits of their hashes, in buckets of about `size`, and
// calls `check` on each bucket until it answers false.
template <class Item, class HashOf, class Check>
bool for_each_bucket(const std::vector<Item>& items, HashOf hash_of, std::size_t size,
                     Check check) {
    // Takes as many top bits as bring the average bucket down to size, 16 at most. For 100000
    // items and a size of 4096 that is 5 bits, or 32 buckets of about 3125.
    unsigned bits = 0;
    while (bits < 16 && (items.size() >> bits) > size)
        ++bits;
    // Together with the shift by one below this moves the hash by its full width less bits. With
    // bits at 0 a single shift would equal the width of the type, which is undefined.
    const unsigned shift = sizeof(std::size_t) * 8 - 1 - bits;
    const auto bucket = [&](const Item& item) { return hash_of(item) >> 1 >> shift; };
    // A counting sort: counts go one place to the right, so the running sum leaves the start of
    // bucket i in starts[i] and its end in starts[i + 1]. Counts 2, 0, 3 become 0, 2, 2, 5.
    std::vector<std::size_t> starts((std::size_t{1} << bits) + 1, 0);
    for (const Item& item : items)
        ++starts[bucket(item) + 1];
    for (std::size_t i = 1; i < starts.size(); ++i)
        starts[i] += starts[i - 1];
    std::vector<Item> sorted(items.size());
    {
        // A second copy to advance while placing the items; starts itself is needed unchanged for
        // the ranges below.
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Item& item : items)
            sorted[next[bucket(item)]++] = item;
    }
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(starts[i]);
        const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]);
        if (!check(first, last)) return false;
    }
    return true;
}

// The names of one object outside its record's own, kept only to refuse one given twice. A
// hostile file can hold millions, so they are checked once, when the object closes, bucket by
// bucket of their hashes so that the work stays in the cache: linear time on such a file.
// The fast road keeps the hashes alone and gives up on two equal ones (the general road then
// decides); the general road keeps the names too and tells equal hashes apart by them, in
// n log n at worst, whatever set of equal hashes a file was crafted for.
class NameSet {
  public:
    // keep_names: the same for every call on one set.
    void add(std::string_view name, bool keep_names) {
        // Made for the first name only, so the usual object without unknown members pays for one
        // null pointer.
        if (!kept_) kept_ = std::make_unique<Kept>();
        const std::size_t hash = std::hash<std::string_view>{}(name);
        if (keep_names) {
            // The offset is taken before the name is appended and so points at its length.
            kept_->entries.push_back({hash, kept_->names.size()});
            const std::size_t length = name.size();
            // A length in front, not a separator behind, since a JSON name may contain any
            // character.
            kept_->names.append(reinterpret_cast<const char*>(&length), sizeof length).append(name);
        } else if (!kept_->buckets.empty()) {
            kept_->buckets[hash >> bucket_shift].push_back(hash);
        } else if (kept_->hashes.push_back(hash); kept_->hashes.size() > bucket_size) {
            // Many: each goes into its bucket as it comes.
            kept_->buckets.resize(std::size_t{1} << bucket_bits);
            for (const std::size_t earlier : kept_->hashes)
                kept_->buckets[earlier >> bucket_shift].push_back(earlier);
            kept_->hashes = {};
        }
    }

    // False when a name occurs twice, or when two share a hash and the names are not kept.
    bool distinct() const {
        if (!kept_) return true;
        if (!kept_->entries.empty()) return distinct_names();
        // One table for all buckets, so that its memory is reused from one to the next.
        std::vector<std::size_t> table;
        if (kept_->buckets.empty()) return distinct_hashes(kept_->hashes, table);
        return std::ranges::all_of(kept_->buckets, [&](const std::vector<std::size_t>& bucket) {
            return distinct_hashes(bucket, table);
        });
    }

  private:
    struct Entry {
        std::size_t hash;
        std::size_t offset; // in names
    };
    struct Kept {
        std::vector<std::size_t> hashes;               // while they are few
        std::vector<std::vector<std::size_t>> buckets; // by the top bits
        std::vector<Entry> entries;
        std::string names; // each name after its length
    };
    static constexpr std::size_t bucket_size = 4096;
    static constexpr unsigned bucket_bits = 8;
    static constexpr unsigned bucket_shift = sizeof(std::size_t) * 8 - bucket_bits;

    // Through an open-addressing table; a long run of neighbours in it (equal low bits, as a
    // crafted file could make) gives up as an equal pair does.
    static bool distinct_hashes(const std::vector<std::size_t>& hashes,
                                std::vector<std::size_t>& table) {
        if (hashes.size() < 2) return true;
        // A power of two at least twice the number of hashes: 5 of them get 16 slots. At most half
        // full, the table always has the empty slot that ends a probe.
        table.assign(std::bit_ceil(2 * hashes.size()), 0);
        const std::size_t mask = table.size() - 1;
        bool zero = false; // 0 marks an empty slot
        for (const std::size_t hash : hashes) {
            // A hash of 0 cannot be stored, as it would look like an empty slot, so a flag
            // remembers it.
            if (hash == 0) {
                if (zero) return false;
                zero = true;
                continue;
            }
            // The low bits choose the slot because the top bits already chose the bucket and are
            // the same for all hashes in it.
            std::size_t at = hash & mask;
            for (int probes = 0; table[at] != 0; at = (at + 1) & mask) {
                // Giving up without a true pair costs only time: the reader refuses, and the
                // general road reads the text again with the names kept.
                if (table[at] == hash || ++probes == 64) return false;
            }
            table[at] = hash;
        }
        return true;
    }

    // Equal names have equal hashes and so meet in one bucket. Sorted by hash and then by name
    // they become neighbours, and one pass over adjacent pairs finds them.
    bool distinct_names() const {
        if (kept_->entries.size() < 2) return true;
        return for_each_bucket(
            kept_->entries, [](const Entry& entry) { return entry.hash; }, bucket_size,
            [this](auto first, auto last) {
                std::sort(first, last, [this](const Entry& a, const Entry& b) {
                    return a.hash != b.hash ? a.hash < b.hash
                                            : name_at(a.offset) < name_at(b.offset);
                });
                return std::adjacent_find(first, last, [this](const Entry& a, const Entry& b) {
                           return a.hash == b.hash && name_at(a.offset) == name_at(b.offset);
                       }) == last;
            });
    }

    std::string_view name_at(std::size_t offset) const {
        std::size_t length = 0;
        // Copied out, as the length lies at any offset in the text and may not be aligned.
        std::memcpy(&length, kept_->names.data() + offset, sizeof length);
        return std::string_view(kept_->names).substr(offset + sizeof length, length);
    }

    std::unique_ptr<Kept> kept_; // none while the object has no other names
};

// One open container being read. seen has a bit for each known member met so far, except in the
// sequence form of the root, where it counts the elements.
struct Frame {
    Place place;
    std::uint32_t seen = 0;
    NameSet other_names;
};

// Works while Field has no more than 32 values, the width of seen.
constexpr std::uint32_t bit(Field field) {
    return 1u << static_cast<unsigned>(field);
}

constexpr std::uint32_t root_required = bit(Field::version) | bit(Field::series_map);
// durationMinutes and resetsAt are not demanded; a series without them is read with both empty.
// The same goes for transition in a sample.
constexpr std::uint32_t series_required = bit(Field::provider) | bit(Field::window_id) |
                                          bit(Field::account_digest) | bit(Field::time_zone) |
                                          bit(Field::samples) | bit(Field::hours);
constexpr std::uint32_t sample_required =
    bit(Field::date) | bit(Field::used_percent) | bit(Field::starts_segment);
constexpr std::uint32_t hour_required = bit(Field::start) | bit(Field::used) | bit(Field::seconds);

// A name counts only within its own kind of object: "used" is a member of an hour but unknown in a
// sample.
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
    // keep_names: see NameSet.
    ArchiveReader(bool series_only, bool keep_names)
        : series_only_(series_only), keep_names_(keep_names) {
        // A bottom frame, so that stack_.back() exists for the very first event.
        stack_.push_back(Frame{Place::top, 0, {}});
    }

    // Like the other value events, it does nothing inside a skipped value and otherwise uses up
    // the waiting field. Null is accepted only for the three members that may be empty, and for
    // unknown ones.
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
            // A number written without a fraction is just as good for a double, so
            // "usedPercent":100 is accepted.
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
            // The parser sends every non-negative integer here, and the upper half of that range
            // does not fit the signed minutes.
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

    // Moves the text out of the parser's buffer, which FastParser clears before it reads the next
    // one.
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
        // Counted before the skip test, so that nesting inside an unknown member is bounded as
        // well.
        if (++depth_ > max_nesting) return false;
        if (skipping()) return ++skip_depth_, true;
        const Place place = stack_.back().place;
        if (place == Place::top) return push(series_only_ ? Place::series_map : Place::root);
        if (place == Place::samples) {
            // Starts from a fresh sample; otherwise a missing transition would take over the one
            // from the sample before.
            sample_ = Sample{};
            return push(Place::sample);
        }
        if (place == Place::hours) {
            // An hour is filled in place at the end of the vector. A sample is built aside,
            // because push_back needs its date to choose the run.
            series_.hours.emplace_back();
            return push(Place::hour);
        }
        switch (take_field()) {
        case Field::unknown:
            // From here until the matching end only the nesting is followed, and no frame is
            // pushed.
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
            frame.other_names.add(name, keep_names_);
        } else {
            // A known member given twice is refused at once, while repeated unknown names are
            // looked for when the object closes.
            if (frame.seen & bit(field)) return false;
            frame.seen |= bit(field);
        }
        field_ = field;
        return true;
    }

    bool end_object() {
        --depth_;
        if (skipping()) return --skip_depth_, true;
        const Frame& frame = stack_.back();
        if (!frame.other_names.distinct()) return false;
        switch (frame.place) {
        case Place::root:
            if ((frame.seen & root_required) != root_required) return false;
            done_ = true;
            break;
        case Place::series:
            if ((frame.seen & series_required) != series_required) return false;
            // Kept for the whole run: without the room a growing vector leaves at its end.
            series_.samples.shrink_to_fit();
            series_.hours.shrink_to_fit();
            // key_ still names this series: only keys of the series map are stored there, and none
            // of those can come while a series is open.
            archive_.series.insert_or_assign(std::move(key_), std::move(series_));
            break;
        case Place::sample:
            if ((frame.seen & sample_required) != sample_required) return false;
            // Pushed in file order, so each hour is packed as soon as the next begins and a large
            // file is never held fully unpacked.
            series_.samples.push_back(std::move(sample_));
            break;
        case Place::hour:
            if ((frame.seen & hour_required) != hour_required) return false;
            break;
        case Place::series_map:
            // Two frames, top and this one, mean that the map is itself the root, as when
            // series_only_ is set. In a whole file the root's frame lies between them.
            if (stack_.size() == 2) done_ = true;
            break;
        default:
            return false;
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (++depth_ > max_nesting) return false;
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
        --depth_;
        if (skipping()) return --skip_depth_, true;
        Frame& frame = stack_.back();
        if (frame.place == Place::root_array) {
            // Exactly a version and a series map. A third element is refused by take_field
            // already, so this catches the shorter arrays.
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

    // Gives the archive away, so it is to be called once. A whole file must say version 2; text
    // holding the series alone has no version to check.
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
        // A key serves one value: field_ is reset on reading, so that nothing can be stored under
        // it a second time.
        Frame& frame = stack_.back();
        if (frame.place == Place::root_array) {
            const std::uint32_t index = frame.seen++;
            return index == 0 ? Field::version : index == 1 ? Field::series_map : Field::none;
        }
        const Field field = field_;
        field_ = Field::none;
        return field;
    }

    // Where numbers of all kinds end up. The default refuses a number for a member that wants a
    // text, a flag or a container.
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

    Sample& sample() { return sample_; }

    std::vector<Frame> stack_;
    Field field_ = Field::none;
    // Open containers within an unknown member's value, that one included; 0 while reading
    // normally.
    unsigned skip_depth_ = 0;
    unsigned depth_ = 0;
    bool series_only_ = false;
    bool keep_names_ = true;
    // Set when the root closes, so that a root of the wrong kind is not taken for an empty
    // archive.
    bool done_ = false;
    std::uint32_t version_ = 0;
    std::string key_;
    Sample sample_;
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

// Reads JSON by the general parser's own rules (its grammar, its UTF-8 and escape rules, its
// number values) into the same reader, several times faster: the general lexer copies every
// byte and converts every number through strtod. It answers false as soon as the text breaks
// a rule or the reader refuses an event; the general parser then reads the whole text again
// and decides, so a case this one leaves out costs time only.
class FastParser {
  public:
    FastParser(std::string_view text, ArchiveReader& sax)
        : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    // A loop with its own stack of open containers instead of recursion, so nesting uses no call
    // stack. Each turn handles one value, key or separator, and next says which of them the
    // grammar allows.
    bool run() {
        // A byte order mark at the start is skipped, as the general parser does.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        enum class Next { value, key, after_value };
        Next next = Next::value;
        while (true) {
            skip_blanks();
            if (next == Next::after_value) {
                // The root is complete: only blanks may follow it.
                if (open_.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const char c = *p_++;
                if (c == ',') {
                    // After a comma an object must give a key and an array a value, so "[1,]" and
                    // a trailing comma in an object are refused.
                    next = open_.back() == '{' ? Next::key : Next::value;
                } else if (c == '}' && open_.back() == '{') {
                    open_.pop_back();
                    if (!sax_.end_object()) return false;
                } else if (c == ']' && open_.back() == '[') {
                    open_.pop_back();
                    if (!sax_.end_array()) return false;
                } else {
                    return false;
                }
                continue;
            }
            if (p_ == end_) return false;
            if (next == Next::key) {
                if (*p_ != '"' || !read_text() || !sax_.key(buffer_)) return false;
                skip_blanks();
                if (p_ == end_ || *p_++ != ':') return false;
                next = Next::value;
                continue;
            }
            next = Next::after_value;
            switch (*p_) {
            case '{':
            case '[': {
                const bool object = *p_++ == '{';
                // The largest size is the library's way of saying that the number of elements is
                // not known yet.
                if (!(object ? sax_.start_object(std::size_t(-1))
                             : sax_.start_array(std::size_t(-1))))
                    return false;
                skip_blanks();
                // Empty containers are closed here, which lets the state after an opening brace
                // insist on a key.
                if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    if (!(object ? sax_.end_object() : sax_.end_array())) return false;
                } else {
                    open_.push_back(object ? '{' : '[');
                    next = object ? Next::key : Next::value;
                }
                break;
            }
            case '"':
                if (!read_text() || !sax_.string(buffer_)) return false;
                break;
            case 't':
                if (!literal("true") || !sax_.boolean(true)) return false;
                break;
            case 'f':
                if (!literal("false") || !sax_.boolean(false)) return false;
                break;
            case 'n':
                if (!literal("null") || !sax_.null()) return false;
                break;
            default:
                // Whatever starts no other value has to be a number; a stray character fails there
                // at its first byte.
                if (!read_number()) return false;
            }
        }
    }

  private:
    void skip_blanks() {
        while (p_ < end_ && is_blank(*p_))
            ++p_;
    }

    // Does not look at what follows the word: "truex" gets through here and fails in run, where a
    // separator is expected.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The text that starts at the quotation mark, decoded into buffer_.
    bool read_text() {
        buffer_.clear();
        // Start of the stretch not yet copied. Ordinary characters only move p_, and the stretch
        // goes into the buffer in one piece at an escape or at the closing quotation mark.
        const char* run = ++p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++p_;
            } else if (c == '"') {
                buffer_.append(run, p_);
                ++p_;
                return true;
            } else if (c == '\\') {
                buffer_.append(run, p_);
                ++p_;
                if (!read_escape()) return false;
                run = p_;
            } else if (c >= 0x80) {
                // Well-formed UTF-8 only, by the same table as the general parser's.
                std::size_t length = 0;
                if (text::decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)),
                                      length) == text::invalid_code_point)
                    return false;
                // The bytes stay in the current stretch and are copied as they stand.
                p_ += length;
            } else {
                return false; // a control character
            }
        }
        return false;
    }

    // After the reverse solidus.
    bool read_escape() {
        if (p_ == end_) return false;
        switch (*p_++) {
        case '"':
            buffer_ += '"';
            return true;
        case '\\':
            buffer_ += '\\';
            return true;
        case '/':
            buffer_ += '/';
            return true;
        case 'b':
            buffer_ += '\b';
            return true;
        case 'f':
            buffer_ += '\f';
            return true;
        case 'n':
            buffer_ += '\n';
            return true;
        case 'r':
            buffer_ += '\r';
            return true;
        case 't':
            buffer_ += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false; // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half of a surrogate pair carries ten bits: D83D and DE00 give 10000 + F400 +
            // 200 = 1F600, all in hexadecimal.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(buffer_, code);
        return true;
    }

    // Shifts four digits of either case into code, which must come in as 0: "00e9" gives 0xE9.
    bool read_hex4(std::uint32_t& code) {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            const int digit = is_digit(c)            ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            code = code << 4 | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // An integer that fits 64 bits goes as one, signed when negative, like the general
    // parser's; any other number as the double it reads, a number beyond the range refused.
    bool read_number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        // A leading zero stands alone. In "01" the number ends after the 0, and run refuses the 1
        // where it wants a separator.
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (p_ < end_ && is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_))
                ++p_;
        } else {
            return false;
        }
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            if (++p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_))
                ++p_;
        }
        // An integer too large for its type falls through to the double below:
        // 18446744073709551616 is one more than 64 bits hold and goes on as a floating-point
        // number.
        if (integer && negative) {
            std::int64_t value = 0;
            if (auto [ptr, ec] = std::from_chars(start, p_, value); ec == std::errc{})
                return sax_.number_integer(value);
        } else if (integer) {
            std::uint64_t value = 0;
            if (auto [ptr, ec] = std::from_chars(start, p_, value); ec == std::errc{})
                return sax_.number_unsigned(value);
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // Below the smallest double it reads as a zero, as strtod gives it; beyond the
            // largest, as infinity, which the reader refuses.
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
            // Without the locale the general parser decides, as for anything else this one gives
            // up on.
            if (!c_locale) return false;
            // strtod_l needs a terminating NUL, which the text does not have at this point. The
            // "C" locale keeps the decimal point a dot whatever the program has set.
            const std::string copy(start, p_);
            value = strtod_l(copy.c_str(), nullptr, c_locale);
        } else if (ec != std::errc{}) {
            return false;
        }
        if (!std::isfinite(value)) return false;
        // The reader ignores the number's text, so one shared empty string does for every call.
        static const std::string no_text;
        return sax_.number_float(value, no_text);
    }

    const char* p_;
    const char* const end_;
    ArchiveReader& sax_;
    std::string buffer_;
    std::vector<char> open_; // '{' or '[' of every open container
};

// The deciding road, with names kept so that equal hashes alone never refuse a file. Every
// failure, exceptions included, comes out as an empty result.
std::optional<Archive> read_generally(std::string_view text, bool series_only) {
    // The library would end its input at a NUL byte and accept what follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ArchiveReader reader(series_only, true);
    try {
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.finish();
}

// A fast run that succeeds is final, even if finish() then refuses the version. After a failed one
// the half-filled reader is destroyed before the general road starts with its own, so nothing read
// so far is carried over.
std::optional<Archive> read(std::string_view text, bool series_only) {
    {
        ArchiveReader reader(series_only, false);
        if (FastParser(text, reader).run()) return reader.finish();
    }
    return read_generally(text, series_only);
}

} // namespace

// The general road alone, which gives the deciding answer without the fast parser.
std::optional<Archive> parse_archive_generally(std::string_view text) {
    return read_generally(text, false);
}

std::optional<Archive> parse_archive(std::string_view text) {
    return read(text, false);
}

// Takes the value of the series member by itself, an object from series keys to series, with no
// version around it.
std::optional<std::map<std::string, Series>> deserialize_series(std::string_view text) {
    auto archive = read(text, true);
    if (!archive) return std::nullopt;
    return std::move(archive->series);
}

// Moves the unreadable file aside so that a later save does not overwrite it. The name stays in
// the same directory, so a plain rename is enough, and an older ".bad" is replaced. No file at all
// counts as success; any other error is reported to the caller.
Result<void> preserve_refused_history(const std::string& path) {
    const std::string kept = path + ".bad";
    if (std::rename(path.c_str(), kept.c_str()) == 0 || errno == ENOENT) return {};
    return fail("Не удалось сохранить копию нечитаемой истории. Данные доступны в памяти, но не "
                "сохраняются на диск.");
}

} // namespace vornatil
