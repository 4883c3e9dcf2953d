#!/bin/sh
# Runs a command as root of a new user namespace when the caller is not root and the kernel
# allows it, else as it is. Device-tree test programs start through this: under qemu-user
# emulation the emulator's own threads keep a process from entering a user namespace later,
# so the namespace is entered here, before the emulator starts.
if [ "$(id -u)" != 0 ] && unshare --user --map-root-user true 2>/dev/null; then
  exec unshare --user --map-root-user "$@"
fi
exec "$@"
