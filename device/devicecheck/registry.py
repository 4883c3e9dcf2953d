"""Finds every program's device checks and puts them together with the framework's own.

A program's checks are the module <program folder>/device/checks.py. It declares
  CHECKS  its Check records (required),
  BOOTS   the boots only it uses (optional),
  JOINS   scenarios it adds to a boot declared elsewhere, e.g. the shared "checks" and
          "demo" boots (optional).
The folders come from CMake (the folders that registered device checks) or, by hand,
from the source tree (every */device/checks.py). Each folder is the package
<program folder>.device, imported as such (the source tree on the module path, as CMake
and harness.sh run the framework); its modules import one another relatively.

Naming rule: a check is "<program>.<check>", <program> the name of the program it judges
as the image has it (the installed program's file name, one of the check's needs) or
"device" for the emulated machine's own checks, <check> lower-case words joined by "-".
"""
import glob
import importlib
import os
import re
from dataclasses import dataclass, field, replace

from devicecheck import framework_checks
from devicecheck.observe import Absent

NAME_RULE = re.compile(r"^[a-z0-9_]+\.[a-z0-9]+(-[a-z0-9]+)*$")


class DeclarationError(Exception):
    """A checks module breaks the rules of the registry."""


@dataclass
class Registry:
    boots: list = field(default_factory=list)  # Boot records, every mode
    checks: list = field(default_factory=list)  # Check records, every mode
    folders: list = field(default_factory=list)  # the program folders' device/ paths

    def boots_for(self, mode):
        return [b for b in self.boots if b.mode == mode]

    def boot(self, name):
        for b in self.boots:
            if b.name == name:
                return b
        raise KeyError(f"no boot {name}")

    def checks_for(self, mode):
        """The checks of one mode, each limited to the boots of that mode, in order."""
        names = {b.name for b in self.boots_for(mode)}
        table = []
        for check in self.checks:
            boots = tuple(b for b in check.boots if b in names)
            if boots:
                table.append(replace(check, boots=boots))
        return table

    def check(self, name, mode="test"):
        for c in self.checks_for(mode):
            if c.name == name:
                return c
        raise KeyError(f"no check {name} in mode {mode}")


def source_folders(top):
    """The program folders' device/ folders of a source tree that hold a checks module."""
    return sorted(os.path.dirname(p) for p in glob.glob(os.path.join(top, "*", "device",
                                                                       "checks.py")))


def package_name(folder):
    """<program folder>.device, the package a program's device/ folder is."""
    return f"{os.path.basename(os.path.dirname(os.path.abspath(folder)))}.device"


def load_module(folder):
    """The checks module of one program's device/ folder (the source tree's top on the
    module path)."""
    return importlib.import_module(f"{package_name(folder)}.checks")


def join_boots(boots, joins):
    """The boots with the joined scenarios and kernel words added, in join order."""
    by_boot = {}
    for join in sorted(joins, key=lambda j: j.order):
        by_boot.setdefault(join.boot, []).append(join)
    result = []
    for boot in boots:
        added = by_boot.pop(boot.name, [])
        result.append(replace(
            boot, scenarios=boot.scenarios + tuple(s for j in added for s in j.scenarios),
            append=boot.append + tuple(w for j in added for w in j.append)))
    if by_boot:
        raise DeclarationError(f"scenarios joined to boots nobody declares: {sorted(by_boot)}")
    return result


def validate(boots, checks):
    names = [b.name for b in boots]
    twice = {n for n in names if names.count(n) > 1}
    if twice:
        raise DeclarationError(f"boots declared twice: {sorted(twice)}")
    seen = set()
    for check in checks:
        if not NAME_RULE.match(check.name):
            raise DeclarationError(f"check name {check.name!r} is not <program>.<check>")
        if check.name in seen:
            raise DeclarationError(f"check {check.name} declared twice")
        seen.add(check.name)
        unknown = [b for b in check.boots if b not in names]
        if unknown:
            raise DeclarationError(f"check {check.name} names unknown boots {unknown}")


def build(modules):
    """The registry of the framework's checks and those of the given checks modules."""
    boots = list(framework_checks.BOOTS)
    joins, checks = [], list(framework_checks.CHECKS)
    for module in modules:
        boots += list(getattr(module, "BOOTS", ()))
        joins += list(getattr(module, "JOINS", ()))
        checks += list(module.CHECKS)
    boots = join_boots(boots, joins)
    checks = framework_checks.with_boots(checks, boots)
    validate(boots, checks)
    return Registry(boots=boots, checks=checks)


def load(folders):
    folders = [os.path.abspath(f) for f in folders]
    registry = build([load_module(f) for f in folders])
    registry.folders = folders
    return registry


# --- Judging -------------------------------------------------------------------------------


def verdict(check, observed, programs):
    """("ok", "" or what it passed through) or ("not ok"|"absent"|"skip", reason) for one
    check. "absent": a program the check needs is not in the image; "skip": one of its
    boots cannot run here (its preparation said why)."""
    missing = [p for p in check.needs if p not in programs]
    if missing:
        return "absent", f"{' '.join(missing)} not in the image"
    for boot in check.boots:
        seen = observed.get(boot)
        prefix = f"{boot}: " if len(check.boots) > 1 else ""
        if seen is None:
            return "not ok", f"the {boot} boot did not run"
        if seen.unavailable:
            return "skip", f"the {boot} boot cannot run here: {seen.unavailable}"
        refusal = framework_checks.qemu_refusal(seen)
        try:
            ok, reason = check.judge(seen)
        except Absent as gone:
            ok, reason = False, str(gone)
        if not ok:
            # A boot qemu refused to run says why in every check of it.
            if refusal and refusal not in reason:
                reason = f"{reason}; {refusal}"
            return "not ok", prefix + reason
    return "ok", ""


def sibling_module(folder, name):
    """Another module of a program's device/ folder (e.g. its canned observations,
    canned.py)."""
    return importlib.import_module(f"{package_name(folder)}.{name}")
