# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-compiling for Windows x64 with Debian's mingw-w64 (POSIX thread model, for std::thread).
# The libraries built for Windows by scripts/setup-windows live outside the checkout; the file it
# writes under third_party/windows names their prefixes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QEX_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QEX_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(QEX_WINDOWS_DEPS_FILE ${CMAKE_CURRENT_LIST_DIR}/../third_party/windows/deps.cmake)
if(EXISTS ${QEX_WINDOWS_DEPS_FILE})
  include(${QEX_WINDOWS_DEPS_FILE})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${QEX_MINGW_TRIPLET} ${QEX_WIN64_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries first (libz.a, not its DLL): the programs carry them, as they carry the
# compiler's runtime; ONNX Runtime comes through the import library named explicitly.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)
set(ZLIB_USE_STATIC_LIBS ON)

# The C library's standard behaviour where Microsoft's differs: C99 printf formats (%zu, %g as
# on Linux, so reports read the same) and the POSIX thread-safe time functions (localtime_r).
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

# The compiler's runtime (libstdc++, libgcc, winpthread) links in statically, so the programs,
# DLLs and plugins need no DLL of the toolchain beside them; Windows' own DLLs come through import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Programs built here run under Wine for the tests, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)

# Qt for Windows (cross-built by scripts/setup-windows) runs its build tools (moc, rcc, uic)
# from the host's Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
