/*
 * Sets SO_REUSEADDR before bind(), so connections left in TIME_WAIT don't block it.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "listen_socket.h"

namespace dara {

void set_listen_socket_options(socket_t sock) {
  const int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace dara
