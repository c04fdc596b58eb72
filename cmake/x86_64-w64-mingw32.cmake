# Cross-compiles the Windows x64 addon on a Debian host with
#   apt-get install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
# (used by scripts/prebuild.js --platform win32). The POSIX thread model:
# with the win32 one, GCC's std::mutex and std::thread do not exist.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BINDELTA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BINDELTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BINDELTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BINDELTA_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${BINDELTA_MINGW_TRIPLE}-dlltool)

# Headers and libraries of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${BINDELTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
