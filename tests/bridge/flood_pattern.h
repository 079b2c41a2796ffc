// The bytes proc_child's "flood" mode writes: different on each stream and at each offset,
// so that a lost, repeated or misrouted block shows.
#pragma once

#include <cstddef>

namespace dara::test {

inline char flood_byte(int fd, std::size_t offset) {
  return static_cast<char>('a' +
                           (offset * 7 + offset / 4096 + static_cast<std::size_t>(fd) * 13) % 26);
}

}  // namespace dara::test
