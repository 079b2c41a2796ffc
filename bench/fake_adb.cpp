// A fast stand-in for adb for the benchmarks: a compiled program, so that its own start-up
// costs next to nothing beside the service's work. The headset's storage is a local folder,
// $DARA_BENCH_HEADSET, or "headset" beside the folder that holds this program.
//   devices                      one ready device; later commands may name it: -s SERIAL ...
//   shell getprop ro.product.model
//   shell '[ -d "DIR" ] && echo yes'   "yes" when DIR exists under the headset folder
//   push SRC DST                 copies SRC like the real tool: into DST/<name of SRC> when
//                                DST is an existing folder, else to DST
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path headset_root() {
  if (const char* root = std::getenv("DARA_BENCH_HEADSET"); root && *root) return root;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "headset";
}

fs::path on_headset(std::string_view remote) {
  while (!remote.empty() && remote.front() == '/') remote.remove_prefix(1);
  return headset_root() / remote;
}

int shell(int argc, char** argv) {
  std::string command;
  for (int i = 2; i < argc; ++i) {
    if (!command.empty()) command += ' ';
    command += argv[i];
  }
  if (command == "getprop ro.product.model") {
    std::puts("Quest 3");
    return 0;
  }
  constexpr std::string_view head = "[ -d \"", tail = "\" ] && echo yes";
  const std::string_view text = command;
  if (text.starts_with(head) && text.ends_with(tail) && text.size() > head.size() + tail.size()) {
    const std::string_view dir = text.substr(head.size(), text.size() - head.size() - tail.size());
    std::error_code error;
    if (fs::is_directory(on_headset(dir), error)) {
      std::puts("yes");
      return 0;
    }
    return 1;
  }
  std::fprintf(stderr, "/system/bin/sh: %s: not found\n", command.c_str());
  return 127;
}

// copy_file_range keeps the data in the kernel, as cp does.
bool copy_one_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info {};
  const int out = ::fstat(in, &info) == 0
                      ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                      : -1;
  bool ok = out >= 0;
  for (off_t left = info.st_size; ok && left > 0;) {
    const ssize_t moved =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
    if (moved <= 0) {
      ok = moved < 0 && errno == EINTR;
      continue;
    }
    left -= moved;
  }
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

int push(const char* source, const char* remote) {
  const fs::path from = source;
  fs::path to = on_headset(remote);
  std::error_code error;
  if (fs::is_directory(to, error)) to /= from.filename();
  if (!fs::is_directory(from, error)) {
    if (!copy_one_file(from, to)) {
      std::printf("adb: error: failed to copy '%s' to '%s'\n", source, remote);
      return 1;
    }
    std::printf("%s: 1 file pushed.\n", source);
    return 0;
  }
  std::size_t files = 0;
  fs::create_directories(to, error);
  if (error) {
    std::printf("adb: error: failed to create '%s'\n", remote);
    return 1;
  }
  for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::end(it);
       it.increment(error)) {
    const fs::path target = to / it->path().lexically_relative(from);
    const bool ok = it->is_directory() ? (fs::create_directory(target, error), !error)
                                       : copy_one_file(it->path(), target);
    if (!ok) {
      std::printf("adb: error: failed to copy '%s' to '%s'\n", it->path().c_str(), remote);
      return 1;
    }
    if (!it->is_directory()) ++files;
  }
  if (error) {
    std::printf("adb: error: cannot read '%s'\n", source);
    return 1;
  }
  std::printf("%s/: %zu files pushed.\n", source, files);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A command for a device names it first, as the service does: -s SERIAL.
  if (argc > 3 && std::string_view(argv[1]) == "-s") {
    argv += 2;
    argc -= 2;
  }
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "devices") {
    std::fputs("List of devices attached\n2G0YC1ZF8B0000\tdevice\n\n", stdout);
    return 0;
  }
  if (command == "shell" && argc > 2) return shell(argc, argv);
  if (command == "push" && argc == 4) return push(argv[2], argv[3]);
  std::fprintf(stderr, "dara-bench-fake-adb: unexpected command line\n");
  return 1;
}
