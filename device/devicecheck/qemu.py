"""The qemu-system-arm command line of one boot: of the image, or of a root of its own."""
import os
from dataclasses import dataclass

from devicecheck import framework_checks, observe, records


@dataclass(frozen=True)
class Places:
    """The folders a boot runs with: the run folder, the source tree, the build tree and
    a short private folder for the run's sockets (which its text fields name as {work},
    {top}, {build} and {sockets}), and the cache of the image's kernel and busybox."""
    work: str
    top: str
    build: str = ""
    cache: str = ""
    sockets: str = ""


def expand(text, places, boot):
    text = str(text).replace("{qemu_log}", observe.qemu_log(places.work, boot))
    text = text.replace("{boot}", boot)
    for name in ("work", "top", "build", "sockets"):
        text = text.replace("{" + name + "}", getattr(places, name))
    return text


def kernel_line(boot, mode, places):
    words = [f"console={boot.console}", "rdinit=/init", "panic=-1", "quiet",
             f"gikey.boot={boot.name}", f"gikey.mode={mode}",
             f"gikey.scenarios={','.join(boot.scenarios)}",
             # The guest loads these modules, each with what it depends on.
             "gikey.modules=" + ",".join(m.split()[0] for m in framework_checks.modules_of(boot)),
             "gikey.plain_modules=" + ",".join(boot.plain_modules)]
    return " ".join(words + [expand(w, places, boot.name) for w in boot.append])


def of_image(boot):
    """The boot starts the image's system (not a root of its own)."""
    return not boot.initrd


def system(boot, places):
    """The kernel and the initramfs the boot starts: the image's, or its own."""
    kernel = os.path.join(places.cache, "kernel", "vmlinuz")
    initrd = os.path.join(places.work, "initrd.cpio")
    return (expand(boot.kernel, places, boot.name) if boot.kernel else kernel,
            expand(boot.initrd, places, boot.name) if boot.initrd else initrd)


def tree_image(places):
    """The disk of the image's files that its boots take after the stop point."""
    return os.path.join(places.work, "tree.img")


def command(boot, mode, places):
    """The qemu arguments of BOOT: the virt machine with a Cortex-A15, a virtio GPU as
    the panel, the dump disk and the boot's own disks (and the image's files for a boot
    of the image), the console on the first UART or on virtio-console, and the boot's own
    arguments."""
    work = places.work
    kernel, initrd = system(boot, places)
    args = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15",
            "-smp", str(boot.smp), "-m", str(boot.memory_mib),
            "-name", boot.name,
            "-nic", "none", "-no-reboot", "-kernel", kernel, "-initrd", initrd,
            "-device", "virtio-gpu-pci,romfile=,xres=480,yres=640",
            "-drive", f"file={observe.dump_image(work, boot.name)},format=raw,if=none,id=dump",
            "-device", "virtio-blk-pci,drive=dump,serial=dump"]
    for disk in boot.disks:
        args += ["-drive", f"file={observe.disk_image(work, boot.name, disk.name)},format=raw,"
                 f"if=none,id={disk.name}",
                 "-device", f"virtio-blk-pci,drive={disk.name},serial={disk.name}"]
    if of_image(boot):
        tree = records.TREE_DISK
        args += ["-drive", f"file={tree_image(places)},format=raw,if=none,id={tree},readonly=on",
                 "-device", f"virtio-blk-pci,drive={tree},serial={tree}"]
    extra = [expand(a, places, boot.name) for a in boot.qemu]
    if boot.console == "hvc0":
        # The console on virtio-console; the UARTs are the boot's own (-serial null unless
        # it connects one).
        args += ["-display", "none", "-monitor", "none", "-chardev", "stdio,id=con,signal=off",
                 "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=con"]
        if "-serial" not in extra:
            args += ["-serial", "null"]
    else:
        args += ["-nographic"]
    return args + extra + ["-append", kernel_line(boot, mode, places)]


def companion(boot, places):
    return [expand(a, places, boot.name) for a in boot.companion]


def prepare(boot, places):
    return [expand(a, places, boot.name) for a in boot.prepare]
