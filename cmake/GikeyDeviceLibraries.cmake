# SDL 1.2 and stb_image: from the host system, from the sysroot of a device build
# (CMAKE_SYSROOT), or for the device build against this machine's armhf multiarch folders
# with SDL's headers from .cache/armhf-sdl (scripts/device-sysroot.sh unpacks them there:
# the armhf -dev package cannot be installed beside the host's).
# Defines the imported target SDL1 and GIKEY_STB_INCLUDE_DIR when they are found.

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSROOT)
  set(GIKEY_ARMHF_SDL_ROOT ${CMAKE_SOURCE_DIR}/.cache/armhf-sdl CACHE PATH
      "Unpacked libsdl1.2-dev:armhf (scripts/device-sysroot.sh sdl-headers)")
  if(NOT EXISTS ${GIKEY_ARMHF_SDL_ROOT}/usr/include/SDL/SDL.h
     AND GIKEY_ARMHF_SDL_ROOT STREQUAL "${CMAKE_SOURCE_DIR}/.cache/armhf-sdl")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/device-sysroot.sh sdl-headers)
  endif()
  # Only there: the host's own SDL headers must never stand in for the device's.
  find_path(GIKEY_SDL_INCLUDE_DIR SDL.h PATHS ${GIKEY_ARMHF_SDL_ROOT}/usr/include/SDL
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_path(GIKEY_SDL_INCLUDE_DIR SDL.h PATH_SUFFIXES SDL)
endif()
find_library(GIKEY_SDL_LIBRARY NAMES SDL SDL-1.2 libSDL-1.2.so.0)

if(GIKEY_SDL_INCLUDE_DIR AND GIKEY_SDL_LIBRARY)
  add_library(SDL1 INTERFACE IMPORTED GLOBAL)
  target_include_directories(SDL1 SYSTEM INTERFACE ${GIKEY_SDL_INCLUDE_DIR})
  target_link_libraries(SDL1 INTERFACE ${GIKEY_SDL_LIBRARY})
  if(CMAKE_CROSSCOMPILING)
    # The linker resolves SDL's own dependencies (PulseAudio's private library among
    # them) beside SDL.
    get_filename_component(_gikey_sdl_dir ${GIKEY_SDL_LIBRARY} DIRECTORY)
    target_link_options(SDL1 INTERFACE "-Wl,-rpath-link,${_gikey_sdl_dir}")
    if(IS_DIRECTORY ${_gikey_sdl_dir}/pulseaudio)
      target_link_options(SDL1 INTERFACE "-Wl,-rpath-link,${_gikey_sdl_dir}/pulseaudio")
    endif()
  endif()
  set(GIKEY_SDL_FOUND TRUE)
else()
  set(GIKEY_SDL_FOUND FALSE)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSROOT AND NOT GIKEY_SDL_INCLUDE_DIR)
    message(STATUS "SDL 1.2 headers for armhf missing: run scripts/device-sysroot.sh")
  endif()
  message(STATUS "SDL 1.2 not found: programs that need it are not built")
endif()

# stb_image headers (Debian's libstb-dev puts them under include/stb).
find_path(GIKEY_STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
