// The smallest shared vocabulary of guestkeeper: result codes and their
// texts, bounded copies into fixed text fields, white-space stripping and the
// time base every wait and retry loop rests on.
//
// Result codes: every operation that can fail returns an int, 0 for success,
// otherwise one of the codes below (the system's own failures are negative,
// HTTP statuses positive). Callers pass a code upward unchanged; VirtualBox
// result codes taken from VBoxManage output share the same int. Print a code
// with error_text().
//
// Threads: everything here may be called from any thread. The texts returned
// by error_text() and time_string() for formatted values live in per-thread
// buffers, valid until the same thread's next call of the same function.
#pragma once

#include <cstddef>
#include <string>

// Codes with a fixed text. Unscoped on purpose: they are plain ints wherever
// a result is passed, compared or returned.
enum ZEMLO_ERROR : int {
  ZEMLO_SUCCESS = 0,  // "Success"
  ERR_HTTP_NOT_FOUND = 404,  // "HTTP file not found"
  ERR_HTTP_PROXY_AUTH = 407,  // "HTTP proxy authentication failure"
  ERR_HTTP_RANGE = 416,  // "HTTP range request error"
  ERR_HTTP_EXPECTATION_FAILED = 417,  // "HTTP expectation failed"
  ERR_HTTP_INTERNAL_SERVER_ERROR = 500,  // "HTTP internal server error"
  ERR_HTTP_NOT_IMPLEMENTED = 501,  // "HTTP not implemented"
  ERR_HTTP_BAD_GATEWAY = 502,  // "HTTP bad gateway"
  ERR_HTTP_SERVICE_UNAVAILABLE = 503,  // "HTTP service unavailable"
  ERR_HTTP_GATEWAY_TIMEOUT = 504,  // "HTTP gateway timeout"
  // guestkeeper's own: QEMU refused a command of its machine protocol.
  ERR_QMP = -240,  // "QEMU monitor refused the command"
  ERR_NEED_HTTPS = -238,  // "HTTPS needed"
  ERR_PIPE = -237,  // "pipe() failed"
  ERR_PROC_PARSE = -235,  // "a /proc entry was not parsed correctly"
  ERR_ABORTED_ON_EXIT = -232,  // "job was aborted on client exit"
  ERR_CRYPTO = -231,  // "encryption error"
  ERR_DB_CONN_LOST = -230,  // "DB connection lost during enumeration"
  ERR_SYMLINK = -229,  // "symlink() failed"
  ERR_RMDIR = -227,  // "rmdir() failed"
  ERR_TOO_MANY_EXITS = -226,  // "application exited too many times"
  ERR_BAD_FILENAME = -225,  // "file name is empty or has '..'"
  ERR_HTTP_PERMANENT = -224,  // "permanent HTTP error"
  ERR_CHOWN = -223,  // "chown() failed"
  ERR_GETGRNAM = -222,  // "getgrnam() failed"
  ERR_TRUNCATE = -218,  // "truncate() failed"
  ERR_FSYNC = -217,  // "fsync() failed"
  ERR_FFLUSH = -216,  // "fflush() failed"
  ERR_WRITE_ACCOUNT_FILE = -213,  // "Couldn't write account file"
  ERR_INVALID_ACCOUNT_KEY = -212,  // "Invalid account key"
  ERR_MASTER_PAGE_PARSE = -211,  // "Couldn't parse master page"
  ERR_MASTER_PAGE_DOWNLOAD = -210,  // "Couldn't download master page"
  ERR_MASTER_PAGE_START = -209,  // "Couldn't start master page download"
  ERR_ACCOUNT_CREATION_DISABLED = -208,  // "account creation disabled"
  ERR_BAD_PASSWD = -206,  // "bad password"
  ERR_BAD_EMAIL_ADDR = -205,  // "bad email address"
  ERR_IN_PROGRESS = -204,  // "operation in progress"
  ERR_NO_NETWORK_CONNECTION = -203,  // "no available network connection"
  ERR_SHMEM_NAME = -202,  // "can't get shared mem segment name"
  ERR_USER_PERMISSION = -201,  // "user permission"
  ERR_WRONG_SIZE = -200,  // "wrong size"
  ERR_RETRY = -199,  // "retry"
  ERR_INSUFFICIENT_RESOURCE = -198,  // "insufficient resources"
  ERR_ABORTED_VIA_GUI = -197,  // "result aborted via GUI"
  ERR_ALREADY_DONE = -196,  // "user already did result for this workunit"
  ERR_NO_APP_VERSION = -195,  // "no app version"
  ERR_ALREADY_RUNNING = -194,  // "already running"
  ERR_INVALID_EVENT = -193,  // "invalid event"
  ERR_MKDIR = -192,  // "mkdir() failed"
  ERR_NO_OPTION = -191,  // "no option"
  ERR_BAD_MAJOR_VERSION = -190,  // "bad major version"
  ERR_INVALID_URL = -189,  // "invalid URL"
  ERR_RESULT_UPLOAD = -187,  // "result upload failed"
  ERR_RESULT_DOWNLOAD = -186,  // "result download failed"
  ERR_RESULT_START = -185,  // "result start failed"
  ERR_HTTP_TRANSIENT = -184,  // "transient HTTP error"
  ERR_PROJECT_DOWN = -183,  // "project down"
  ERR_TIMEOUT = -182,  // "timeout"
  ERR_LISTEN = -181,  // "listen() failed"
  ERR_BIND = -180,  // "bind() failed"
  ERR_SIGNAL_OP = -179,  // "signal op"
  ERR_INVALID_PARAM = -178,  // "invalid parameter"
  ERR_TIMER_INIT = -176,  // "timer init"
  ERR_SOCKS_CONN_REFUSED = -175,  // "SOCKS: connection refused"
  ERR_SOCKS_CANT_REACH_HOST = -174,  // "SOCKS: can't reach host"
  ERR_SOCKS_UNSUPPORTED = -173,  // "SOCKS: unsupported"
  ERR_SOCKS_UNKNOWN_SERVER_VERSION = -172,  // "SOCKS: unknown server version"
  ERR_SOCKS_BAD_USER_PASS = -171,  // "SOCKS: bad user password"
  ERR_SOCKS_REQUEST_FAILED = -170,  // "SOCKS: request failed"
  ERR_SOCKS_UNKNOWN_FAILURE = -169,  // "SOCKS: unknown error"
  ERR_FTOK = -168,  // "ftok() failed"
  ERR_SEMOP = -167,  // "semop() failed"
  ERR_SEMCTL = -166,  // "semctl() failed"
  ERR_SEMGET = -165,  // "semget() failed"
  ERR_KILL = -164,  // "kill() or TerminateProcess() failed"
  ERR_FILE_MISSING = -163,  // "file missing"
  ERR_NO_EXIT_STATUS = -162,  // "no exit status in scheduler request"
  ERR_NOT_FOUND = -161,  // "not found"
  ERR_REDUNDANT_STATE_ENTRIES = -160,  // "state files have redundant entries"
  ERR_DB_CANT_INIT = -159,  // "can't init database"
  ERR_BAD_RESULT_STATE = -158,  // "bad result state"
  ERR_SELECT_ASYNC = -157,  // "async select() failed"
  ERR_SCHED_SHMEM = -156,  // "scheduler shared memory contents bad"
  ERR_AUTHENTICATOR = -155,  // "authentication error"
  ERR_FCNTL = -154,  // "fcntl() failed"
  ERR_SOCKET = -153,  // "socket() failed"
  ERR_NETOPEN = -152,  // "netopen() failed"
  ERR_GETHOSTNAME = -151,  // "gethostname() failed"
  ERR_NOT_IMPLEMENTED = -150,  // "system call not implemented"
  ERR_NOT_EXITED = -149,  // "process didn't exit"
  ERR_EXEC = -148,  // "exec() failed"
  ERR_FORK = -147,  // "fork() failed"
  ERR_SHMAT = -146,  // "shmat() failed"
  ERR_SHMCTL = -145,  // "shmctl() failed"
  ERR_SHMGET = -144,  // "shmget() failed"
  ERR_READDIR = -143,  // "readdir() failed"
  ERR_SCANF = -140,  // "scanf()/fscanf() failed"
  ERR_FGETS = -139,  // "gets()/fgets() failedj"
  ERR_DB_CANT_CONNECT = -138,  // "can't connect to database"
  ERR_DB_NOT_UNIQUE = -137,  // "database lookup not unique"
  ERR_DB_NOT_FOUND = -136,  // "no database rows found in lookup/enumerate"
  ERR_GETADDRINFO = -135,  // "getaddrinfo() failed"
  ERR_BAD_HEX_FORMAT = -134,  // "hex format key data bad"
  ERR_BENCHMARK_FAILED = -133,  // "benchmark failed"
  ERR_GETRUSAGE = -132,  // "getrusage() failed"
  ERR_FILE_TOO_BIG = -131,  // "file size too big"
  ERR_ALREADY_ATTACHED = -130,  // "already attached to project"
  ERR_PREFS_SAY_NO_WORK = -129,  // "user preferences say can't start work"
  ERR_UPLOAD_PERMANENT = -128,  // "permanent upload error"
  ERR_UPLOAD_TRANSIENT = -127,  // "transient upload error"
  ERR_BAD_FORMAT = -126,  // "bad file format"
  ERR_SIGNAL_CAUGHT = -125,  // "caught signal"
  ERR_THREAD = -124,  // "thread failure"
  ERR_NO_SIGNATURE = -123,  // "no signature"
  ERR_DUP = -122,  // "dup() failed"
  ERR_OPEN = -121,  // "open() failed"
  ERR_RSA_FAILED = -120,  // "RSA key check failed for file"
  ERR_MD5_FAILED = -119,  // "md5 checksum failed for file"
  ERR_BUFFER_OVERFLOW = -118,  // "buffer overflow"
  ERR_NEG = -117,  // "unexpected negative value"
  ERR_NULL = -116,  // "unexpected null pointer"
  ERR_UPLOAD_TIMEOUT = -115,  // "file upload timed out"
  ERR_DOWNLOAD_TIMEOUT = -114,  // "file download timed out"
  ERR_RESOLVE_HOST = -113,  // "can't resolve hostname"
  ERR_XML_PARSE = -112,  // "unexpected XML tag or syntax"
  ERR_OPENDIR = -111,  // "opendir() failed"
  ERR_UNLINK = -110,  // "unlink() failed"
  ERR_RENAME = -109,  // "rename() failed"
  ERR_FOPEN = -108,  // "fopen() failed"
  ERR_CONNECT = -107,  // "connect() failed"
  ERR_IO = -106,  // "system I/O error"
  ERR_FWRITE = -105,  // "fwrite() failed"
  ERR_FREAD = -104,  // "fread() failed"
  ERR_WRITE = -103,  // "write() failed"
  ERR_READ = -102,  // "read() failed"
  ERR_MALLOC = -101,  // "malloc() failed"
  ERR_SELECT = -100,  // "select() failed"
};

// The job's exit statuses besides 0 (done), 1 (the guest's completion file
// names a failure) and the VM process's own: the client runtime ends with the
// first on an abort, the job driver with all three.
enum JOB_EXIT_STATUS : int {
  EXIT_JOB_ABORTED = 194,  // aborted by the client, or the VM stopped early without a status
  EXIT_PAST_JOB_DURATION = 197,  // the job was already past its fixed duration at start
  EXIT_GUEST_OUT_OF_MEMORY = 205,  // the guest ran out of memory
};

// The fixed text of `code`; for a code without one, "Error <code>" formatted
// into a per-thread buffer (valid until this thread's next call). Never null.
const char* error_text(int code);

// Copies at most size - 1 characters of `src` into `dst` and always
// terminates it (with size 0 nothing is written). Returns strlen(src), so a
// result >= size means the text was cut.
size_t bounded_copy(char* dst, const char* src, size_t size);

// Appends as much of `src` to the terminated text in `dst` as fits in `size`
// bytes including the terminator. Returns strlen(dst) + strlen(src) as they
// were before the call, so a result >= size means the text was cut. When dst
// already holds size - 1 characters or more, nothing is appended.
size_t bounded_append(char* dst, const char* src, size_t size);

// Removes white space at both ends. Only characters below 128 for which
// isspace() holds count as white space; bytes of 128 and above (a
// non-breaking space in Latin-1, parts of UTF-8 sequences) are always kept.
void strip_string(std::string& text);
// The same for a terminated buffer: the remaining text is moved to the start
// of the buffer and the trailing white space overwritten with NULs.
void strip_string(char* text);

// `text` as a JSON string literal: in double quotes, with the quote, the
// backslash, line feed, carriage return and tab escaped by their short forms
// and every other control character as \u00XX; other bytes (UTF-8) as they are.
std::string json_quote(const std::string& text);

// True when `part` occurs anywhere in `text`.
bool contains(const std::string& text, const std::string& part);

// True unless `value` is infinite or NaN: received numbers pass this before
// they are accepted.
bool is_finite(double value);

// `value` cut toward zero to an int within [lo, hi]; NaN gives `lo`. For
// numbers from files, which may be NaN, infinite or huge, where a plain
// conversion to int would be undefined.
int bounded_int(double value, int lo, int hi);

// Seconds since the epoch (gettimeofday), with microsecond resolution.
double wall_clock();

// Seconds since an arbitrary start (CLOCK_MONOTONIC), with nanosecond
// resolution. Deadlines and elapsed times are measured on it: unlike
// wall_clock, a change of the system's time does not move it.
double monotonic_clock();

// Waits `seconds`, measured on monotonic_clock, and never returns early: a
// signal that interrupts the sleep does not shorten the wait. A wait of 0 or
// less (or NaN) returns at once.
void sleep_seconds(double seconds);

// Local time of `t` (seconds since the epoch) as "%d-%b-%Y %H:%M:%S", e.g.
// "05-Mar-2024 14:07:09"; t == 0 gives "---". Per-thread buffer, valid until
// this thread's next call.
const char* time_string(double t);
