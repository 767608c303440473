// Names of the files the runtime leaves in the slot for the client (the
// calls that write them are declared in runtime/zemlo_api.h).
#pragma once

constexpr const char* TRICKLE_UP_FILE_NAME = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "zemlo_ufr_";
constexpr const char* FINISH_FILE_NAME = "zemlo_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE_NAME = "zemlo_temporary_exit";
