/*
 * Feeds fixed text in the layout of Linux /proc files to the parsers and compares exact numbers,
 * so those results do not depend on the machine. The share calculation is checked with plain tick
 * counts. The last test reads the live process table and looks up the test's own process in it.
 */
#include "core/platform/proc_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vornatil::platform {
namespace {

TEST(ProcStat, NameEndsAtTheLastParenthesis) {
    // The name itself holds parentheses and spaces, so splitting must resume after the last ')'.
    // Counting from the state S, ten values precede 111 and 222, six more lead to 98765, and one
    // is skipped before 5555.
    const auto fields = parse_proc_stat(
        "4242 (my) (odd) name) S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 98765 100 "
        "5555 20 21\n");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->name, "my) (odd) name");
    EXPECT_EQ(fields->utime, 111u);
    EXPECT_EQ(fields->stime, 222u);
    EXPECT_EQ(fields->starttime, 98765u);
    EXPECT_EQ(fields->rss_pages, 5555);
}

TEST(ProcStat, RefusesTruncatedOrMalformedText) {
    // In order: nothing at all, a name that never closes, fields that end before the CPU times,
    // and a name without its opening parenthesis.
    for (const char* text : {"", "12 (x", "12 (x) S 1 2 3", "12 x) S 1 2 3 4 5 6 7 8 9 10 a b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_proc_stat(text));
    }
}

TEST(ProcStatus, RealUidIsTheFirstUidValue) {
    EXPECT_EQ(parse_status_real_uid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\n"),
              1000u);
    EXPECT_FALSE(parse_status_real_uid("Name:\tx\nGid:\t5\n"));
    EXPECT_FALSE(parse_status_real_uid("Uid:\tabc\t0\n"));
}

TEST(ProcMachine, BootTimeAndCpuTotal) {
    const char* stat = "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4 5 6 7 8 9 10\n"
                       "cpu1 1 2 3 4 5 6 7 8 9 10\nintr 1\nbtime 1797885391\nprocesses 9\n";
    EXPECT_EQ(parse_boot_time(stat), 1797885391u);
    // The first eight values add up to 10 + 20 + ... + 80 = 360; 90 and 100 are left out. The
    // count comes from the numbered lines, cpu0 and cpu1, not from the summary line.
    unsigned count = 0;
    // guest and guest_nice are part of user and nice already.
    EXPECT_EQ(parse_total_cpu_ticks(stat, &count), 360u);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(parse_boot_time("cpu 1 2\n"));
}

TEST(ProcCpuShare, PerProcessorScaleWithCapAndNaN) {
    // 4 processors, 400 ticks of machine time: 100 ticks is one full processor.
    EXPECT_FLOAT_EQ(cpu_share(100, 400, 4), 100.0f);
    EXPECT_FLOAT_EQ(cpu_share(50, 400, 4), 50.0f);
    // The raw result would be 10000, so the cap of 100 per processor applies.
    EXPECT_FLOAT_EQ(cpu_share(10'000, 400, 4), 400.0f);
    EXPECT_FLOAT_EQ(cpu_share(0, 0, 4), 400.0f); // 0 / 0
}

TEST(ProcTableReading, FindsOwnProcessWithItsAttributes) {
    const ProcTable table = read_process_table();
    const ProcEntry* own = find_process(table, static_cast<std::uint32_t>(getpid()));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->real_uid, getuid());
    ASSERT_TRUE(own->executable);
    EXPECT_EQ(own->executable->front(), '/');
    ASSERT_TRUE(own->working_directory);
    EXPECT_GT(own->resident_bytes, 0u);
    EXPECT_GT(own->start_time, 1'000'000'000u);
    // The start time is derived from whole ticks, so a second reading gives the same second.
    const ProcTable again = read_process_table();
    EXPECT_EQ(find_process(again, own->pid)->start_time, own->start_time);
}

} // namespace
} // namespace vornatil::platform
