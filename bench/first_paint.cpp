// Exec of a window program to the first frame on the X display that shows the page's
// content: starts PROGRAM and grabs the screen's top-left WIDTHxHEIGHT again and again until
// a pixel of COLOUR (rrggbb) appears there. Both programs measured with it map their window
// at the top-left corner of a display that has no window manager. Prints the time in ms.
//   dara-bench-first-paint COLOUR WIDTH HEIGHT TIMEOUT_MS PROGRAM [ARG...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace dara::bench;

struct Grabber {
  Display* display;
  Window root;
  unsigned width, height;
  unsigned long wanted;

  // Whether the colour shows anywhere in the region right now.
  bool shows() const {
    XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool found = false;
    for (unsigned y = 0; y < height && !found; y += 2) {
      for (unsigned x = 0; x < width; ++x) {
        if ((XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xffffff) == wanted) {
          found = true;
          break;
        }
      }
    }
    XDestroyImage(image);
    return found;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: dara-bench-first-paint COLOUR WIDTH HEIGHT TIMEOUT_MS PROGRAM [ARG...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "dara-bench-first-paint: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Grabber grab{display, RootWindow(display, screen),
               std::min<unsigned>(static_cast<unsigned>(std::atoi(argv[2])),
                                  static_cast<unsigned>(DisplayWidth(display, screen))),
               std::min<unsigned>(static_cast<unsigned>(std::atoi(argv[3])),
                                  static_cast<unsigned>(DisplayHeight(display, screen))),
               std::strtoul(argv[1], nullptr, 16)};
  const double timeout_ms = std::atof(argv[4]);
  const std::vector<std::string> program(argv + 5, argv + argc);

  // A window of the previous run may still be on its way out.
  const auto settle = Clock::now();
  while (grab.shows()) {
    if (elapsed_ms(settle) > timeout_ms) {
      std::fprintf(stderr, "dara-bench-first-paint: the colour is on screen before the start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const auto start = Clock::now();
  const pid_t pid = spawn(program, true);
  double ms = 0;
  bool painted = false;
  while (!(painted = grab.shows()) && (ms = elapsed_ms(start)) < timeout_ms) {
  }
  ms = elapsed_ms(start);
  stop(pid);
  XCloseDisplay(display);
  if (!painted) {
    std::fprintf(stderr, "dara-bench-first-paint: nothing painted within %.0f ms\n", timeout_ms);
    return 1;
  }
  std::printf("first_paint_ms %.3f\n", ms);
  return 0;
}
