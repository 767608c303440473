// The graphics status file "graphics_status.xml"; the calls are declared in
// runtime/zemlo_api.h (write_graphics_status on the job's side,
// read_graphics_status for a graphics program that cannot read the shared
// area). The file is rewritten whole each time; a reader that catches it
// half written gets -112 and tries again later.
#pragma once

constexpr const char* GRAPHICS_STATUS_FILE_NAME = "graphics_status.xml";
