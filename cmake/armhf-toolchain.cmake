# Cross-build for the device: 32-bit ARM, hard-float, glibc.
#
# With no options: Debian's arm-linux-gnueabihf gcc and the armhf multiarch libraries of
# this machine. Options, all optional:
#   -DCMAKE_SYSROOT=DIR           headers and libraries from DIR alone (a device SDK's
#                                 sysroot, or the Debian 11 one scripts/device-sysroot.sh makes)
#   -DGIKEY_CROSS_PREFIX=PREFIX   compilers PREFIXgcc and PREFIXg++ (e.g. /opt/sdk/bin/arm-linux-gnueabihf-)
#   -DCMAKE_C_COMPILER=... -DCMAKE_CXX_COMPILER=...   the compilers themselves
# A clang given as compiler gets --target=arm-linux-gnueabihf and lld.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(_gikey_triple arm-linux-gnueabihf)

set(GIKEY_CROSS_PREFIX "${_gikey_triple}-" CACHE STRING "Prefix of the cross compilers")
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${GIKEY_CROSS_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${GIKEY_CROSS_PREFIX}g++)
endif()

if(CMAKE_CXX_COMPILER MATCHES "clang")
  set(CMAKE_C_COMPILER_TARGET ${_gikey_triple})
  set(CMAKE_CXX_COMPILER_TARGET ${_gikey_triple})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
else()
  # GCC notes that the argument-passing ABI of some std::map members changed in GCC 7.1;
  # everything here is built by one compiler, so the note says nothing about our code.
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
endif()

if(CMAKE_SYSROOT)
  # A GCC built for a multiarch Debian system searches its own tool folder
  # (/usr/arm-linux-gnueabihf: headers, crt files, libc) before the sysroot, whatever
  # --sysroot says. So its standard include folders are replaced by the compiler's own
  # ones (C++ library, GCC's intrinsics) followed by the sysroot's, and the link takes
  # start files and libraries from the sysroot and GCC's own folder only.
  if(NOT CMAKE_CXX_COMPILER MATCHES "clang")
    include(${CMAKE_CURRENT_LIST_DIR}/GikeySysrootGcc.cmake)
    gikey_sysroot_gcc_flags("${CMAKE_CXX_COMPILER}" "${CMAKE_SYSROOT}" ${_gikey_triple})
  endif()
  set(CMAKE_FIND_ROOT_PATH "")
  set(_gikey_loader_root ${CMAKE_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${_gikey_triple} /)
  set(_gikey_loader_root /usr/${_gikey_triple})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through user-mode emulation with the loader and libraries of the target's
# userland.
find_program(GIKEY_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(GIKEY_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GIKEY_QEMU_ARM} -L ${_gikey_loader_root})
endif()
