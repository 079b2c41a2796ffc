// Probing loopback ports for the launcher's port choice. One file per OS: port_probe_posix.cpp,
// port_probe_win.cpp. Every probe socket is closed before the call returns.
#pragma once

namespace dara::platform {

// True when `port` can be bound on 127.0.0.1 now. POSIX hosts probe with SO_REUSEADDR, so a
// port held only by connections in TIME_WAIT counts as free; Windows probes with
// SO_EXCLUSIVEADDRUSE, since its SO_REUSEADDR would bind beside a listening program.
// Throws std::system_error when no socket can be made.
bool loopback_port_is_free(int port);

// A port that the OS picks as free on 127.0.0.1. Throws std::system_error.
int os_picked_loopback_port();

}  // namespace dara::platform
