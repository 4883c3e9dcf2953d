"""Judges the observations of a run against checks and reports in KTAP; writes the
panel dumps the guest marked as screens as landscape PNGs."""
import os

from devicecheck import ktap, observe, registry as registry_module
from devicecheck.judging import PAGE, landscape, shown_page


def image_programs(work):
    """The programs, probes and suites the image holds (written when it was built)."""
    return observe.read_text(os.path.join(work, "programs")).split()


def judge(registry, checks, work, mode, out):
    """Prints the KTAP report of CHECKS; returns (the number not ok, the number skipped).
    A check whose program is absent from the image is not ok in test mode, and skipped in
    the demo; a check of a boot that cannot run here is skipped with the reason."""
    wanted = {b for c in checks for b in c.boots}
    observed = {b.name: observe.observe(work, b) for b in registry.boots if b.name in wanted}
    programs = image_programs(work)
    ktap.header(len(checks), out)
    failed = skipped = 0
    for number, check in enumerate(checks, start=1):
        state, reason = registry_module.verdict(check, observed, programs)
        if state == "skip" or (state == "absent" and mode == "demo"):
            ktap.result(number, check.name, True, reason, "SKIP", out=out)
            skipped += 1
            continue
        failed += state != "ok"
        ktap.result(number, check.name, state == "ok", reason, out=out)
    times = ", ".join(f"{s.boot} {s.seconds} s" for s in observed.values() if not s.unavailable)
    ktap.diagnostic(f"{len(checks) - failed - skipped} ok, {failed} not ok, {skipped} skipped "
                    f"(boots: {times})", out)
    return failed, skipped


def write_screens(registry, work, out_dir, mode, names=None):
    """Every export the guest marked "screen=LABEL" (a panel page, or the whole
    framebuffer memory with "yoffset=N"), per boot in export order: of the boots NAMES,
    or of every boot of the mode."""
    os.makedirs(out_dir, exist_ok=True)
    for boot in registry.boots_for(mode):
        if names is not None and boot.name not in names:
            continue
        seen = observe.observe(work, boot)
        prefix = "" if mode == "demo" else f"{boot.name}-"
        for old in os.listdir(out_dir):
            if old.startswith(prefix) and old.endswith(".png"):
                os.remove(os.path.join(out_dir, old))
        index = 0
        for data, info in seen.exports.values():
            if "screen" not in info:
                continue
            page = shown_page(data, int(info["yoffset"])) if "yoffset" in info else data
            if len(page) < PAGE:
                continue
            index += 1
            landscape(page).save(os.path.join(out_dir, f"{prefix}{index:02d}-{info['screen']}.png"))
