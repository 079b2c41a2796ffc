#include <winsock2.h>

#include "listen_socket.h"

namespace dara {

void set_listen_socket_options(socket_t sock) {
  // On Windows SO_REUSEADDR would allow stealing a bound port; ask for the opposite.
  const BOOL one = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

}  // namespace dara
