/*
 * Sets SO_REUSEADDR alone, which still refuses a port that another socket listens on.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "listen_socket.h"

namespace dara::platform {

void set_listen_socket_options(NativeSocket sock) {
  const int one = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace dara::platform
