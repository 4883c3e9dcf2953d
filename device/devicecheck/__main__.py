"""The device checks from the command line (PYTHONPATH=device:. python3 -m devicecheck):

    describe --mode M       the boots and checks, for CMake: "boot NAME PROCESSORS
                            TIMEOUT [FIXTURE,...]" and "check NAME BOOT[,BOOT...]" lines
    modules                 the kernel modules the image carries, "name [options]" lines
    stop-point              the image's side of the stop for a saved state, a shell line
    boot NAME --work DIR --cache DIR [--build DIR] [--mode M] [--screens DIR]
                            runs one boot in DIR (and writes its screens); exit status 77
                            when it cannot run here (it says why)
    judge --work DIR [--mode M] [--check NAME...] [--screens DIR]
                            the KTAP report of the checks (all of the mode without
                            --check); exit status 0 when none is not ok, 77 when every
                            one was skipped

Every command takes --folders "A:B" (the program folders' device/ folders with checks
modules; by default every */device/checks.py of the source tree).
"""
import argparse
import os
import sys

from devicecheck import framework_checks, judge, qemu, records, registry as registry_module, runner

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devicecheck")
    parser.add_argument("action", choices=("describe", "modules", "stop-point", "boot", "judge"))
    parser.add_argument("name", nargs="?")
    parser.add_argument("--mode", default="test", choices=("test", "demo"))
    parser.add_argument("--folders")
    parser.add_argument("--work")
    parser.add_argument("--cache", default=os.path.join(TOP, ".cache", "device"))
    parser.add_argument("--build", help="the build tree (by default the run folder's parent)")
    parser.add_argument("--check", action="append", default=[])
    parser.add_argument("--screens")
    args = parser.parse_args(argv)
    folders = ([f for f in args.folders.split(":") if f] if args.folders is not None
               else registry_module.source_folders(TOP))
    registry = registry_module.load(folders)
    if args.action == "describe":
        for boot in registry.boots_for(args.mode):
            print(f"boot {boot.name} {boot.processors()} {boot.test_timeout()} "
                  f"{','.join(boot.fixtures)}".rstrip())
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
    if args.action == "stop-point":
        print(records.STOP_POINT)
        return 0
    work = os.path.abspath(args.work)
    if args.action == "boot":
        places = qemu.Places(work=work, top=TOP, cache=os.path.abspath(args.cache),
                             build=os.path.abspath(args.build or os.path.dirname(work)))
        status = runner.run_boot(registry, args.name, args.mode, places)
        if args.screens:
            judge.write_screens(registry, work, args.screens, args.mode, [args.name])
        return status
    checks = ([registry.check(n, args.mode) for n in args.check] if args.check
              else registry.checks_for(args.mode))
    if args.screens:
        judge.write_screens(registry, work, args.screens, args.mode)
    failed, skipped = judge.judge(registry, checks, work, args.mode, sys.stdout)
    if failed:
        return 1
    return runner.UNAVAILABLE if checks and skipped == len(checks) else 0


if __name__ == "__main__":
    sys.exit(main())
