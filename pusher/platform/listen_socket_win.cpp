#include <winsock2.h>

#include "listen_socket.h"

namespace dara::platform {

void set_listen_socket_options(NativeSocket sock) {
  // On Windows SO_REUSEADDR would allow stealing a bound port; ask for the opposite.
  const BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace dara::platform
