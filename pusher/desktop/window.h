// The application window: the service's page in a native window hosting a web view.
// One backend file per toolkit, each defining run_window (window_gtk.cpp, window_none.cpp;
// a WebView2 backend for Windows would be window_webview2.cpp); CMake picks one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace dara::desktop {

// The window cannot be created or its loop cannot run (no display, no toolkit, ...).
struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* WINDOW_TITLE = "CubeLathe Dara";
inline constexpr int WINDOW_WIDTH = 560;
inline constexpr int WINDOW_HEIGHT = 760;
inline constexpr int WINDOW_MIN_WIDTH = 480;
inline constexpr int WINDOW_MIN_HEIGHT = 640;
inline constexpr const char* WINDOW_BACKGROUND = "#0b0d14";

// Shows `url` in the application window on the calling (main) thread, with the icon file
// `icon_png` (which may be missing), and returns once the window has been closed. Throws
// WindowError when the window cannot be shown.
void run_window(const std::string& url, const std::filesystem::path& icon_png);

// Gives the application its Dock icon from `icon_png` on macOS; does nothing elsewhere.
// Never reports a failure.
void set_dock_icon(const std::filesystem::path& icon_png);

}  // namespace dara::desktop
