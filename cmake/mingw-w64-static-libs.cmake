# Read through CMAKE_USER_MAKE_RULES_OVERRIDE by mingw-w64-x86_64.cmake, after the platform
# file has set ".dll.a;.a;.lib": with static archives only, find_library and find_package pick
# e.g. MinGW's libz.a rather than libz.dll.a, so no program needs zlib1.dll.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
