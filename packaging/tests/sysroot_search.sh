#!/usr/bin/env bash
# A build against a sysroot takes headers and libraries from the sysroot alone, apart from
# the compiler's own (the C++ library's headers and archives, GCC's include folder, libgcc
# and crtbegin.o). Compiles and links a probe that uses libc, the kernel headers, pthreads,
# the C++ library and SDL with the tree's flags, lists every header (-H) and every linker
# input (--trace), and fails on any file from elsewhere. As a control, the same compile
# with --sysroot alone must show the leak the flags exist for (with Debian's cross GCC).
#   sysroot_search.sh CXX SYSROOT WORK_DIR CXX_FLAGS LINKER_FLAGS SDL_INCLUDE STB_INCLUDE
#                     SDL_LIBRARY [LIBRARIES]   (LIBRARIES: linked in as in every executable)
set -uo pipefail
cxx=$1 sysroot=$(realpath "$2") given_sysroot=$(realpath -m -s "$2") work=$3 cxx_flags=$4 linker_flags=$5
sdl_include=$6 stb_include=$7 sdl_library=$8 extra_libraries=${9:-}
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

cat >probe.cpp <<'CPP'
#include <SDL.h>
#include <linux/uinput.h>
#include <pthread.h>
#include <stb_image.h>
#include <sys/shm.h>
#include <cstdio>
#include <string>
int main(int argc, char **argv) {
    std::string name(argc > 0 ? argv[0] : "probe");
    std::printf("%s %d %d\n", name.c_str(), UI_DEV_CREATE, SDL_INIT_VIDEO);
    return shmget(IPC_PRIVATE, 16, 0600) < 0 && SDL_Init(0) != 0;
}
CPP

# A path as given, with the sysroot named by its real path (it may be reached through a
# link, such as a worktree's .cache).
normal_path() {
  local path
  path=$(realpath -m -s "$1")
  echo "${path/#"$given_sysroot"\//$sysroot/}"
}
# GCC's own folders as the compiler sees them for this target and sysroot (a clang takes
# those of the sysroot's GCC).
# shellcheck disable=SC2086
gcc_libdir=$(realpath "$(dirname "$("$cxx" $cxx_flags --sysroot="$sysroot" -print-libgcc-file-name)")")
# shellcheck disable=SC2086
gcc_include=$(realpath -m "$("$cxx" $cxx_flags --sysroot="$sysroot" -print-file-name=include)")
# A file is the compiler's own when it lies in GCC's library or include folder or among
# the C++ library's headers.
outside() {
  local file path
  while read -r file; do
    path=$(normal_path "$file")
    [[ " $extra_libraries " != *" $path "* ]] || continue
    case $path in
    "$sysroot"/* | "$gcc_libdir"/* | "$gcc_include"/* | */include/c++/[0-9]*/*) ;;
    *) echo "$path" ;;
    esac
  done
}

# shellcheck disable=SC2086
if ! "$cxx" $cxx_flags --sysroot="$sysroot" -std=c++20 -isystem "$sdl_include" \
  -isystem "$stb_include" -H -c probe.cpp -o probe.o 2>headers.txt; then
  cat headers.txt
  exit 1
fi
# shellcheck disable=SC2086
if ! "$cxx" $cxx_flags $linker_flags --sysroot="$sysroot" probe.o "$sdl_library" $extra_libraries \
  -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--trace -o probe >trace.txt 2>&1; then
  cat trace.txt
  exit 1
fi
real_paths() { while read -r file; do normal_path "$file"; done | sort -u; }
sed -n 's/^\.\+ //p' headers.txt | real_paths >headers.list
grep -E '^/' trace.txt | sed 's/^\([^(]*\).*/\1/' | real_paths >inputs.list
status=0
bad=$(outside <headers.list)
[ -z "$bad" ] || { echo "FAIL headers from outside the sysroot:"; echo "$bad"; status=1; }
bad=$(outside <inputs.list)
[ -z "$bad" ] || { echo "FAIL linker inputs from outside the sysroot:"; echo "$bad"; status=1; }
# And the C library itself does come from the sysroot.
grep -q "^$sysroot/.*/libc\.so\.6$" inputs.list || { echo "FAIL libc.so.6 not from the sysroot"; status=1; }
grep -qE "^$sysroot/.*/S?crt1\.o$" inputs.list || { echo "FAIL crt1.o not from the sysroot"; status=1; }
grep -q "^$sysroot/usr/include/stdio\.h$" headers.list || { echo "FAIL stdio.h not from the sysroot"; status=1; }
echo "header folders: $(sed 's|/[^/]*$||' headers.list | sort -u | sed "s|^$sysroot|SYSROOT|" | tr '\n' ' ')"
echo "linker inputs: $(sed "s|^$sysroot|SYSROOT|" inputs.list | tr '\n' ' ')"

# The control: --sysroot alone.
if "$cxx" --sysroot="$sysroot" -std=c++20 -isystem "$sdl_include" -isystem "$stb_include" -H \
  -c probe.cpp -o control.o 2>control.txt; then
  leak=$(sed -n 's/^\.\+ //p' control.txt | sort -u | outside | head -n 3)
  if [ -n "$leak" ]; then
    echo "control (--sysroot alone) reads headers from outside, as expected: $(tr '\n' ' ' <<<"$leak")"
  else
    echo "control (--sysroot alone) stays in the sysroot: this compiler needs no help"
  fi
fi
exit $status
