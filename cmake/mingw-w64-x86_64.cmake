# Cross-compiles for Windows on x86-64 with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix: the POSIX threads variant, whose libstdc++ has
# std::thread and std::mutex). Used by the windows preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEPMRL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${KEPMRL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KEPMRL_MINGW_TRIPLE}-windres)
# Libraries, headers and packages come from the target's tree alone, never
# from the build machine's /usr; programs (node, cmake) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KEPMRL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
