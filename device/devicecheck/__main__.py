"""The device checks from the command line (PYTHONPATH=device python3 -m devicecheck):

    describe --mode M       the boots and checks, for CMake: "boot NAME PROCESSORS
                            WATCHDOG" and "check NAME BOOT[,BOOT...]" lines
    modules                 the kernel modules the image carries, "name [options]" lines
    boot NAME --work DIR --cache DIR [--mode M] [--screens DIR]
                            runs one boot of the image in DIR (and writes its screens)
    judge --work DIR [--mode M] [--check NAME...] [--screens DIR]
                            the KTAP report of the checks (all of the mode without
                            --check); exit status 0 only when every one is ok

Every command takes --folders "A:B" (the program folders' device/ folders with checks
modules; by default every */device/checks.py of the source tree).
"""
import argparse
import os
import sys

from devicecheck import framework_checks, judge, registry as registry_module, runner

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devicecheck")
    parser.add_argument("action", choices=("describe", "modules", "boot", "judge"))
    parser.add_argument("name", nargs="?")
    parser.add_argument("--mode", default="test", choices=("test", "demo"))
    parser.add_argument("--folders")
    parser.add_argument("--work")
    parser.add_argument("--cache", default=os.path.join(TOP, ".cache", "device"))
    parser.add_argument("--check", action="append", default=[])
    parser.add_argument("--screens")
    args = parser.parse_args(argv)
    folders = ([f for f in args.folders.split(":") if f] if args.folders is not None
               else registry_module.source_folders(TOP))
    registry = registry_module.load(folders)
    if args.action == "describe":
        for boot in registry.boots_for(args.mode):
            print(f"boot {boot.name} {boot.processors()} {boot.watchdog()}")
        for check in registry.checks_for(args.mode):
            print(f"check {check.name} {','.join(check.boots)}")
        return 0
    if args.action == "modules":
        modules = {}
        for boot in registry.boots:
            for line in framework_checks.modules_of(boot):
                modules.setdefault(line.split()[0], line)
        print("\n".join(modules.values()))
        return 0
    work = os.path.abspath(args.work)
    if args.action == "boot":
        status = runner.run_boot(registry, args.name, args.mode, work, TOP,
                                 os.path.abspath(args.cache))
        if args.screens:
            judge.write_screens(registry, work, args.screens, args.mode, [args.name])
        return status
    checks = ([registry.check(n, args.mode) for n in args.check] if args.check
              else registry.checks_for(args.mode))
    if args.screens:
        judge.write_screens(registry, work, args.screens, args.mode)
    return 0 if judge.judge(registry, checks, work, args.mode, sys.stdout) == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
