#!/usr/bin/python3
"""Writes an initramfs archive (cpio "newc") of a folder, every entry owned by root, with
character device nodes added as entries, so that no privilege is needed to build it.

    newc.py ROOT OUT [--node PATH:MODE:MAJOR:MINOR ...]

MODE is octal permission bits, e.g. dev/console:600:5:1.
"""
import argparse
import os
import stat


def header(ino, mode, size, nlink, name, rdev=(0, 0)):
    fields = (ino, mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0)
    return b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"


def pad(out):
    out.write(b"\0" * (-out.tell() % 4))


def entry(out, ino, mode, name, data=b"", nlink=1, rdev=(0, 0)):
    out.write(header(ino, mode, len(data), nlink, name.encode(), rdev))
    pad(out)
    out.write(data)
    pad(out)


def write_archive(root, out_path, nodes):
    with open(out_path, "wb") as out:
        ino = 1
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                info = os.lstat(path)
                if stat.S_ISLNK(info.st_mode):
                    entry(out, ino, info.st_mode, rel, os.readlink(path).encode())
                elif stat.S_ISDIR(info.st_mode):
                    entry(out, ino, info.st_mode, rel, nlink=2)
                elif stat.S_ISREG(info.st_mode):
                    with open(path, "rb") as f:
                        entry(out, ino, info.st_mode, rel, f.read())
                ino += 1
        for path, mode, major, minor in nodes:
            entry(out, ino, stat.S_IFCHR | mode, path, rdev=(major, minor))
            ino += 1
        entry(out, 0, 0, "TRAILER!!!")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("out")
    parser.add_argument("--node", action="append", default=[])
    args = parser.parse_args()
    nodes = []
    for node in args.node:
        path, mode, major, minor = node.split(":")
        nodes.append((path, int(mode, 8), int(major), int(minor)))
    write_archive(args.root, args.out, nodes)


if __name__ == "__main__":
    main()
