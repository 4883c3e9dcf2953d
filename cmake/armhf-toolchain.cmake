# Cross-build for the device: 32-bit ARM, hard-float, glibc, with Debian's
# arm-linux-gnueabihf toolchain and the armhf multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that the argument-passing ABI of some std::map members changed in GCC 7.1;
# everything here is built by one compiler, so the note says nothing about our code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through user-mode emulation with the cross toolchain's loader.
find_program(GIKEY_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(GIKEY_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GIKEY_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()

# The armhf SDL -dev package conflicts with the host's, so its headers are unpacked
# into a cache folder beside the build trees; the runtime is libsdl1.2debian:armhf.
get_filename_component(_gikey_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(GIKEY_ARMHF_SDL_ROOT "${_gikey_top}/.cache/armhf-sdl" CACHE PATH
    "Unpacked libsdl1.2-dev:armhf")
if(NOT EXISTS "${GIKEY_ARMHF_SDL_ROOT}/usr/include/SDL/SDL.h")
  set(_deb_dir "${_gikey_top}/.cache/debs")
  file(MAKE_DIRECTORY "${_deb_dir}")
  file(GLOB _sdl_deb "${_deb_dir}/libsdl1.2-dev_*_armhf.deb")
  if(NOT _sdl_deb)
    execute_process(COMMAND apt-get download libsdl1.2-dev:armhf
                    WORKING_DIRECTORY "${_deb_dir}" RESULT_VARIABLE _rc)
    file(GLOB _sdl_deb "${_deb_dir}/libsdl1.2-dev_*_armhf.deb")
  endif()
  if(_sdl_deb)
    execute_process(COMMAND dpkg -x ${_sdl_deb} "${GIKEY_ARMHF_SDL_ROOT}")
  else()
    message(WARNING "libsdl1.2-dev:armhf could not be downloaded: SDL programs are skipped")
  endif()
endif()
