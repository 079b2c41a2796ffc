// Looks at and closes top-level windows on the X display in $DISPLAY, for the window tests.
//   dara-x11-tool find TITLE TIMEOUT_MS      prints the id of the first mapped window titled
//                                            TITLE once there is one (exit 1 on time-out)
//   dara-x11-tool size ID                    prints "WIDTH HEIGHT"
//   dara-x11-tool min-size ID                prints the WM_NORMAL_HINTS minimum, "WIDTH HEIGHT"
//   dara-x11-tool pixel ID X Y               prints the colour at X,Y as "#rrggbb"
//   dara-x11-tool wait-pixel ID X Y COLOUR TIMEOUT_MS
//                                            waits until X,Y shows COLOUR; prints the wait
//   dara-x11-tool wait-drawn ID COLOUR TIMEOUT_MS
//                                            waits until something other than COLOUR covers
//                                            at least 1/200 of the window; prints the wait
//   dara-x11-tool drop ID X Y URI TIMEOUT_MS drags URI onto X,Y of the window and drops it
//                                            there, the way a file manager does
//   dara-x11-tool close ID                   asks the window to close, as a window manager
//                                            does for its close button (WM_DELETE_WINDOW)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char* message) {
  std::fprintf(stderr, "dara-x11-tool: %s\n", message);
  return 1;
}

// The error handler keeps a window that vanishes mid-query from ending the tool.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

std::string window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

std::optional<Window> find_mapped(Display* display, Window parent, const std::string& title) {
  Window root = 0, parent_of = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && window_title(display, children[i]) == title) {
      found = children[i];
    } else {
      found = find_mapped(display, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<std::string> pixel(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  XColor colour{};
  colour.pixel = value;
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  XQueryColor(display, attributes.colormap, &colour);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red >> 8, colour.green >> 8,
                colour.blue >> 8);
  return std::string(text);
}

// The share of the window's pixels that are not `colour` ("#rrggbb"), 0 to 1.
std::optional<double> share_unlike(Display* display, Window window, const std::string& colour) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long wanted = std::strtoul(colour.c_str() + 1, nullptr, 16);
  long unlike = 0;
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      // A 24-bit TrueColor visual: the pixel value is 0xrrggbb.
      if ((XGetPixel(image, x, y) & 0xffffff) != wanted) ++unlike;
    }
  }
  XDestroyImage(image);
  return static_cast<double>(unlike) / (static_cast<double>(attributes.width) * attributes.height);
}

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

void send_message(Display* display, Window to, Atom type, long l0, long l1, long l2, long l3,
                  long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, to, False, NoEventMask, &event);
  // Wait for the server to take it: a request still in flight when the tool exits can be
  // lost.
  XSync(display, False);
}

// Hands the selection's content to the target that asks for it as text/uri-list.
void answer_selection_request(Display* display, const XSelectionRequestEvent& request,
                              Atom uri_list, const std::string& data) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  if (request.target == uri_list) {
    XChangeProperty(display, request.requestor, request.property, uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    reply.xselection.property = request.property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

// Drags `uri` from a window of this tool onto `x`,`y` of `target` and drops it (XDND,
// version 5). True once the target reports the drop finished.
bool drop_uri(Display* display, Window target, int x, int y, const std::string& uri,
              long timeout_ms) {
  const Window root = DefaultRootWindow(display);
  const Atom selection = atom(display, "XdndSelection");
  const Atom uri_list = atom(display, "text/uri-list");
  const Atom copy = atom(display, "XdndActionCopy");
  const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);
  // A real server time stamps the selection and the messages; GTK compares them.
  XChangeProperty(display, source, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, source, PropertyChangeMask, &event);
  const auto now = static_cast<long>(event.xproperty.time);
  XSetSelectionOwner(display, selection, source, event.xproperty.time);

  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(display, target, root, x, y, &root_x, &root_y, &child);
  const auto source_id = static_cast<long>(source);
  send_message(display, target, atom(display, "XdndEnter"), source_id, 5L << 24,
               static_cast<long>(uri_list), 0, 0);
  const auto send_position = [&] {
    send_message(display, target, atom(display, "XdndPosition"), source_id, 0,
                 (static_cast<long>(root_x) << 16) | root_y, now, static_cast<long>(copy));
  };
  send_position();

  // Hover a while before letting go, as a hand does: the page answers the first moves
  // asynchronously, and a drop that comes before it has seen one is lost.
  const auto hover = std::chrono::milliseconds(500);
  const std::string data = uri + "\r\n";
  const auto start = Clock::now();
  auto last_position = start;
  bool accepted = false;
  bool dropped = false;
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  while (elapsed_ms(start) < timeout_ms) {
    if (!dropped && accepted && Clock::now() - start >= hover) {
      send_message(display, target, atom(display, "XdndDrop"), source_id, 0, now, 0, 0);
      dropped = true;
    }
    if (!XPending(display)) {
      poll(&connection, 1, 10);
      if (!dropped && Clock::now() - last_position > std::chrono::milliseconds(50)) {
        send_position();
        last_position = Clock::now();
      }
      continue;
    }
    XNextEvent(display, &event);
    if (event.type == SelectionRequest) {
      answer_selection_request(display, event.xselectionrequest, uri_list, data);
    } else if (event.type == ClientMessage) {
      const Atom type = event.xclient.message_type;
      if (type == atom(display, "XdndStatus")) {
        accepted = (event.xclient.data.l[1] & 1) != 0;
      } else if (type == atom(display, "XdndFinished")) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int run(Display* display, int argc, char** argv) {
  const std::string command = argv[1];

  if (command == "find" && argc == 4) {
    const auto start = Clock::now();
    const long timeout = std::atol(argv[3]);
    for (;;) {
      if (auto window = find_mapped(display, DefaultRootWindow(display), argv[2])) {
        std::printf("0x%lx\n", *window);
        return 0;
      }
      if (elapsed_ms(start) >= timeout) return fail("no such window");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const Window window = std::strtoul(argv[2], nullptr, 0);
  if (command == "size" && argc == 3) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return fail("no such window");
    std::printf("%d %d\n", attributes.width, attributes.height);
    return 0;
  }
  if (command == "min-size" && argc == 3) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied)) return fail("no size hints");
    if (!(hints.flags & PMinSize)) return fail("no minimum size in the hints");
    std::printf("%d %d\n", hints.min_width, hints.min_height);
    return 0;
  }
  if (command == "pixel" && argc == 5) {
    const auto colour = pixel(display, window, std::atoi(argv[3]), std::atoi(argv[4]));
    if (!colour) return fail("cannot read the window's pixels");
    std::printf("%s\n", colour->c_str());
    return 0;
  }
  if (command == "wait-pixel" && argc == 7) {
    const auto start = Clock::now();
    const long timeout = std::atol(argv[6]);
    std::optional<std::string> colour;
    for (;;) {
      colour = pixel(display, window, std::atoi(argv[3]), std::atoi(argv[4]));
      if (colour && *colour == argv[5]) {
        std::printf("%ld\n", elapsed_ms(start));
        return 0;
      }
      if (elapsed_ms(start) >= timeout) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "dara-x11-tool: the pixel stayed %s\n",
                 colour ? colour->c_str() : "unreadable");
    return 1;
  }
  if (command == "wait-drawn" && argc == 5) {
    const auto start = Clock::now();
    const long timeout = std::atol(argv[4]);
    for (;;) {
      if (share_unlike(display, window, argv[3]).value_or(0) >= 1.0 / 200) {
        std::printf("%ld\n", elapsed_ms(start));
        return 0;
      }
      if (elapsed_ms(start) >= timeout) return fail("nothing was drawn");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (command == "drop" && argc == 7) {
    if (!drop_uri(display, window, std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                  std::atol(argv[6]))) {
      return fail("the window did not take the drop");
    }
    return 0;
  }
  if (command == "close" && argc == 3) {
    send_message(display, window, atom(display, "WM_PROTOCOLS"),
                 static_cast<long>(atom(display, "WM_DELETE_WINDOW")), CurrentTime, 0, 0, 0);
    return 0;
  }
  return fail("unknown command or wrong number of arguments");
}

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: see the head of x11_tool.cpp");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the display");
  XSetErrorHandler(ignore_x_error);
  const int status = run(display, argc, argv);
  XCloseDisplay(display);
  return status;
}
