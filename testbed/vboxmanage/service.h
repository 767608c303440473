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
// <home>/standin-service.log as "ARRIVED ACQUIRED RELEASED COMMAND" (wall
// clock seconds), from which the benchmark takes the service's busy share
// and each query's latency.
#pragma once

#include <string>

namespace vbsim {

// Holds the service for `command` (its first argument), as above; returns
// at once when the model is off.
void hold_service(const std::string& home, const std::string& command);

}  // namespace vbsim
