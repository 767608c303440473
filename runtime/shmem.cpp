/*
 * Moves one-message mailboxes between the client's and the job's processes and obtains the memory
 * they lie in, a System V segment or a mapped file. A sender fills a channel's text and then sets
 * its full byte; the receiver copies the text out and then clears the byte, which lets the next
 * post succeed. The client area is checked for size before it is handed out. Named areas use the
 * mapped-file calls and need the init data loaded first, because their names contain the slot.
 */
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "records/init_data.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"

// The full byte is the handshake between two processes: release on the
// writer's store publishes the text, acquire on the reader's load makes it
// visible.
static bool load_full(const char& full) { return __atomic_load_n(&full, __ATOMIC_ACQUIRE) != 0; }
static void store_full(char& full, char value) { __atomic_store_n(&full, value, __ATOMIC_RELEASE); }

// Relies on a single writer: once the byte reads empty, the text belongs to that writer until the
// store below hands it over.
bool SHM_CHANNEL::post(const char* message) {
  if (load_full(full)) return false;
  bounded_copy(text, message, sizeof(text));
  store_full(full, 1);
  return true;
}

bool SHM_CHANNEL::take(char* buf) {
  if (!load_full(full)) return false;
  // The sender may have left no NUL in the text; the bound keeps the copy
  // inside the channel and terminates it.
  size_t n = strnlen(text, sizeof(text) - 1);
  // At most 1022 bytes are copied, so the NUL lands at index 1022 at the latest, the last byte of
  // a 1023-byte buffer. Copying comes before clearing, or the sender could write the next message
  // over this one.
  memcpy(buf, text, n);
  buf[n] = 0;
  store_full(full, 0);
  return true;
}

void SHM_CHANNEL::overwrite(const char* message) {
  bounded_copy(text, message, sizeof(text));
  store_full(full, 1);
}

bool SHM_CHANNEL::is_full() const { return load_full(full); }

void SHMEM_LINK::clear() {
  if (area) memset(static_cast<void*>(area), 0, sizeof(CLIENT_SHMEM));
}

int attach_shmem(int key, void** address) {
  // Size 0 without IPC_CREAT finds an existing segment of whatever size and never creates one.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *address = p;
  return 0;
}

static int set_segment_group(int id, int gid) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    perror("shmget: shmctl STAT");
    return ERR_SHMGET;
  }
  // IPC_SET writes owner, group and mode together, so the current values are read first and only
  // the group is replaced.
  ds.shm_perm.gid = gid;
  if (shmctl(id, IPC_SET, &ds) != 0) {
    perror("shmget: shmctl IPC_SET");
    return ERR_SHMGET;
  }
  return 0;
}

int make_shmem_segment(int key, int size, int gid, void** address) {
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return ERR_SHMGET;
  }
  if (gid != 0) {
    int retval = set_segment_group(id, gid);
    if (retval) return retval;
  }
  return attach_shmem(key, address);
}

void release_shmem(void* address) { shmdt(address); }

int remove_shmem_segment(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    perror("shmctl STAT");
    return ERR_SHMCTL;
  }
  // This only marks the segment: processes still attached keep using it, and the memory goes when
  // the last one detaches.
  if (shmctl(id, IPC_RMID, &ds) != 0) {
    perror("shmctl RMID");
    return ERR_SHMCTL;
  }
  return 0;
}

int show_shmem_segment(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return ERR_SHMGET;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key), id,
          static_cast<int>(ds.shm_segsz), static_cast<int>(ds.shm_nattch));
  return 0;
}

// Maps `size` bytes of the open descriptor shared; closes it either way.
static int map_descriptor(int fd, size_t size, void** address) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // A mapping outlives its descriptor.
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *address = p;
  return 0;
}

int make_shmem_file(const char* path, int size, void** address) {
  *address = nullptr;
  if (size <= 0) return ERR_SHMGET;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return ERR_SHMGET;
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    close(fd);
    return ERR_SHMGET;
  }
  // One byte written at the last position extends the file: size 8192 on an empty file writes at
  // offset 8191, and the gap reads as zeros. Without it, touching pages past the end would raise
  // SIGBUS. A file already long enough keeps its content.
  if (sb.st_size < size) {
    char zero = 0;
    if (lseek(fd, size - 1, SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
      close(fd);
      return ERR_SHMGET;
    }
  }
  return map_descriptor(fd, size, address);
}

// Maps the whole file; its size into `size`.
static int map_whole_file(const char* path, void** address, size_t* size) {
  *address = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || sb.st_size <= 0) {
    close(fd);
    return ERR_SHMGET;
  }
  *size = static_cast<size_t>(sb.st_size);
  return map_descriptor(fd, *size, address);
}

int map_shmem_file(const char* path, void** address) {
  size_t size;
  return map_whole_file(path, address, &size);
}

void unmap_shmem_file(void* address, int size) { munmap(address, size); }

static int attach_client_segment(int key, CLIENT_SHMEM** area) {
  void* p = nullptr;
  int retval = attach_shmem(key, &p);
  if (retval) return retval;
  struct shmid_ds ds;
  // Channels lie 1024 bytes apart, so a 4096-byte segment would hold channels 0 to 3 and leave
  // heartbeat and status outside.
  if (shmctl(shmget(key, 0, 0), IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(CLIENT_SHMEM)) {
    release_shmem(p);
    return ERR_SHMGET;
  }
  *area = static_cast<CLIENT_SHMEM*>(p);
  return 0;
}

static int map_client_file(CLIENT_SHMEM** area) {
  void* p = nullptr;
  size_t size = 0;
  int retval = map_whole_file("zemlo_mmap_file", &p, &size);
  if (retval) return retval;
  if (size < sizeof(CLIENT_SHMEM)) {
    munmap(p, size);
    return ERR_SHMGET;
  }
  *area = static_cast<CLIENT_SHMEM*>(p);
  return 0;
}

int attach_client_shmem(int key, CLIENT_SHMEM** area) {
  *area = nullptr;
  return key == -1 ? map_client_file(area) : attach_client_segment(key, area);
}

void shmem_file_name(const char* program, char* out, int size) {
  APP_INIT_DATA aid;
  (void)copy_init_data(aid);
  // Program "gfx" in slot 3 gives "zemlo_gfx_3", relative to the working directory.
  snprintf(out, size, "zemlo_%s_%d", program, aid.slot);
}

void* attach_named_shmem(const char* program) {
  char name[256];
  shmem_file_name(program, name, sizeof(name));
  void* p = nullptr;
  (void)map_shmem_file(name, &p);
  return p;
}

void* create_named_shmem(const char* program, int size) {
  char name[256];
  shmem_file_name(program, name, sizeof(name));
  void* p = nullptr;
  if (make_shmem_file(name, size, &p)) return nullptr;
  // The umask narrows the mode given to open; chmod sets 0660 regardless of it.
  chmod(name, 0660);
  return p;
}
