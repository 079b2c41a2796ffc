// A child program for the Windows runner's tests. The first argument picks what it does:
//   args ARG...      writes each argument, in UTF-8, followed by a NUL byte
//   flood BYTES      writes BYTES to standard output and to standard error, interleaved in
//                    small blocks (flood_byte gives the pattern), then exits with 3
//   exit CODE        exits with CODE
//   sleep SECONDS    sleeps
//   event VALUE NAME writes "ours" when VALUE is a handle of this process to the event named
//                    NAME, else "not ours"
#include <windows.h>

#include <cstdlib>
#include <string>

#include "flood_pattern.h"

namespace {

void write_all(DWORD which, const std::string& bytes) {
  const HANDLE out = GetStdHandle(which);
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(out, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &put, nullptr)) {
      std::exit(9);
    }
    at += put;
  }
}

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');  // keeps the terminating NUL
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

void flood(std::size_t bytes) {
  constexpr std::size_t block = 4096;
  for (std::size_t at = 0; at < bytes; at += block) {
    const std::size_t size = std::min(block, bytes - at);
    for (const int fd : {1, 2}) {
      std::string chunk(size, '\0');
      for (std::size_t i = 0; i < size; ++i) chunk[i] = dara::test::flood_byte(fd, at + i);
      write_all(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, chunk);
    }
  }
}

// Some handle with that value may be open here for another reason: it is that event only when
// it follows the event, reached by its name, through a reset and a set.
bool is_event(HANDLE handle, const wchar_t* name) {
  const HANDLE named = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  if (named == nullptr) std::exit(8);
  ResetEvent(named);
  const bool clear = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  SetEvent(named);
  const bool set = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  CloseHandle(named);
  return clear && set;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string all;
    for (int i = 2; i < argc; ++i) all += utf8(argv[i]);
    write_all(STD_OUTPUT_HANDLE, all);
  } else if (mode == L"flood" && argc == 3) {
    flood(std::wcstoull(argv[2], nullptr, 10));
    return 3;
  } else if (mode == L"exit" && argc == 3) {
    return _wtoi(argv[2]);
  } else if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
  } else if (mode == L"event" && argc == 4) {
    const auto handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    write_all(STD_OUTPUT_HANDLE, is_event(handle, argv[3]) ? "ours" : "not ours");
  } else {
    return 64;
  }
  return 0;
}
