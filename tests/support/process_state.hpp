// What the tests can see of a process they started, through /proc.
#pragma once

#include <sys/types.h>

namespace vornatil::test {

// No entry at all: exited and reaped. A zombie still counts as present.
bool process_gone(pid_t pid);

// Gone, or a zombie waiting for a parent that is not us (a killed grandchild is reaped by
// init); waits up to ten seconds for it.
bool process_dead(pid_t pid);

} // namespace vornatil::test
