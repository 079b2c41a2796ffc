// Files and folders on Windows. Relative paths are opened with NtCreateFile relative to the
// folder's own handle (its RootDirectory), the counterpart of openat: the folder cannot be
// swapped for another by name while it is open. Every open carries FILE_OPEN_REPARSE_POINT
// and refuses what it opened when that is a reparse point (symbolic link, junction), as the
// POSIX file refuses links.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// winternl.h needs windows.h first.
#include <winternl.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <system_error>

#include "files.h"
#include "utf8_path.h"

namespace dara::platform {
namespace {

[[noreturn]] void fail_with(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void fail(const char* what) {
  fail_with(GetLastError(), what);
}

HANDLE handle_of(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

NativeHandle checked(HANDLE handle, const char* what) {
  if (handle == INVALID_HANDLE_VALUE) fail(what);
  return reinterpret_cast<NativeHandle>(handle);
}

DWORD attributes_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) fail("GetFileInformationByHandle");
  return info.dwFileAttributes;
}

bool is_reparse_point(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// '/'-separated UTF-8 as the NT name below the folder. Empty, "." and ".." components are
// refused: NT names are not normalised like Win32 paths, and they must not climb out.
std::wstring relative_name(std::string_view relative) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view component = relative.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find('\\') != std::string_view::npos) {
      fail_with(ERROR_BAD_PATHNAME, "relative path");
    }
    if (end == relative.size()) break;
    start = end + 1;
  }
  std::wstring name = path_from_utf8(relative).native();
  std::replace(name.begin(), name.end(), L'/', L'\\');
  return name;
}

// Opens `relative` below `folder`; returns the NT status, and the handle through `out`.
NTSTATUS open_below(HANDLE folder, const std::string& relative, ACCESS_MASK access,
                    ULONG disposition, ULONG options, HANDLE& out) {
  std::wstring name = relative_name(relative);
  if (name.size() * sizeof(wchar_t) > USHRT_MAX - sizeof(wchar_t))
    fail_with(ERROR_FILENAME_EXCED_RANGE, "relative path");
  UNICODE_STRING text;
  text.Buffer = name.data();
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  out = INVALID_HANDLE_VALUE;
  // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT: ReadFile and WriteFile then work on it
  // as on a handle from CreateFileW.
  return NtCreateFile(&out, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

[[noreturn]] void fail_status(NTSTATUS status, const char* what) {
  fail_with(RtlNtStatusToDosError(status), what);
}

}  // namespace

void OwnedHandle::reset(NativeHandle value) noexcept {
  if (value_ != -1) CloseHandle(handle_of(value_));
  value_ = value;
}

// Others may read too, and a writer may still hold the file: the upload is read back while
// it is being written.
File File::open_for_reading(const std::filesystem::path& path) {
  File file(checked(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                    "open"));
  const DWORD attributes = attributes_of(handle_of(file.handle_.get()));
  if (is_reparse_point(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail_with(ERROR_CANT_ACCESS_FILE, "open");
  return file;
}

// Private to the user: the file takes the permissions of its folder, and every folder this
// program writes in lies in the user's own temporary folder. CREATE_NEW fails on any name
// that exists, a link included. Readers are let in, as on POSIX.
File File::create_new(const std::filesystem::path& path) {
  return File(checked(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                      "create"));
}

std::uint64_t File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(handle_.get()), &size)) fail("GetFileSizeEx");
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read_at(std::uint64_t offset, char* out, std::size_t size) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(handle_.get()), out, asked, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail("read");
  }
  return got;
}

void File::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_.get()), data, chunk, &written, nullptr)) fail("write");
    data += written;
    size -= written;
  }
}

void File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handle_of(handle_.get()), FileEndOfFileInfo, &end, sizeof end))
    fail("truncate");
}

void File::close() {
  if (!CloseHandle(handle_of(handle_.release()))) fail("close");
}

Folder Folder::open(const std::filesystem::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
  Folder folder(checked(
      CreateFileW(
          path.c_str(),
          FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_ADD_FILE |
              FILE_ADD_SUBDIRECTORY | SYNCHRONIZE,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
      "open folder"));
  const DWORD attributes = attributes_of(handle_of(folder.handle_.get()));
  if (is_reparse_point(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail_with(ERROR_DIRECTORY, "open folder");
  return folder;
}

void Folder::make_folder(const std::string& relative) const {
  HANDLE made = INVALID_HANDLE_VALUE;
  NTSTATUS status = open_below(handle_of(handle_.get()), relative, FILE_LIST_DIRECTORY, FILE_CREATE,
                               FILE_DIRECTORY_FILE, made);
  if (NT_SUCCESS(status)) {
    CloseHandle(made);
    return;
  }
  if (status != static_cast<NTSTATUS>(0xC0000035L))  // STATUS_OBJECT_NAME_COLLISION
    fail_status(status, "mkdir");
  // Something already stands there: only a real folder will do, never a file or a link.
  HANDLE existing = INVALID_HANDLE_VALUE;
  status = open_below(handle_of(handle_.get()), relative, FILE_READ_ATTRIBUTES, FILE_OPEN,
                      FILE_OPEN_FOR_BACKUP_INTENT, existing);
  if (!NT_SUCCESS(status)) fail_status(status, "stat");
  const OwnedHandle owned(reinterpret_cast<NativeHandle>(existing));
  const DWORD attributes = attributes_of(existing);
  if (is_reparse_point(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail_with(ERROR_ALREADY_EXISTS, "mkdir");
}

File Folder::create_file(const std::string& relative) const {
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS status =
      open_below(handle_of(handle_.get()), relative, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                 FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, opened);
  if (!NT_SUCCESS(status)) fail_status(status, "create");
  File file(reinterpret_cast<NativeHandle>(opened));
  // Opened, not overwritten, so that a reparse point standing there is refused untouched.
  if (is_reparse_point(attributes_of(opened))) fail_with(ERROR_CANT_ACCESS_FILE, "create");
  FILE_END_OF_FILE_INFO empty{};
  if (!SetFileInformationByHandle(opened, FileEndOfFileInfo, &empty, sizeof empty))
    fail("truncate");
  return file;
}

}  // namespace dara::platform
