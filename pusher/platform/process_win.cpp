// Child processes on Windows: CreateProcessW without a console window, both output pipes
// read with overlapped I/O on the calling thread, TerminateProcess on time-out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <system_error>
#include <utility>

#include "child_process.h"
#include "live_set.h"

namespace dara::proc {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, DWORD error) {
  throw RunFailed(what + ": " + std::system_category().message(static_cast<int>(error)));
}

// Takes the thread's last error before anything else can change it.
[[noreturn]] void fail_last(const char* what) {
  const DWORD error = GetLastError();
  fail(what, error);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) throw RunFailed("argument too long");
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) throw RunFailed("argument is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

bool is_batch_file(std::wstring_view program) {
  if (program.size() < 4) return false;
  const std::wstring suffix(program.substr(program.size() - 4));
  return _wcsicmp(suffix.c_str(), L".bat") == 0 || _wcsicmp(suffix.c_str(), L".cmd") == 0;
}

// Our reading end of one capture, with the read that is under way on it.
class Capture {
 public:
  explicit Capture(std::string& sink) : sink_(sink), buffer_(65536) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // The kernel writes into the buffer until a pending read has been cancelled and collected.
  ~Capture() {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &overlapped_);
    DWORD got = 0;
    GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE);
  }

  // Creates the pipe and returns the child's end, inheritable. Anonymous pipes cannot be read
  // with overlapped I/O, so this is a named pipe with a name no other run uses.
  Handle open() {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\cubelathe-dara-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    pipe_ = Handle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        static_cast<DWORD>(buffer_.size()), 0, nullptr));
    if (!pipe_) fail_last("CreateNamedPipeW");
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) fail_last("CreateEventW");
    overlapped_.hEvent = event_.get();
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    Handle child_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child_end) fail_last("CreateFileW");
    // The child's end is open already, so this completes at once.
    if (!ConnectNamedPipe(pipe_.get(), &overlapped_) && GetLastError() != ERROR_PIPE_CONNECTED) {
      fail_last("ConnectNamedPipe");
    }
    return child_end;
  }

  bool done() const { return done_; }
  HANDLE event() const { return event_.get(); }

  // Collects the read that has completed, if one was under way, and reads on until a read
  // stays pending or the pipe has ended.
  void advance() {
    if (pending_) {
      pending_ = false;
      if (!collect()) return;
    }
    while (!done_) {
      if (!ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                    &overlapped_)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          pending_ = true;
          return;
        }
        if (error != ERROR_BROKEN_PIPE) fail("ReadFile", error);
        done_ = true;
        return;
      }
      if (!collect()) return;
    }
  }

 private:
  // Appends a finished read; false when the pipe has ended.
  bool collect() {
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE)) {
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE) fail("GetOverlappedResult", error);
      done_ = true;
      return false;
    }
    sink_.append(buffer_.data(), got);
    return true;
  }

  std::string& sink_;
  std::vector<char> buffer_;
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_ = {};
  bool pending_ = false;
  bool done_ = false;
};

// The service's standard input as an inheritable duplicate, or none when it has none.
Handle inheritable_stdin() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return Handle(copy);
}

// Never destroyed: end_all_children may run while the process exits.
platform::LiveSet<HANDLE>& running() {
  static auto* children = new platform::LiveSet<HANDLE>;
  return *children;
}

// A started child; unless it has ended, ending the scope terminates it and waits for it.
class Child {
 public:
  explicit Child(Handle process) : process_(std::move(process)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!ended_) terminate();
    // Forgotten before the handle closes, so that end_all never meets a closed handle.
    running().forget(process_.get());
  }
  HANDLE get() const { return process_.get(); }
  void mark_ended() { ended_ = true; }
  void terminate() noexcept {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    ended_ = true;
  }
  int exit_status() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  Handle process_;
  bool ended_ = false;
};

Handle start(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
  const std::wstring program = widen(argv[0]);
  if (is_batch_file(program)) throw RunFailed(argv[0] + ": batch files are not run");
  std::wstring command_line = widen(windows_command_line(argv));

  // Only these handles reach the child, whatever else of ours is inheritable (sockets are,
  // by default, and adb's long-lived server would keep the service's port open).
  HANDLE inherited[3];
  DWORD count = 0;
  if (in) inherited[count++] = in;
  inherited[count++] = out;
  inherited[count++] = err;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    fail_last("InitializeProcThreadAttributeList");
  struct AttributeListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
  } owner{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    fail_last("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    const DWORD error = GetLastError();
    fail(argv[0], error);
  }
  CloseHandle(info.hThread);
  return Handle(info.hProcess);
}

DWORD milliseconds_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, INFINITE - 1));
}

}  // namespace

Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw RunFailed("no program given");
  const Clock::time_point deadline = Clock::now() + timeout;

  // Declared in this order so that the child is gone before its captures are torn down.
  Finished result;
  Capture out(result.out);
  Capture err(result.err);
  Handle out_end = out.open();
  Handle err_end = err.open();
  Handle in = inheritable_stdin();
  if (running().ending()) throw RunFailed(argv[0] + ": the program is ending");
  Child child(start(argv, in.get(), out_end.get(), err_end.get()));
  if (!running().add(child.get())) throw RunFailed(argv[0] + ": the program is ending");
  // Only the child holds the writing ends now, so the pipes end when it (and its heirs) do.
  in.reset();
  out_end.reset();
  err_end.reset();

  out.advance();
  err.advance();
  bool exited = false;
  while (!(exited && out.done() && err.done())) {
    HANDLE waits[3];
    Capture* owners[3];
    DWORD count = 0;
    for (Capture* capture : {&out, &err}) {
      if (capture->done()) continue;
      waits[count] = capture->event();
      owners[count++] = capture;
    }
    if (!exited) {
      waits[count] = child.get();
      owners[count++] = nullptr;
    }
    // Checked on every round: a child that writes without pause keeps some handle signalled.
    const DWORD wait_ms = milliseconds_until(deadline);
    const DWORD signalled =
        wait_ms == 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (signalled == WAIT_TIMEOUT) {
      child.terminate();
      throw TimedOut(argv[0] + ": no end within " + std::to_string(timeout.count()) + " ms");
    }
    if (signalled >= WAIT_OBJECT_0 + count) fail_last("WaitForMultipleObjects");
    if (Capture* capture = owners[signalled - WAIT_OBJECT_0]) {
      capture->advance();
    } else {
      exited = true;
      child.mark_ended();
    }
  }
  result.exit_status = child.exit_status();
  return result;
}

void end_all_children() {
  running().end_all([](HANDLE process) { TerminateProcess(process, 1); });
}

std::string search_path() {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), size);
  value.resize(std::min(length, size));
  return narrow(value);
}

}  // namespace dara::proc
