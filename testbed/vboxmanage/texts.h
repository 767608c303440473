// Texts the stand-in prints the way VirtualBox prints them: error blocks,
// progress bars, time stamps, UUIDs and quoted arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/vboxmanage/model.h"

namespace vbsim {

// The symbolic name of a status code ("VBOX_E_OBJECT_NOT_FOUND"), or the
// code in hex when it has none.
std::string status_name(uint32_t code);

// The three-line error block of a failed call: message, details with the
// code as "(0x80bb0001)", context.
std::string error_block(const CALL& call);

// "0%...10%...(...)...100%" and a line feed, as long operations print it.
std::string progress_bar();

// Seconds since a VM process started as VBox.log writes them: "HH:MM:SS.ffffff".
std::string log_stamp(double seconds);
// A wall-clock time as "2026-12-22T04:47:54.123456000Z".
std::string iso_time(double wall);

double wall_now();
double process_cpu_now();  // CPU time this process has used
void sleep_for(double seconds);

std::string new_uuid();

// An argument as the command log writes it: unchanged when it holds only
// letters, digits and _ . / : = , @ % + -, else in double quotes with \ " $ `
// escaped and line feeds as \n.
std::string quote_arg(const std::string& arg);
std::string join_command(const std::vector<std::string>& argv);

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
std::string lower(std::string text);
// Parses a whole decimal integer; false on anything else.
bool parse_long(const std::string& text, long& value);
bool parse_double(const std::string& text, double& value);

// A port-forwarding rule "name,proto,host_ip,host_port,guest_ip,guest_port"
// split in six, or false.
bool split_rule(const std::string& rule, std::vector<std::string>& fields);

}  // namespace vbsim
