# shellcheck shell=dash
# Helpers shared by the device's scenario scripts (busybox ash). The scenarios drive the
# programs and export what they observed; the host judges it (each program's
# device/checks.py).
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
export LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf:/usr/lib/arm-linux-gnueabihf/pulseaudio
export SDL_VIDEODRIVER=fbcon SDL_FBDEV=/dev/fb0 SDL_NOMOUSE=1 SDL_MOUSEDEV=/dev/null

# cmdline_word KEY: the value of "gikey.KEY=VALUE" on the kernel command line.
cmdline_word() {
  tr ' ' '\n' </proc/cmdline | sed -n "s/^gikey\.$1=//p" | head -n 1
}

# Which boot this is, its scenarios (comma-separated) and its mode ("test" or "demo").
# shellcheck disable=SC2034 # for the scripts that source this one
BOOT=$(cmdline_word boot)
# shellcheck disable=SC2034
SCENARIOS=$(cmdline_word scenarios | tr ',' ' ')
# shellcheck disable=SC2034
MODE=$(cmdline_word mode)

# have PROGRAM: the program is in the image (/usr/bin or /usr/sbin).
have() {
  [ -x "/usr/bin/$1" ] || [ -x "/usr/sbin/$1" ]
}

# disk_by_serial SERIAL: the /dev node of the virtio disk with this serial number.
disk_by_serial() {
  local block
  for block in /sys/block/vd*; do
    [ "$(cat "$block/serial" 2>/dev/null)" = "$1" ] && echo "/dev/${block##*/}" && return 0
  done
  return 1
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

# wait_until SECONDS COMMAND...: until COMMAND succeeds (0) or the time is up (1), tried
# every poll_tenths tenths of a second (1 to 9; 1 unless the scenario sets it: a COMMAND
# that costs the emulated processor much, such as systemctl, is better tried less often).
wait_until() {
  local every=${poll_tenths:-1}
  local tries=$(($1 * 10 / every))
  shift
  until "$@"; do
    [ "$tries" -gt 0 ] || return 1
    sleep "0.$every"
    tries=$((tries - 1))
  done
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

# observe NAME PATH [KEY=VALUE...]: copies a file onto the dump disk, after the files
# exported before it (in 64 KiB blocks), and announces it on the console, so that the
# host can take it out after power-off.
observe() {
  local name=$1 path=$2 block size disk
  shift 2
  disk=$(disk_by_serial dump) || { echo "observe: no dump disk for $name"; return 1; }
  size=$(stat -c %s "$path" 2>/dev/null) || { echo "observe: no file $path for $name"; return 1; }
  # Scenarios may export side by side: the blocks are handed out one caller at a time.
  until mkdir /tmp/export.lock 2>/dev/null; do sleep 0.05; done
  block=$(cat /tmp/export-next 2>/dev/null || echo 0)
  echo $((block + (size + 65535) / 65536)) >/tmp/export-next
  rmdir /tmp/export.lock
  [ "$size" -eq 0 ] || dd if="$path" of="$disk" bs=65536 seek="$block" conv=notrunc,fsync 2>/dev/null
  echo "EXPORT $block $name $size $*"
}

# note NAME TEXT: exports a short text (an exit status, a count) as the observation NAME.
note() {
  echo "$2" >"/tmp/note-$1"
  observe "$1" "/tmp/note-$1"
}

# say TEXT: a progress line with the device's uptime.
say() {
  echo "device: [$(cut -d' ' -f1 /proc/uptime) s] $*"
}

# run_scenarios: the boot's scenarios in order (FOLDER/NAME: /checks/FOLDER/NAME.sh).
run_scenarios() {
  local scenario
  for scenario in $SCENARIOS; do
    if [ ! -f "/checks/$scenario.sh" ]; then
      say "no scenario $scenario"
      continue
    fi
    say "$scenario"
    sh "/checks/$scenario.sh"
  done
  say "scenarios done"
}

# at_poweroff: each scenario's NAME.poweroff.sh (what it observes at the end, as the user
# sees it until the power goes), then the end marker.
at_poweroff() {
  local scenario
  say "power-off requested"
  for scenario in $SCENARIOS; do
    [ -f "/checks/$scenario.poweroff.sh" ] && sh "/checks/$scenario.poweroff.sh"
  done
  sync
  echo "DEVICE-END"
}
