// The area the job and the client talk through: eight one-message mailboxes
// in 8192 shared bytes, either a System V segment (init data's shm_key) or
// the file "zemlo_mmap_file" mapped shared (shm_key -1).
//
// Each channel has one writer and one reader, in different processes (or
// threads); the `full` byte is the only handshake. It is read and written
// with acquire/release atomics, so the text written before `full` is set is
// complete when the reader sees it, and the reader has copied the text out
// before it clears `full`. A reader never reads past the channel: the text
// is copied with a bound of 1023 and always terminated in the copy, even
// when the sender left no NUL in it.
//
// The job only attaches (attach_shmem, map_shmem_file); the creating and
// removing calls are for the client and for tests.
//
// Results: 0, -144 "shmget() failed", -145 "shmctl() failed",
// -146 "shmat() failed". Mapped-file calls fail with -144 and leave the out
// address null.
#pragma once

#include <cstddef>

constexpr int SHM_CHANNEL_SIZE = 1024;
constexpr int SHM_TEXT_SIZE = SHM_CHANNEL_SIZE - 1;  // at most 1022 characters + NUL

struct SHM_CHANNEL {
  char full;  // 0 empty; the writer stores 1
  char text[SHM_TEXT_SIZE];

  // Copies `text` (cut to 1022 characters) and marks the channel full.
  // False, writing nothing, while the previous message is still there.
  bool post(const char* message);
  // Copies the message into `buf` (at least SHM_TEXT_SIZE bytes, always
  // terminated) and empties the channel. False, `buf` untouched, when empty.
  bool take(char* buf);
  // Copies the text and marks the channel full whatever its state.
  void overwrite(const char* message);
  bool is_full() const;
};

// Channel indexes. 1 and 2 belong to the client; the job never uses them.
enum SHM_CHANNEL_INDEX {
  CHANNEL_CONTROL = 0,  // client to job: suspend, resume, quit, abort, ...
  CHANNEL_GRAPHICS_REPLY = 3,  // job to client: web graphics URL, remote desktop address
  CHANNEL_HEARTBEAT = 4,  // client to job: heartbeat, wss, max_wss, suspend_network
  CHANNEL_STATUS = 5,  // job to client: CPU times, fraction done, traffic
  CHANNEL_TRICKLE_UP = 6,  // job to client: new trickle / upload request
  CHANNEL_TRICKLE_DOWN = 7,  // client to job: trickle-down file, upload status
};

constexpr int SHM_CHANNEL_COUNT = 8;

struct CLIENT_SHMEM {
  SHM_CHANNEL channels[SHM_CHANNEL_COUNT];
  SHM_CHANNEL& channel(SHM_CHANNEL_INDEX index) { return channels[index]; }
};

static_assert(sizeof(SHM_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(sizeof(CLIENT_SHMEM) == 8192, "the area is 8192 bytes");
static_assert(offsetof(SHM_CHANNEL, text) == 1, "text follows the full byte");

// The runtime's hold on the attached area; `area` null means none.
struct SHMEM_LINK {
  CLIENT_SHMEM* area = nullptr;
  // Sets all 8192 bytes to zero: every channel empty.
  void clear();
};

// System V segments.
[[nodiscard]] int attach_shmem(int key, void** address);
// Get or create (mode 0666, else 0600), set the group when `gid` is not 0,
// then attach.
[[nodiscard]] int make_shmem_segment(int key, int size, int gid, void** address);
void release_shmem(void* address);
// 0 also when no segment has the key.
[[nodiscard]] int remove_shmem_segment(int key);
// Prints key, id, size and attachments on stderr: 0, or -144 for no segment.
int show_shmem_segment(int key);

// Mapped files. `size` 0 fails; an empty or unreadable file fails.
[[nodiscard]] int make_shmem_file(const char* path, int size, void** address);
[[nodiscard]] int map_shmem_file(const char* path, void** address);
void unmap_shmem_file(void* address, int size);

// The job's attach: the segment `key`, or with key -1 the file
// "zemlo_mmap_file" in the working directory. An area smaller than
// CLIENT_SHMEM fails with -144 too, so no channel lies outside the mapping.
[[nodiscard]] int attach_client_shmem(int key, CLIENT_SHMEM** area);

// Named areas of a job's companion programs: "zemlo_<program>_<slot>" with
// the slot of the runtime's init data.
void shmem_file_name(const char* program, char* out, int size);
void* attach_named_shmem(const char* program);
void* create_named_shmem(const char* program, int size);
