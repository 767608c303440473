// VirtualBox's service, modelled for the cost figures: with a real
// VirtualBox every VBoxManage command sets up its IPC and asks one service
// process of the host, which serialises the requests of every caller on one
// lock and spends its own CPU time on each. Off unless asked for, so that
// every test keeps its timing.
//
// STANDIN_SERVICE_MS (milliseconds, a positive number) turns it on: each
// command (but the stand-in's own standin-* commands and the VM process) takes
// the home's service lock (<home>/standin-service.lock, an flock) and spends
// that much CPU time holding it; STANDIN_SERVICE_SHOWVMINFO_MS, when set, is
// showvminfo's figure instead. Each hold is appended to
// <home>/standin-service.log as "ARRIVED ACQUIRED RELEASED COMMAND [VM]"
// (wall-clock seconds; VM the command's second argument), from which the
// benchmark takes the service's busy share, each query's latency and when a
// job asked about its VM.
#pragma once

#include <string>
#include <vector>

namespace vbsim {

// Holds the service for the command `args` (without the global options), as
// above; returns at once when the model is off.
void hold_service(const std::string& home, const std::vector<std::string>& args);

}  // namespace vbsim
