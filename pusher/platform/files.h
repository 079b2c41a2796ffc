// The few file operations map intake and the upload need, each without following a link
// where a link could lead a write out of its folder. One file per OS: files_posix.cpp,
// files_win.cpp. Failures throw std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace dara::platform {

// A file descriptor (POSIX) or HANDLE (Windows) as one integer type, so that this header
// needs no system header; -1 is "none" on both.
using NativeHandle = std::intptr_t;

// An owned descriptor or handle, closed when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle value) : value_(value) {}
  OwnedHandle(OwnedHandle&& other) noexcept : value_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  NativeHandle get() const { return value_; }
  bool is_open() const { return value_ != -1; }
  NativeHandle release() { return std::exchange(value_, -1); }
  // Closes the one held, ignoring failures, and holds `value` instead.
  void reset(NativeHandle value = -1) noexcept;

 private:
  NativeHandle value_ = -1;
};

// An open file, closed when it goes out of scope.
class File {
 public:
  File() = default;

  // An existing regular file, for positioned reads, which a writer may still hold open.
  static File open_for_reading(const std::filesystem::path& path);
  // A new file for writing, private to the current user; fails when anything, a link
  // included, already stands at `path`.
  static File create_new(const std::filesystem::path& path);

  bool is_open() const { return handle_.is_open(); }
  std::uint64_t size() const;
  // Up to `size` bytes from `offset`; fewer only at the end of the file or on a short read.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t size) const;
  void write_all(const char* data, std::size_t size);
  // Cuts the file to its first `size` bytes.
  void truncate(std::uint64_t size);
  NativeHandle native() const { return handle_.get(); }
  // Closes now, so that a write failure that only shows at close is reported.
  void close();

 private:
  friend class Folder;
  explicit File(NativeHandle handle) : handle_(handle) {}
  OwnedHandle handle_;
};

// An open folder under which files and folders are made by relative paths ('/' between
// components). No link is ever followed at the last component, and a folder this object
// made is never replaced by a link, so everything made lands inside the folder.
class Folder {
 public:
  Folder() = default;

  // An existing folder.
  static Folder open(const std::filesystem::path& path);

  bool is_open() const { return handle_.is_open(); }
  // Creates the folder `relative`, whose parent must exist; a real folder already there is
  // fine, anything else (a file, a link) is a failure.
  void make_folder(const std::string& relative) const;
  // Creates `relative`, or empties an existing file there, for writing.
  File create_file(const std::string& relative) const;

 private:
  explicit Folder(NativeHandle handle) : handle_(handle) {}
  OwnedHandle handle_;
};

}  // namespace dara::platform
