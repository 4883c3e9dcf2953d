# Helpers shared by the device's check scripts (busybox ash).
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
export LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf/pulseaudio
export SDL_VIDEODRIVER=fbcon SDL_FBDEV=/dev/fb0 SDL_NOMOUSE=1 SDL_MOUSEDEV=/dev/null
MODE=$(cat /etc/gikey-mode)
# Which boot this is: "checks" (pad_bridge, keyshm, lcd_rotate_test), "update"
# (fwupdate_screen) or "demo". Once an SDL program has quit, this emulated GPU's
# framebuffer no longer pans to its second page, so each SDL program gets its own boot.
BOOT=$(sed -n 's/.*gikey.boot=\([a-z]*\).*/\1/p' /proc/cmdline)

# result NAME PASS|FAIL|MISSING [detail]: the line the host decides by.
result() {
  echo "RESULT $1 $2${3:+ $3}"
}

# pass_if NAME DETAIL CONDITION: PASS when the shell condition (evaluated) holds.
pass_if() {
  if eval "$3"; then result "$1" PASS; else result "$1" FAIL "$2"; fi
}

have() {
  [ -x "/usr/bin/$1" ]
}

# wait_for FILE REGEX COUNT SECONDS: until FILE has COUNT lines matching REGEX.
wait_for() {
  local tries=$(($4 * 10))
  while [ "$tries" -gt 0 ]; do
    [ "$(grep -c -E "$2" "$1" 2>/dev/null)" -ge "$3" ] 2>/dev/null && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# wait_exit PID SECONDS: waits for a background job; its status, or 124 on time-out.
wait_exit() {
  local tries=$(($2 * 10))
  while kill -0 "$1" 2>/dev/null; do
    [ "$tries" -gt 0 ] || return 124
    sleep 0.1
    tries=$((tries - 1))
  done
  wait "$1"
}

# export_file NAME PATH [INFO]: copies a file into the next 4 MiB slot of the dump disk
# and announces it, so that the host can take it out after power-off.
export_file() {
  local slot size
  slot=$(cat /tmp/export-slot 2>/dev/null || echo 0)
  echo $((slot + 1)) >/tmp/export-slot
  size=$(stat -c %s "$2")
  dd if="$2" of=/dev/vda bs=65536 seek=$((slot * 64)) conv=notrunc,fsync 2>/dev/null
  echo "EXPORT $slot $1 $size ${3:-}"
}

# same_lines FILE EXPECTED_FILE: the file holds exactly the expected lines.
same_lines() {
  if cmp -s "$1" "$2"; then return 0; fi
  echo "--- expected"
  cat "$2"
  echo "--- got"
  cat "$1"
  return 1
}

# has_line FILE LINE: the file has this exact line.
has_line() {
  grep -q -x -F -e "$2" "$1"
}

# say TEXT: a progress line with the device's uptime.
say() {
  echo "device: [$(cut -d' ' -f1 /proc/uptime) s] $*"
}
