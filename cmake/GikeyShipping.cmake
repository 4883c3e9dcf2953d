# What a firmware image takes from a build: every program with its name and version in
# the binary, installed by component ("programs", and "debug" for the split debug
# symbols), its manual page, the documentation files, the systemd, udev and busybox
# start-up files, and a .tar.gz of them from CPack. The Debian packages come from the
# source package in debian/ (debhelper drives this same install with GIKEY_DEBHELPER on);
# the device trees' tests build it with dpkg-buildpackage in a chroot of the tree's Debian
# release (packaging/debian-build.sh). Programs register with
#   gikey_install_program(TARGET [SBIN])
# and the root calls gikey_finish_programs() once every program folder was added.

# Two builds of one commit in different folders give the same programs: no build or
# source folder path enters an object file (debug information, __FILE__): sources are
# named from the top of the source tree ("."), generated files from "build". The build
# folder's map comes last, so it wins for a build folder inside the source tree.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")

# A device build installs into the device's own /usr unless told otherwise.
if(CMAKE_CROSSCOMPILING AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# debian/rules turns this on: debhelper then installs the documentation, the udev rule and
# the split debug symbols itself and compresses the manual pages.
option(GIKEY_DEBHELPER "Install for debhelper (debian/rules)" OFF)

# The glibc of the userland this tree builds for (its headers' version): the newest symbol
# version a program of this tree may need, and the packages' libc6 dependency.
function(_gikey_glibc_version out_var)
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/gikey_glibc_version.c)
  file(WRITE ${probe} "#include <features.h>\ngikey_glibc __GLIBC__ __GLIBC_MINOR__\n")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  if(CMAKE_C_COMPILER_TARGET)
    list(APPEND flags --target=${CMAKE_C_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND flags --sysroot=${CMAKE_SYSROOT})
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${flags} -E -P ${probe}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "gikey_glibc ([0-9]+) ([0-9]+)")
    set(${out_var} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()
_gikey_glibc_version(GIKEY_GLIBC_BASELINE)
if(GIKEY_GLIBC_BASELINE)
  message(STATUS "glibc of the target userland: ${GIKEY_GLIBC_BASELINE}")
endif()
# Against a sysroot the compiler must read the sysroot's glibc: one that falls back to its
# own files (clang finds no GCC runtime in the sysroot and takes the machine's cross files)
# would build for another glibc, and every check of what ships would pass against it.
if(CMAKE_SYSROOT AND EXISTS ${CMAKE_SYSROOT}/usr/include/features.h)
  file(STRINGS ${CMAKE_SYSROOT}/usr/include/features.h lines
       REGEX "^#define[ \t]+__GLIBC(_MINOR)?__[ \t]+[0-9]+")
  string(REGEX REPLACE ".*__GLIBC__[ \t]+([0-9]+).*" "\\1" major "${lines}")
  string(REGEX REPLACE ".*__GLIBC_MINOR__[ \t]+([0-9]+).*" "\\1" minor "${lines}")
  if(NOT GIKEY_GLIBC_BASELINE STREQUAL "${major}.${minor}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} reads glibc '${GIKEY_GLIBC_BASELINE}' headers, "
            "but the sysroot ${CMAKE_SYSROOT} holds glibc ${major}.${minor}: the compiler does "
            "not build against the sysroot (clang needs GCC's runtime files in it, crtbegin.o "
            "and libstdc++ under usr/lib/gcc/: scripts/device-sysroot.sh adds Debian 11's)")
  endif()
endif()

# Every executable of a device build carries the C++ runtime inside: the device's
# userland may have an older libstdc++ than the cross compiler's, or none.
if(CMAKE_CROSSCOMPILING)
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed)
endif()

# The hardening of Debian's packages (dpkg-buildflags with hardening=+all): stack
# protector, format checks, fortified glibc calls (optimised builds only), RELRO with
# immediate binding, and position-independent executables. On by default in the device
# trees; -DGIKEY_HARDENING=ON gives a host build the same, for comparing benchmarks.
option(GIKEY_HARDENING "Build with the hardening flags of Debian's packages" ${CMAKE_CROSSCOMPILING})
if(GIKEY_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

# GCC's static C++ library refers to __libc_single_threaded (glibc 2.32) and arc4random
# (glibc 2.36). Against an older glibc every executable links the C++ library's archive a
# second time followed by a small archive with the two definitions, so that only the
# executables whose C++ runtime parts need them take them (gikey_finish_programs adds it).
if(CMAKE_CROSSCOMPILING AND GIKEY_GLIBC_BASELINE AND GIKEY_GLIBC_BASELINE VERSION_LESS 2.36
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_library(gikey_glibc_compat STATIC ${CMAKE_CURRENT_LIST_DIR}/compat/glibc_compat.c)
endif()

# The executables defined in a folder and the folders below it.
function(_gikey_executables dir out_var)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _gikey_executables(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# gikey_install_program(TARGET [SBIN]): a program of the firmware image. Adds a string
# "<program> <version>" to the binary, links the C++ runtime statically and only what is
# used, writes the program's debug symbols beside the build (debug/<program>.debug) and
# installs the program into bin (sbin for a daemon) and its symbols under
# lib/debug/.build-id, where debuggers look them up by the program's build ID.
function(gikey_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SBIN" "" "")
  set(version_source ${CMAKE_BINARY_DIR}/version/${target}_version.c)
  string(MAKE_C_IDENTIFIER "${target}" id)
  file(CONFIGURE OUTPUT ${version_source} CONTENT
"/* Generated by CMake: the program's name and version, for strings(1). */
__attribute__((used)) const char gikey_version_${id}[] = \"${target} ${PROJECT_VERSION}\";
")
  target_sources(${target} PRIVATE ${version_source})
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)

  if(arg_SBIN)
    set(destination ${CMAKE_INSTALL_SBINDIR})
  else()
    set(destination ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT programs)
  set_target_properties(${target} PROPERTIES GIKEY_DESTINATION ${destination})

  if(CMAKE_OBJCOPY AND CMAKE_READELF AND NOT GIKEY_DEBHELPER)
    set(debug_file ${CMAKE_BINARY_DIR}/debug/${target}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      VERBATIM)
    install(CODE "
      include(\"${CMAKE_SOURCE_DIR}/cmake/GikeyInstallDebug.cmake\")
      gikey_install_debug_file(\"${CMAKE_READELF}\" \"$<TARGET_FILE:${target}>\" \"${debug_file}\")"
      COMPONENT debug)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(GLOBAL APPEND PROPERTY GIKEY_PROGRAM_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY GIKEY_PROGRAM_FOLDERS ${folder})
endfunction()

# After every program folder: a folder asked for in GIKEY_PROGRAMS that gave no program
# stops the configure; then the files shipped with the programs, the packages and the
# tests of what ships.
function(gikey_finish_programs)
  get_property(built GLOBAL PROPERTY GIKEY_PROGRAM_FOLDERS)
  get_property(programs GLOBAL PROPERTY GIKEY_PROGRAM_TARGETS)
  foreach(dir IN LISTS GIKEY_PROGRAMS)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "GIKEY_PROGRAMS names '${dir}', which is no folder of this project")
    endif()
    # The emulated device's folder holds probes and tests, no program of the image.
    if(NOT dir STREQUAL "device" AND NOT dir IN_LIST built)
      message(FATAL_ERROR "GIKEY_PROGRAMS names '${dir}', which cannot be built here "
              "(SDL 1.2 found: ${GIKEY_SDL_FOUND}; stb_image.h: ${GIKEY_STB_INCLUDE_DIR})")
    endif()
  endforeach()
  if(TARGET gikey_glibc_compat)
    _gikey_executables(${CMAKE_SOURCE_DIR} executables)
    foreach(target IN LISTS executables)
      set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES
                   -Wl,-Bstatic -lstdc++ -Wl,-Bdynamic gikey_glibc_compat)
    endforeach()
  endif()
  if(NOT programs)
    return()
  endif()

  _gikey_compile_directly("${programs}")
  _gikey_package_files("${programs}")
  _gikey_packages()
  if(GIKEY_TESTS AND CMAKE_CROSSCOMPILING)
    _gikey_shipping_tests("${programs}")
  endif()
  # How the configure treats missing libraries, once, in the plain host tree.
  if(GIKEY_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT GIKEY_SANITIZE AND GIKEY_STB_INCLUDE_DIR)
    add_test(NAME configure_errors
             COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/configure_errors.sh
                     ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/configure-errors
                     ${GIKEY_STB_INCLUDE_DIR})
    set_tests_properties(configure_errors PROPERTIES LABELS build
                         TIMEOUT ${GIKEY_HANG_TIMEOUT})
  endif()
endfunction()

# What ships never goes through a compiler launcher (ccache, given to speed up the test
# code): the programs and every library of this project they link are compiled by the
# compiler itself, so that what ships is the same with or without a cache, whatever path
# the checkout has. The test code, most of the compile, may come from the cache.
function(_gikey_compile_directly targets)
  foreach(target IN LISTS targets)
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
    get_target_property(linked ${target} LINK_LIBRARIES)
    set(ours)
    foreach(library IN LISTS linked)
      if(TARGET ${library})
        list(APPEND ours ${library})
      endif()
    endforeach()
    if(ours)
      _gikey_compile_directly("${ours}")
    endif()
  endforeach()
endfunction()

# The Debian package a program goes in, by what it needs: SDL 1.2's programs in
# gikey-screens, the daemon and the key tool, which need glibc alone, in gikey-core (an
# image that only wants the daemon gets no SDL, X11 or PulseAudio). gikey-system depends
# on both.
function(_gikey_package_of program out_var)
  if(program STREQUAL "fwupdate_screen" OR program STREQUAL "lcd_rotate_test")
    set(${out_var} gikey-screens PARENT_SCOPE)
  else()
    set(${out_var} gikey-core PARENT_SCOPE)
  endif()
endfunction()

# The release history is debian/changelog: its top entry gives the Debian version and the
# date of the release (the manual pages' date; SOURCE_DATE_EPOCH, when set, as
# dpkg-buildpackage sets it from the same entry).
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog _gikey_changelog)
list(GET _gikey_changelog 0 _gikey_top)
string(REGEX MATCH "^gikey-system \\(([^)]+)\\)" _ "${_gikey_top}")
set(GIKEY_DEB_SOURCE_VERSION ${CMAKE_MATCH_1})
foreach(line IN LISTS _gikey_changelog)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    set(_gikey_day ${CMAKE_MATCH_1})
    set(_gikey_month ${CMAKE_MATCH_2})
    set(_gikey_year ${CMAKE_MATCH_3})
    break()
  endif()
endforeach()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP GIKEY_RELEASE_DAY "%Y-%m-%d" UTC)
else()
  set(_gikey_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND _gikey_months "${_gikey_month}" _gikey_month_index)
  math(EXPR _gikey_month_number "${_gikey_month_index} + 1")
  if(_gikey_month_number LESS 10)
    set(_gikey_month_number 0${_gikey_month_number})
  endif()
  string(LENGTH "${_gikey_day}" _gikey_day_length)
  if(_gikey_day_length EQUAL 1)
    set(_gikey_day 0${_gikey_day})
  endif()
  set(GIKEY_RELEASE_DAY "${_gikey_year}-${_gikey_month_number}-${_gikey_day}")
endif()
if(NOT GIKEY_DEB_SOURCE_VERSION OR NOT GIKEY_RELEASE_DAY MATCHES "^[0-9]+-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "debian/changelog: no version or date in its top entry")
endif()

# The Debian release of a device tree's userland (by its glibc) and the revision its
# packages get there: the release history's version with ~deb<N>u1, as
# packaging/debian-build.sh builds it in that release's chroot.
set(_gikey_debian_releases 2.31|11|bullseye 2.36|12|bookworm)
set(GIKEY_DEB_RELEASE "")
set(GIKEY_DEB_VERSION "")
foreach(release IN LISTS _gikey_debian_releases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${release}")
  if(CMAKE_CROSSCOMPILING AND GIKEY_GLIBC_BASELINE STREQUAL CMAKE_MATCH_1)
    set(GIKEY_DEB_RELEASE ${CMAKE_MATCH_3})
    set(GIKEY_DEB_VERSION "${GIKEY_DEB_SOURCE_VERSION}~deb${CMAKE_MATCH_2}u1")
  endif()
endforeach()
set(GIKEY_MAINTAINER "gikey system maintainers <maintainers@gikey.invalid>")
if(CMAKE_CROSSCOMPILING)
  set(GIKEY_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE GIKEY_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# Systemd units and udev rules go to /lib on a Debian system (prefix /usr), else under
# the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(GIKEY_ROOT_LIBDIR ../lib)
else()
  set(GIKEY_ROOT_LIBDIR lib)
endif()

function(_gikey_install_file file destination name)
  install(FILES ${file} DESTINATION ${destination} RENAME ${name} COMPONENT programs)
endfunction()

# gzip -9n: no name and no time in the header, as Debian's packages have them.
function(_gikey_gzip source output)
  # Ninja makes an output's folder by itself; Make does not.
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  add_custom_command(OUTPUT ${output} COMMAND gzip -9nc ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY GIKEY_PACKAGING_OUTPUTS ${output})
endfunction()

# What is installed besides the programs: each program's manual page with the version and
# the date of the release, the start-up files of the daemon, and (unless debhelper does
# it) the copyright and changelogs in each package's documentation folder and the udev
# rule. Which package holds what is debian/*.install's and debian/*.manpages' to say.
function(_gikey_package_files programs)
  set(src ${CMAKE_SOURCE_DIR}/packaging)
  set(gen ${CMAKE_BINARY_DIR}/packaging)
  set(packages)
  foreach(program IN LISTS programs)
    _gikey_package_of(${program} package)
    list(APPEND packages ${package})
    file(GLOB page ${src}/man/${program}.[1-8].in)
    if(NOT page)
      message(FATAL_ERROR "${program} has no manual page in packaging/man/")
    endif()
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE "\\.in$" "" name "${name}")
    string(REGEX REPLACE ".*\\." "" section "${name}")
    configure_file(${page} ${gen}/man/${name} @ONLY)
    if(GIKEY_DEBHELPER)
      _gikey_install_file(${gen}/man/${name} ${CMAKE_INSTALL_MANDIR}/man${section} ${name})
    else()
      _gikey_gzip(${gen}/man/${name} ${gen}/man/${name}.gz)
      _gikey_install_file(${gen}/man/${name}.gz ${CMAKE_INSTALL_MANDIR}/man${section} ${name}.gz)
    endif()
    if(program STREQUAL "pad_bridge")
      configure_file(${src}/pad_bridge.service.in ${gen}/pad_bridge.service @ONLY)
      configure_file(${src}/inittab.in ${gen}/inittab @ONLY)
      _gikey_install_file(${gen}/pad_bridge.service ${GIKEY_ROOT_LIBDIR}/systemd/system
                          pad_bridge.service)
      _gikey_install_file(${src}/modules-load.conf lib/modules-load.d gikey-uinput.conf)
      _gikey_install_file(${gen}/inittab ${CMAKE_INSTALL_DATADIR}/doc/${package}/examples inittab)
      if(NOT GIKEY_DEBHELPER)
        _gikey_install_file(${CMAKE_SOURCE_DIR}/debian/${package}.gikey-pad-bridge.udev
                            ${GIKEY_ROOT_LIBDIR}/udev/rules.d 60-gikey-pad-bridge.rules)
      endif()
    endif()
  endforeach()
  list(APPEND packages gikey-system)
  list(REMOVE_DUPLICATES packages)
  if(NOT GIKEY_DEBHELPER)
    _gikey_gzip(${CMAKE_SOURCE_DIR}/debian/changelog ${gen}/changelog.Debian.gz)
    _gikey_gzip(${src}/changelog ${gen}/changelog.gz)
    foreach(package IN LISTS packages)
      set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
      _gikey_install_file(${CMAKE_SOURCE_DIR}/debian/copyright ${doc} copyright)
      _gikey_install_file(${gen}/changelog.Debian.gz ${doc} changelog.Debian.gz)
      _gikey_install_file(${gen}/changelog.gz ${doc} changelog.gz)
    endforeach()
  endif()
  get_property(outputs GLOBAL PROPERTY GIKEY_PACKAGING_OUTPUTS)
  add_custom_target(gikey_packaging_files ALL DEPENDS ${outputs})
endfunction()

function(_gikey_packages)
  set(CPACK_PACKAGE_NAME gikey-system)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "${GIKEY_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "System programs of the gikey handheld: controller bridge, key store, screens")
  # The Debian packages come from debian/; CPack makes the archive of the programs' files,
  # ready to be unpacked onto an image's root.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME gikey-system-${PROJECT_VERSION}-${GIKEY_DEB_ARCH})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/GikeyCPackProject.cmake)
  include(CPack)
endfunction()

function(_gikey_shipping_tests programs)
  set(files)
  foreach(program IN LISTS programs)
    list(APPEND files $<TARGET_FILE:${program}>)
  endforeach()
  set(tests ${CMAKE_SOURCE_DIR}/packaging/tests)
  add_test(NAME shipped_glibc_versions
           COMMAND bash ${tests}/glibc_versions.sh ${CMAKE_READELF} ${GIKEY_GLIBC_BASELINE}
                   ${files})
  set_tests_properties(shipped_glibc_versions PROPERTIES LABELS program)
  # The same reading against a baseline every program exceeds must name the newer need.
  add_test(NAME shipped_glibc_versions_catches_newer
           COMMAND bash ${tests}/glibc_versions.sh ${CMAKE_READELF} 2.0 ${files})
  set_tests_properties(shipped_glibc_versions_catches_newer PROPERTIES LABELS program
                       PASS_REGULAR_EXPRESSION "needs GLIBC_[0-9.]+, newer than the baseline 2\\.0")

  add_test(NAME shipped_hardening COMMAND bash ${tests}/hardening.sh ${CMAKE_READELF} ${files})
  set_tests_properties(shipped_hardening PROPERTIES LABELS program)

  # The Debian packages, built once by dpkg-buildpackage from debian/ in a chroot of the
  # tree's Debian release (cached in .cache/ by what they are made from), with the local apt
  # repository beside them, for the tests that read them. A tree whose userland is no
  # Debian release has none: those tests are skipped, saying so.
  set(check ${CMAKE_BINARY_DIR}/package-check)
  set(debs ${check}/debs)
  set_property(GLOBAL PROPERTY GIKEY_TEST_DEBS ${debs})
  set(build_debs bash ${CMAKE_SOURCE_DIR}/packaging/debian-build.sh ${CMAKE_SOURCE_DIR}
      "${GIKEY_DEB_RELEASE}")
  add_test(NAME shipped_debs COMMAND ${build_debs} ${debs})
  # First in the tree (COST): the longest boots wait for the packages.
  set_tests_properties(shipped_debs PROPERTIES LABELS "program;slow" FIXTURES_SETUP gikey_debs
                       SKIP_RETURN_CODE 77 TIMEOUT ${GIKEY_HANG_TIMEOUT} COST 10000)
  add_test(NAME shipped_packages
           COMMAND bash ${tests}/packages.sh ${CMAKE_BINARY_DIR} ${check} ${CMAKE_READELF}
                   ${GIKEY_GLIBC_BASELINE} ${CMAKE_INSTALL_PREFIX} "${GIKEY_DEB_VERSION}"
                   ${GIKEY_RELEASE_DAY} ${programs})
  set_tests_properties(shipped_packages PROPERTIES LABELS program RESOURCE_LOCK cpack
                       FIXTURES_REQUIRED gikey_debs SKIP_RETURN_CODE 77
                       TIMEOUT ${GIKEY_HANG_TIMEOUT})
  add_test(NAME shipped_lintian COMMAND bash ${tests}/lintian.sh ${debs})
  set_tests_properties(shipped_lintian PROPERTIES LABELS program FIXTURES_REQUIRED gikey_debs
                       SKIP_RETURN_CODE 77 TIMEOUT ${GIKEY_HANG_TIMEOUT})
  # apt installs gikey-system from the local repository into a root of the tree's release.
  add_test(NAME shipped_apt_repository
           COMMAND bash ${tests}/apt_repository.sh ${debs} "${GIKEY_DEB_RELEASE}"
                   "${GIKEY_DEB_VERSION}" ${check}/apt)
  set_tests_properties(shipped_apt_repository PROPERTIES LABELS program
                       FIXTURES_REQUIRED gikey_debs SKIP_RETURN_CODE 77
                       TIMEOUT ${GIKEY_HANG_TIMEOUT})
  # The three packages installed over the earlier one that held every program.
  string(REGEX REPLACE "^([^-]*)-.*(~deb[0-9]+u1)$" "\\1-1\\2" earlier "${GIKEY_DEB_VERSION}")
  add_test(NAME shipped_upgrade_from_one_package
           COMMAND bash ${tests}/upgrade_from_one_package.sh ${debs} "${earlier}"
                   ${check}/upgrade)
  set_tests_properties(shipped_upgrade_from_one_package PROPERTIES LABELS program
                       FIXTURES_REQUIRED gikey_debs SKIP_RETURN_CODE 77)

  # piuparts: installation and purge, the upgrade from the earlier package, in a clean root.
  add_test(NAME shipped_piuparts
           COMMAND bash ${tests}/piuparts.sh ${debs} "${GIKEY_DEB_RELEASE}" "${earlier}"
                   ${check}/piuparts)
  set_tests_properties(shipped_piuparts PROPERTIES LABELS "program;slow"
                       FIXTURES_REQUIRED gikey_debs SKIP_RETURN_CODE 77
                       TIMEOUT ${GIKEY_HANG_TIMEOUT})

  if(TARGET pad_bridge)
    _gikey_package_of(pad_bridge core)
    add_test(NAME shipped_maintainer_scripts
             COMMAND bash ${tests}/maintainer_scripts.sh ${debs} ${core} pad_bridge.service
                     ${check}/maintainer-scripts)
    add_test(NAME shipped_systemd_unit
             COMMAND bash ${tests}/systemd_unit.sh ${debs} ${core} pad_bridge.service
                     ${check}/systemd-unit)
    set_tests_properties(shipped_maintainer_scripts shipped_systemd_unit PROPERTIES
                         LABELS program FIXTURES_REQUIRED gikey_debs SKIP_RETURN_CODE 77)
    add_test(NAME shipped_boot_examples
             COMMAND bash ${tests}/boot_examples.sh ${CMAKE_BINARY_DIR}/packaging/pad_bridge.service
                     ${CMAKE_BINARY_DIR}/packaging/inittab ${CMAKE_INSTALL_FULL_SBINDIR})
    set_tests_properties(shipped_boot_examples PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
  endif()

  if(TARGET keyshm)
    _gikey_package_of(keyshm keyshm_package)
    add_test(NAME shipped_gdb_source
             COMMAND bash ${tests}/gdb_source.sh ${debs} ${keyshm_package}
                     ${CMAKE_INSTALL_FULL_BINDIR}/keyshm ${CMAKE_SOURCE_DIR} keyshm/main.cpp
                     ${check}/gdb)
    set_tests_properties(shipped_gdb_source PROPERTIES LABELS program FIXTURES_REQUIRED gikey_debs
                         SKIP_RETURN_CODE 77)
  endif()

  # The same source package built again in another folder gives the same packages, byte
  # for byte, every file dated by the changelog.
  add_test(NAME shipped_debs_reproducible
           COMMAND bash ${tests}/debs_reproducible.sh ${debs} ${check}/reproducible
                   ${build_debs})
  set_tests_properties(shipped_debs_reproducible PROPERTIES LABELS "program;slow"
                       TIMEOUT ${GIKEY_HANG_TIMEOUT} FIXTURES_REQUIRED gikey_debs
                       SKIP_RETURN_CODE 77)

  # A second, small build of keyshm in another folder must give the same stripped program.
  if(TARGET keyshm)
    add_test(NAME shipped_reproducible
             COMMAND bash ${tests}/reproducible.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                     ${CMAKE_STRIP} $<TARGET_FILE:keyshm>
                     "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
                     "-DCMAKE_SYSROOT=${CMAKE_SYSROOT}"
                     "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
                     "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
                     "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}")
    set_tests_properties(shipped_reproducible PROPERTIES LABELS "program;slow"
                         TIMEOUT ${GIKEY_HANG_TIMEOUT})
  endif()

  # Headers and libraries of a sysroot build come from the sysroot and the compiler alone.
  if(CMAKE_SYSROOT)
    get_target_property(sdl_include SDL1 INTERFACE_INCLUDE_DIRECTORIES)
    set(compat "")
    if(TARGET gikey_glibc_compat)
      set(compat "-Wl,-Bstatic -lstdc++ -Wl,-Bdynamic $<TARGET_FILE:gikey_glibc_compat>")
    endif()
    set(target_flag "")
    if(CMAKE_CXX_COMPILER_TARGET)
      set(target_flag "--target=${CMAKE_CXX_COMPILER_TARGET} ")
    endif()
    add_test(NAME sysroot_search
             COMMAND bash ${tests}/sysroot_search.sh ${CMAKE_CXX_COMPILER} ${CMAKE_SYSROOT}
                     ${CMAKE_BINARY_DIR}/sysroot-search
                     "${target_flag}${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}"
                     "${sdl_include}" "${GIKEY_STB_INCLUDE_DIR}" "${GIKEY_SDL_LIBRARY}" "${compat}")
    set_tests_properties(sysroot_search PROPERTIES LABELS unit)

    # The same sysroot with clang: the probe's search, and the configure that stops when the
    # sysroot lacks GCC's runtime files.
    if(NOT CMAKE_CXX_COMPILER_TARGET)
      find_program(GIKEY_CLANG clang)
      find_program(GIKEY_CLANGXX clang++)
      find_program(GIKEY_LLD ld.lld)
    endif()
    if(GIKEY_CLANG AND GIKEY_CLANGXX AND GIKEY_LLD)
      add_test(NAME sysroot_search_clang
               COMMAND bash ${tests}/sysroot_search.sh ${GIKEY_CLANGXX} ${CMAKE_SYSROOT}
                       ${CMAKE_BINARY_DIR}/sysroot-search-clang
                       "--target=arm-linux-gnueabihf" "-fuse-ld=lld"
                       "${sdl_include}" "${GIKEY_STB_INCLUDE_DIR}" "${GIKEY_SDL_LIBRARY}" "")
      add_test(NAME sysroot_clang_configure
               COMMAND bash ${tests}/sysroot_clang_configure.sh ${CMAKE_SOURCE_DIR} ${CMAKE_SYSROOT}
                       ${CMAKE_BINARY_DIR}/sysroot-clang-configure ${GIKEY_CLANG} ${GIKEY_CLANGXX})
      set_tests_properties(sysroot_search_clang sysroot_clang_configure PROPERTIES LABELS unit)
    endif()
  endif()
endfunction()
