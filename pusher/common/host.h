// What kind of host the program was built for, as CMake decided.
#pragma once

namespace dara {

// True on Windows hosts; decides the tool's file name, member-path rules and child creation.
inline constexpr bool IS_WIN = DARA_HOST_IS_WINDOWS;

}  // namespace dara
