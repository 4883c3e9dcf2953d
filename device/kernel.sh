#!/usr/bin/env bash
# Builds the emulated device's kernel into OUT: Debian's kernel source (the package
# linux-source-<series>, SOURCE_DEB) with the configuration of Debian's armmp image of the
# same version (IMAGE_DEB), changed only where the emulator pays for it:
#   - software PAN off: with it the kernel writes the domain register at every kernel
#     entry and exit and around every user access, and qemu flushes its whole TLB at each
#     such write, so every system call cost several full flushes;
#   - qemu's virt machine only: the other platforms' built-in drivers are left out;
#   - only the modules that the boots load (below), without debug information.
# What programs see (system calls, uinput, evdev, the framebuffer, the 16550A and PL011
# drivers, ext4) is the armmp kernel's. OUT gets boot/vmlinuz-VERSION,
# boot/config-VERSION and lib/modules/VERSION (compressed, depmod run), VERSION being the
# image's own with "-virt" added. Takes about 40 minutes of processor time.
#   kernel.sh IMAGE_DEB SOURCE_DEB OUT
set -euo pipefail
image_deb=${1:?usage: kernel.sh IMAGE_DEB SOURCE_DEB OUT}
source_deb=${2:?usage: kernel.sh IMAGE_DEB SOURCE_DEB OUT}
out=$(realpath -m "${3:?usage: kernel.sh IMAGE_DEB SOURCE_DEB OUT}")
results_prefix="kernel: "
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/../packaging/tests/results.sh"

# The modules any boot loads: the image's boots (the panel's virtio GPU with its DRM
# helpers, evdev, uinput, the disks and ext4) and what udev and systemd load on the
# Debian roots (joydev for jstest, loop, dm_mod, binfmt_misc, autofs4, configfs, the
# netfilter tables).
modules=(uinput evdev joydev virtio_gpu virtio_dma_buf drm_shmem_helper drm_kms_helper drm
  virtio_mmio virtio_blk ext4 jbd2 mbcache crc16 crc32c_generic loop dm_mod binfmt_misc
  autofs4 configfs ip_tables x_tables)
# Every platform of the armmp configuration but qemu's virt machine.
other_platforms=(ASPEED BCM BCM2835 EXYNOS EXYNOS4 EXYNOS5 HIGHBANK INTEL_SOCFPGA MESON MMP
  MVEBU MXC OMAP OMAP2PLUS OMAP2PLUS_TYPICAL OMAP3 OMAP4 ROCKCHIP STM32 SUNXI SUNXI_MC_SMP
  TEGRA VEXPRESS VEXPRESS_CORTEX_A5_A9_ERRATA VT8500 WM8850)

work=$(mktemp -d "${out%/}.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg -x "$image_deb" "$work/image" || die "cannot unpack $image_deb"
dpkg -x "$source_deb" "$work/source" || die "cannot unpack $source_deb"
image_version=$(ls "$work/image/lib/modules")
tarball=$(find "$work/source/usr/src" -maxdepth 1 -name 'linux-source-*.tar.xz' | head -n 1)
[ -n "$tarball" ] || die "no linux-source tarball in $source_deb"
tar -xf "$tarball" -C "$work" || die "cannot unpack $tarball"
src=$(find "$work" -maxdepth 1 -type d -name 'linux-source-*' | head -n 1)
make_kernel() {
  make -C "$src" -s ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
    KBUILD_BUILD_USER=gikey KBUILD_BUILD_HOST=device "$@"
}

# The image's version is the source's version and Debian's suffix (6.12.122+deb12-armmp).
suffix=${image_version#"$(make_kernel kernelversion)"}
cp "$work/image/boot/config-$image_version" "$src/.config"
switches=(--disable ARM_PAN --disable DEBUG_INFO --disable DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT
  --enable DEBUG_INFO_NONE --set-str LOCALVERSION "$suffix-virt")
for platform in "${other_platforms[@]}"; do
  switches+=(--disable "ARCH_$platform")
done
"$src/scripts/config" --file "$src/.config" "${switches[@]}"
make_kernel olddefconfig
{
  echo "Module Size Used by"
  printf '%s 0 0\n' "${modules[@]}"
} >"$work/modules"
# It asks nothing new after olddefconfig; an empty answer takes the default if it does.
make_kernel LSMOD="$work/modules" localmodconfig < <(yes "") >"$work/config.log" 2>&1 ||
  { tail -n 5 "$work/config.log" >&2; die "localmodconfig failed"; }
grep -qx '# CONFIG_ARM_PAN is not set' "$src/.config" || die "software PAN is still on"
version=$(make_kernel kernelrelease)

say "building $version from $(basename "$source_deb") ($(nproc) jobs)"
make_kernel -j "$(nproc)" zImage modules >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; die "the kernel's build failed"; }
rm -rf "$out"
mkdir -p "$out/boot"
make_kernel INSTALL_MOD_PATH="$out" DEPMOD=/sbin/depmod modules_install >/dev/null ||
  die "modules_install failed"
rm -f "$out/lib/modules/$version/build" "$out/lib/modules/$version/source"
cp "$src/arch/arm/boot/zImage" "$out/boot/vmlinuz-$version"
cp "$src/.config" "$out/boot/config-$version"
for module in "${modules[@]}"; do
  /sbin/modprobe -d "$out" -S "$version" --show-depends "$module" >/dev/null 2>&1 ||
    die "module $module was not built"
done
say "built $version: $(find "$out/lib/modules/$version" -name '*.ko*' | wc -l) modules"
