// Buffered temporary-file writer: mkstemp beside the final file, large writes, fsync, rename on
// commit; the joint commit of several files, and the removal of killed runs' leftovers.
#include "output/FileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "output/FileWriterDetail.h"

namespace Quarvel {
namespace {

constexpr size_t kBufferBytes = size_t(1) << 20;
// Room for the longest text either number() can make: 20 characters for the smallest int64_t, 24
// for a double such as -2.2250738585072014e-308. That is why the to_chars error code is not looked
// at.
constexpr size_t kNumberRoom = 32;

// Names of the temporary files now open, for removeOpenTemporaryFiles. Fixed slots of fixed
// size so that a signal handler can read them without locks or allocation.
constexpr int kSlots = 8;
constexpr size_t kPathRoom = 4096;
char openPaths[kSlots][kPathRoom];
std::atomic<bool> slotUsed[kSlots];

// Returns -1 when the path does not fit or all slots are taken; the file is still written then,
// but removeOpenTemporaryFiles does not know of it.
int claimSlot(const std::string& path) {
  if (path.size() >= kPathRoom) return -1;
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s].load()) continue;
    std::memcpy(openPaths[s], path.c_str(), path.size() + 1);
    // Set only after the copy, so a handler that sees the flag finds a complete, terminated path.
    slotUsed[s].store(true);
    return s;
  }
  return -1;
}

void releaseSlot(const std::string& path) {
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s].load() && path == openPaths[s]) {
      slotUsed[s].store(false);
      return;
    }
  }
}

// "a.msh" gives ".", "/a.msh" gives "/", "out/a.msh" gives "out".
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void removeOpenTemporaryFiles() {
  for (int s = 0; s < kSlots; ++s) {
    if (slotUsed[s].load()) unlink(openPaths[s]);
  }
}

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// While files are renamed together an interrupt is only noted, by whichever thread receives it,
// and acted on once the renames are done: blocking the signals in the renaming thread alone would
// leave the other threads of the process to receive them.
std::atomic<bool> holdingInterrupts{false};
std::atomic<int> heldInterrupt{0};

void removeAndStop(int signalNumber) {
  if (holdingInterrupts.load()) {
    heldInterrupt.store(signalNumber);
    return;
  }
  removeOpenTemporaryFiles();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

std::function<void(int)>& beforeRenameHook() {
  static std::function<void(int)> hook;
  return hook;
}

// Flushes a folder's entries (the renames in it) to the disk; a folder that cannot be opened is
// left as it is, as the renames themselves succeeded.
void syncFolder(const std::string& folder) {
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

bool processIsAlive(long pid) {
  if (pid <= 0 || static_cast<pid_t>(pid) != pid) return true;  // not an id: leave the file alone
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

namespace detail {
void setBeforeRenameHook(std::function<void(int renamed)> hook) { beforeRenameHook() = std::move(hook); }
}  // namespace detail

void removeTemporaryFilesOnInterrupt() {
  for (const int signalNumber : kInterrupts) std::signal(signalNumber, removeAndStop);
}

std::string renameTogether(const std::vector<FileWriter*>& files) {
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  for (const int signalNumber : kInterrupts) sigaddset(&interrupts, signalNumber);
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  holdingInterrupts.store(true);
  std::string problem;
  std::vector<std::string> renamed;
  std::set<std::string> folders;
  for (FileWriter* file : files) {
    if (beforeRenameHook()) beforeRenameHook()(static_cast<int>(renamed.size()));
    if (!file->rename()) {
      for (const std::string& done : renamed) std::remove(done.c_str());
      problem = file->error();
      break;
    }
    renamed.push_back(file->finalPath());
    folders.insert(folderOf(file->finalPath()));
  }
  holdingInterrupts.store(false);
  // A signal blocked in this thread is delivered here, one another thread noted is raised again.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const int held = heldInterrupt.exchange(0);
  if (held != 0) std::raise(held);
  for (const std::string& folder : folders) syncFolder(folder);
  return problem;
}

int removeStaleTemporaryFiles(const std::string& finalPath) {
  const std::string folder = folderOf(finalPath);
  const std::string prefix = "." + baseNameOf(finalPath) + ".tmp-";
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return 0;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // ".NAME.tmp-PID-XXXXXX": the id runs up to the next dash; older names without one stay.
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) continue;
    long pid = 0;
    const std::from_chars_result read = std::from_chars(name.data() + prefix.size(), name.data() + dash, pid);
    if (read.ec != std::errc() || read.ptr != name.data() + dash) continue;
    if (pid == static_cast<long>(getpid()) || processIsAlive(pid)) continue;
    stale.push_back(folder + "/" + name);
  }
  closedir(entries);
  int removed = 0;
  for (const std::string& path : stale) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

FileWriter::FileWriter(const std::string& finalPath) : finalName(finalPath) {
  // A hidden name in the same folder: rename within one file system is atomic.
  std::string pattern =
      folderOf(finalPath) + "/." + baseNameOf(finalPath) + ".tmp-" + std::to_string(getpid()) + "-XXXXXX";
  descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    fail("cannot create a file in " + folderOf(finalPath), errno);
    return;
  }
  temporary = pattern;
  claimSlot(temporary);
  // mkstemp makes the file private; a mesh gets the permissions of any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  buffer.resize(kBufferBytes);
}

FileWriter::~FileWriter() {
  if (descriptor >= 0) close(descriptor);
  // Also covers a file that was finished but never renamed.
  if (!temporary.empty() && !renamed) {
    unlink(temporary.c_str());
    releaseSlot(temporary);
  }
}

void FileWriter::fail(const std::string& what, int errorNumber) {
  // The first failure is kept, as later ones tend to follow from it.
  if (!failure.empty()) return;
  failure = what;
  if (errorNumber != 0) failure += std::string(": ") + std::strerror(errorNumber);
}

void FileWriter::flushBuffer() {
  size_t done = 0;
  while (done < used && ok()) {
    // write may take fewer bytes than asked, so the next round goes on from done. After an error
    // the rest of the buffer is dropped.
    const ssize_t written = ::write(descriptor, buffer.data() + done, used - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + finalName, errno);
    } else {
      done += static_cast<size_t>(written);
    }
  }
  used = 0;
}

void FileWriter::write(const void* data, size_t bytes) {
  if (!ok()) return;
  const char* bytesIn = static_cast<const char*>(data);
  while (bytes > 0 && ok()) {
    // A full buffer is flushed only when more data comes. With 6 bytes free, a 10-byte write
    // copies 6, flushes, then copies 4; those wait for a later flush or finish().
    if (used == buffer.size()) flushBuffer();
    const size_t take = std::min(bytes, buffer.size() - used);
    std::memcpy(buffer.data() + used, bytesIn, take);
    used += take;
    bytesIn += take;
    bytes -= take;
  }
}

void FileWriter::text(const char* s) { write(s, std::strlen(s)); }

void FileWriter::character(char c) {
  // After a failed constructor the buffer has size 0, so this goes to write(), which returns at
  // once.
  if (used < buffer.size()) {
    buffer[used++] = c;
  } else {
    write(&c, 1);
  }
}

void FileWriter::number(int64_t value) {
  char digits[kNumberRoom];
  const std::to_chars_result end = std::to_chars(digits, digits + kNumberRoom, value);
  write(digits, static_cast<size_t>(end.ptr - digits));
}

void FileWriter::number(double value) {
  char digits[kNumberRoom];
  const std::to_chars_result end = std::to_chars(digits, digits + kNumberRoom, value);
  write(digits, static_cast<size_t>(end.ptr - digits));
}

bool FileWriter::finish() {
  if (descriptor < 0) return false;
  flushBuffer();
  // On the disk before the rename: otherwise a power loss may leave the new name on an empty file.
  if (ok() && fsync(descriptor) != 0 && errno != EINVAL) fail("cannot write " + finalName, errno);
  if (close(descriptor) != 0) fail("cannot write " + finalName, errno);
  descriptor = -1;
  return ok();
}

bool FileWriter::rename() {
  if (!ok() || descriptor >= 0) return false;
  if (std::rename(temporary.c_str(), finalName.c_str()) != 0) {
    fail("cannot write " + finalName, errno);
    return false;
  }
  renamed = true;
  releaseSlot(temporary);
  return true;
}

}  // namespace Quarvel
