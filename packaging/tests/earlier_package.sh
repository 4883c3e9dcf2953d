#!/usr/bin/env bash
# Makes the earlier one-package gikey-system (version EARLIER, e.g. 1.0.0-1~deb11u1) as a
# fixture from today's packages in DEB_DIR, as that build shipped it: every file of
# gikey-core and gikey-screens in one package, the documentation in
# /usr/share/doc/gikey-system, the unit enabled into multi-user.target's wants, gikey-core's
# maintainer scripts. Writes OUT_DIR/gikey-system_EARLIER_armhf.deb and prints its path.
#   earlier_package.sh DEB_DIR EARLIER OUT_DIR
set -euo pipefail
debs=$1 earlier=$2 out=$3
core=$(find "$debs" -name 'gikey-core_*_armhf.deb' | head -n 1)
screens=$(find "$debs" -name 'gikey-screens_*_armhf.deb' | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
old=$work/old
mkdir -p "$old/DEBIAN" "$work/control" "$out"
for deb in "$core" "$screens"; do
  dpkg-deb -x "$deb" "$old"
done
mkdir -p "$old/usr/share/doc/gikey-system"
for doc in "$old"/usr/share/doc/gikey-core "$old"/usr/share/doc/gikey-screens; do
  cp -a "$doc"/. "$old/usr/share/doc/gikey-system/"
  rm -rf "$doc"
done
rm -rf "$old/usr/share/lintian"
sed -i 's/^WantedBy=.*/WantedBy=multi-user.target/' "$old/lib/systemd/system/pad_bridge.service"
dpkg-deb -e "$core" "$work/control"
for script in postinst prerm postrm; do
  if [ -f "$work/control/$script" ]; then
    install -m 0755 "$work/control/$script" "$old/DEBIAN/$script"
  fi
done
printf 'Package: gikey-system\nVersion: %s\nArchitecture: armhf\nMaintainer: %s\nDepends: %s\nDescription: %s\n %s\n' \
  "$earlier" "$(dpkg-deb -f "$core" Maintainer)" "$(dpkg-deb -f "$screens" Depends)" \
  "gikey handheld: all system programs" "The earlier package that held every program." \
  >"$old/DEBIAN/control"
deb=$out/gikey-system_${earlier}_armhf.deb
dpkg-deb --root-owner-group -b "$old" "$deb" >/dev/null
echo "$deb"
