// A buffered writer onto a temporary file that becomes the named file only when committed, so a
// failed or interrupted write never leaves a truncated file under the final name. Temporary
// names carry the writing process's id (".NAME.tmp-PID-XXXXXX"), so that a later run can tell the
// leftovers of a killed process from those of one still writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quarvel {

class FileWriter {
 public:
  // Creates a temporary file ".NAME.tmp-PID-XXXXXX" in the folder of finalPath. On failure ok() is
  // false and error() says why.
  explicit FileWriter(const std::string& finalPath);
  // Removes the temporary file unless it was committed.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }
  const std::string& temporaryPath() const { return temporary; }
  const std::string& finalPath() const { return finalName; }

  void write(const void* data, size_t bytes);
  void text(const std::string& s) { write(s.data(), s.size()); }
  void text(const char* s);
  void character(char c);
  // Numbers as text: integers in decimal, doubles in the shortest form that reads back exactly.
  void number(int64_t value);
  void number(double value);
  // Raw little-endian binary values.
  template <typename T>
  void binary(T value) {
    write(&value, sizeof(T));
  }

  // Writes out the buffer, flushes it to the disk (fsync) and closes the temporary file; false
  // (with error()) when any write failed. The file keeps its temporary name until rename().
  bool finish();
  // Renames the finished temporary file over the final path.
  bool rename();

 private:
  void flushBuffer();
  void fail(const std::string& what, int errorNumber);

  std::string finalName;
  std::string temporary;
  int descriptor = -1;
  bool renamed = false;
  std::vector<char> buffer;
  size_t used = 0;
  std::string failure;
};

// Renames finished files over their final paths in the order given, with SIGINT, SIGTERM and
// SIGHUP held back until the last rename is done (a signal that comes meanwhile takes effect
// right after), so that a signal cannot leave some renamed and others not; the folders are then
// flushed to the disk. When a rename fails, the files renamed before it are removed again and
// the error of the failing one is returned; empty on success.
std::string renameTogether(const std::vector<FileWriter*>& files);

// Removes the temporary files that FileWriters of other processes left beside finalPath
// (".NAME.tmp-PID-*" with the same NAME) when no process of that id is alive: the leftovers of a
// killed run. Those of live processes and of this one stay. Returns how many were removed.
int removeStaleTemporaryFiles(const std::string& finalPath);

// Removes the temporary files of every FileWriter still open: for a signal handler (uses only
// async-signal-safe calls).
void removeOpenTemporaryFiles();

// For a program's main: on SIGINT, SIGTERM and SIGHUP the open temporary files are removed, then
// the signal ends the process as it would have.
void removeTemporaryFilesOnInterrupt();

}  // namespace Quarvel
