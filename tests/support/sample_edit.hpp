// Changing one stored sample where it lies, as a hand-edited history file or a test fixture has
// it: the history itself only appends, drops and thins.
#pragma once

#include "core/history/archive.hpp"

#include <cstddef>
#include <utility>

namespace vornatil::test {

template <class Change> void edit_sample(SampleRuns& samples, std::size_t index, Change change) {
    Sample sample = samples[index];
    change(sample);
    samples.replace(index, std::move(sample));
}

} // namespace vornatil::test
