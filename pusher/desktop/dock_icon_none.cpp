// Systems without a Dock: the window's icon stays the toolkit's.
#include "window.h"

namespace dara::desktop {

void set_dock_icon(const std::filesystem::path&) {}

}  // namespace dara::desktop
