// The one log function of the job driver and the VM controller.
//
// Every event is one line on standard error (the slot's stderr.txt once the
// diagnostics have redirected it), so the line is what a project maintainer
// reads when a job fails:  "2014-03-05 17:20:01 (812): Virtual machine exited."
//
// Main thread only; no lock and no flush (standard error is unbuffered).
#pragma once

#include <cstddef>

// Writes "<local %Y-%m-%d %H:%M:%S> (<pid>): ", the formatted message and a
// newline. Returns the number of characters the message itself produced
// (prefix and newline not counted); a null format writes nothing and returns 0.
// A message holding newlines is written as it is: only its first line carries
// the prefix, which the long notes to the user use with the format "\n%s".
// Never pass outside text as the format: log it with "%s".
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The prefix of every log line, "<local %Y-%m-%d %H:%M:%S> (<pid>): ", into
// `buf` (cut to `size`). Shared with the command runner's trace records.
void format_log_prefix(char* buf, size_t size);
