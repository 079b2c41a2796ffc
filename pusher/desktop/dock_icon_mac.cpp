// The application's Dock icon on macOS, set through the Objective-C runtime so that this stays
// a plain C++ file. Every step that comes back empty ends it quietly: the icon stays as it was.
#include <objc/message.h>
#include <objc/runtime.h>

#include <string>

#include "utf8_path.h"
#include "window.h"

namespace dara::desktop {

namespace {

// objc_msgSend must be called through a pointer of the exact type of the method it reaches.
template <typename Result, typename... Args>
Result send(id receiver, const char* selector, Args... args) {
  using Method = Result (*)(id, SEL, Args...);
  return reinterpret_cast<Method>(objc_msgSend)(receiver, sel_registerName(selector), args...);
}

template <typename ClassRef>
id as_object(ClassRef cls) {
  return reinterpret_cast<id>(cls);
}

}  // namespace

void set_dock_icon(const std::filesystem::path& icon_png) {
  const auto application_class = objc_getClass("NSApplication");
  const auto image_class = objc_getClass("NSImage");
  const auto string_class = objc_getClass("NSString");
  const auto pool_class = objc_getClass("NSAutoreleasePool");
  if (!application_class || !image_class || !string_class || !pool_class) return;

  // Whatever AppKit autoreleases on the way is freed here, not whenever a pool drains.
  id pool = send<id>(send<id>(as_object(pool_class), "alloc"), "init");
  const std::string path = path_to_utf8(icon_png);
  id ns_path = send<id>(as_object(string_class), "stringWithUTF8String:", path.c_str());
  // initWithContentsOfFile: gives nil (and frees the allocation) for a missing or
  // unreadable image; a message to nil does nothing and gives nil.
  id image = ns_path ? send<id>(send<id>(as_object(image_class), "alloc"),
                                "initWithContentsOfFile:", ns_path)
                     : nullptr;
  if (image) {
    id application = send<id>(as_object(application_class), "sharedApplication");
    if (application) send<void>(application, "setApplicationIconImage:", image);
    send<void>(image, "release");
  }
  if (pool) send<void>(pool, "drain");
}

}  // namespace dara::desktop
