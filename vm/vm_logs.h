// Reading VirtualBox's logs: copied into the slot directory as they are
// read, searched in fixed pieces, and the guest's lines picked from VBox.log.
// What VBoxManage prints is read in vm/vbm_output.h.
//
// The parsers below are pure functions of their text: outside text (a log the
// guest can write into) never makes them fail or read past it. Main thread
// only, like the controller.
#pragma once

#include <string>
#include <vector>

#include "vm/vbox_vm.h"

namespace vboxmanage {

// --- Log copies ------------------------------------------------------------

// Brings `copy` up to date with `source` at a cost that does not grow with the
// log: when the copy is a prefix of the source (its first and last
// kLogCompareBlock bytes match the source at the same offsets, as they do for
// a log that has only grown), only the source's new bytes are appended;
// otherwise (a rotated, truncated or rewritten log, or no copy yet) the source
// is copied whole. Nothing happens when the source does not exist. Returns 0,
// or the error of the copy (ERR_FOPEN, ERR_FREAD, ERR_FWRITE).
[[nodiscard]] int refresh_log_copy(const char* source, const char* copy);
const unsigned kLogCompareBlock = 4096;

// Finds the first `marker` in the file at `path`, read in fixed-size pieces
// so that memory does not grow with the file, and puts in `rest` what follows
// it up to the line's end (a line feed, a NUL or the end of the file), cut to
// `max_rest` bytes. Like the text readers, the file is taken to end at its
// first NUL byte. False, with `rest` empty, when the file cannot be read or
// holds no marker.
bool find_line_after_marker(const char* path, const char* marker, std::string& rest, size_t max_rest);

// The same over the VM log: its copy in the slot directory is refreshed from
// `vm`'s log first, as the tail readers do.
bool find_in_vm_log(VBOX_BASE& vm, const char* marker, std::string& rest, size_t max_rest);

// With a tail read of `max_bytes`, a text of at least max_bytes - 115 bytes
// may start inside a line: drops everything up to and including its first
// line feed.
void drop_partial_first_line(std::string& text, unsigned max_bytes);

// How much of VBox.log's end the guest-log relay reads each time.
const unsigned kGuestRelayBytes = 16384;
// The last line of a VBox.log text recording a VM state change ("Machine
// state changed to '...'"), its stamp included; "" when there is none.
std::string last_state_change_line(const std::string& log_text);
// The state a state-change line names ("Paused" of "... Machine state changed
// to 'Paused'"), as VirtualBox spells it there; "" for any other line.
std::string logged_machine_state(const std::string& line);

// --- Guest log lines -------------------------------------------------------------

// The leading "hh:mm:ss.fraction" of a VBox.log line; false when absent.
bool parse_log_stamp(const std::string& line, GUEST_LOG_STAMP& stamp);
// True when `a` is later than `b`, field by field.
bool stamp_later(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b);

// Picks from a VBox.log tail the guest lines ("Guest Log:" or "VMMDev: Guest
// Log:") not relayed yet, in order, each from "Guest Log:" to the end of its
// line without the line end (LF or CR LF). A line is new when its stamp is
// later than `last`, or equal to it and not among `at_last` (the lines already
// relayed with that stamp; a repeated text counts once per occurrence). Only
// complete lines (ending in a line feed) are looked at; lines without a stamp
// are skipped. Updates `last` and `at_last` for the next call.
std::vector<std::string> take_new_guest_lines(const std::string& log_tail, GUEST_LOG_STAMP& last,
                                              std::vector<std::string>& at_last);

}  // namespace vboxmanage
