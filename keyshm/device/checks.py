"""keyshm on the emulated device: the segment's layout, the recovery after its lock
holder was killed, its test suites whole and another user's attacks on root's keyshm, in
the shared "checks" boot; the key store under fire on four cores in a boot of its own
(keystress_contention, keystress_creators)."""
import os

from devicecheck.judging import has_line, same_lines
from devicecheck.records import Boot, Check, Join

HERE = os.path.dirname(os.path.abspath(__file__))
NEEDS = ("keyshm",)


def read_messages(path=os.path.join(HERE, "messages.txt")):
    """keyshm's lines as its checks match them, by name (messages.txt)."""
    messages = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, text = line.rstrip("\n").split(" ", 1)
                messages[name] = text
    return messages


MESSAGES = read_messages()


def message(name, **values):
    text = MESSAGES[name]
    for key, value in values.items():
        text = text.replace("{" + key + "}", str(value))
    return text


def judge_layout(seen):
    want = ["size 84 mode 666"]
    for offset in range(24, 84, 4):
        want.append(f"word {offset} " + {24: "11", 68: "-5"}.get(offset, "0"))
    ok, detail = same_lines(seen.lines("shm.txt"), want, "segment lines")
    if not ok:
        return ok, detail
    ok = (has_line(seen.lines("k-set0.log"), message("set", key=0, old=0, value=11)) and
          has_line(seen.lines("k-set11.log"), message("set", key=11, old=0, value=-5)))
    return ok, "tool lines differ"


def judge_owner_death(seen):
    dead, again = seen.lines("k-dead.log"), seen.lines("k-again.log")
    owner_dead = message("owner_dead", caller="GetKeyShm")
    value = message("get", key=0, value=11)
    ok = (has_line(dead, owner_dead) and
          has_line(dead, message("consistent", caller="GetKeyShm")) and
          has_line(dead, value) and not has_line(again, owner_dead) and has_line(again, value))
    return ok, "recovery lines missing or repeated"


def judge_suites(seen):
    """Every test suite of keyshm the image carries ran whole: status 0, none skipped
    (the owner-death cases skip only under user-mode emulation)."""
    suites = seen.lines("keyshm-suites")
    if not suites:
        return False, "no keyshm test suite in the image"
    faults = []
    for suite in suites:
        status = seen.text(f"{suite}.status").strip()
        skipped = sum(1 for l in seen.lines(f"{suite}.log") if l.startswith("[  SKIPPED ]"))
        if status != "0" or skipped:
            faults.append(f"{suite}: status {status}, {skipped} skipped")
    return not faults, "; ".join(faults)


# --- Another user's attacks on root's keyshm ------------------------------------------------

# What root's keyshm is at its end once it has given up root: nobody, no group, no
# capability.
NOBODY = ["Uid: 65534 65534 65534 65534", "Gid: 65534 65534 65534 65534", "Groups:"] + [
    f"{field}: 0000000000000000" for field in ("CapInh", "CapPrm", "CapEff", "CapAmb")]
ATTACKS = "keyshm-attacks.log"


def attack_lines(seen, name):
    """The lines one attack case observed (None when it wrote none), stripped."""
    lines = [line.strip() for line in seen.lines(ATTACKS)]
    if f"keyshm-attack {name}" not in lines:
        return None
    start = lines.index(f"keyshm-attack {name}") + 1
    end = lines.index("keyshm-attack-end", start) if "keyshm-attack-end" in lines[start:] else None
    return lines[start:end]


def judge_attack(name, want, unwanted_prefix=None):
    """A judge: the attack's lines hold every line of WANT (and none that begins with
    UNWANTED_PREFIX)."""
    def judge(seen):
        lines = attack_lines(seen, name)
        if lines is None:
            return False, f"the {name} case observed nothing"
        missing = [line for line in want if line not in lines]
        stray = [line for line in lines if unwanted_prefix and line.startswith(unwanted_prefix)]
        if missing or stray:
            return False, f"missing {missing[:3]}, stray {stray[:3]}"
        return True, ""
    return judge


def judge_kind_flip(seen):
    """Runs under the flipping kind: none hung or ended as root (no "run N:" line), the
    slot untouched, and how many aborted (the most an unprivileged keyshm suffers)."""
    ok, detail = judge_attack("kind-flip", ["key 3 holds 30"], "run ")(seen)
    runs = [line for line in (attack_lines(seen, "kind-flip") or []) if line.startswith("runs ")]
    return ok and bool(runs), detail or (runs[0] if runs else "no runs line")


def judge_robust_links(seen):
    """The links were followed (a store there that faulted, or the list head moved
    there), by a keyshm that was nobody."""
    ok, detail = judge_attack("robust-links", NOBODY)(seen)
    followed = [line for line in (attack_lines(seen, "robust-links") or [])
                if line.startswith("followed: ")]
    return ok and bool(followed), detail or (followed[0] if followed else "links not followed")


TIMED_OUT = {caller: message("timed_out", caller=caller) for caller in ("GetKeyShm", "SetKeyShm")}
judge_held = judge_attack("held", ["exit 0 signal 0", TIMED_OUT["GetKeyShm"],
                                   TIMED_OUT["SetKeyShm"], message("set", key=3, old=-1, value=-1),
                                   "key 3 holds 30"] + NOBODY)
judge_made_up_owner = judge_attack("made-up-owner", ["exit 0 signal 0", TIMED_OUT["GetKeyShm"],
                                                     message("get", key=3, value=-1),
                                                     "key 3 holds 30"] + NOBODY)


# --- The key store under fire ---------------------------------------------------------------


def keystress_figures(seen, phase):
    """The probe's status and its figures line for PHASE as a dict of numbers (None when
    it printed none)."""
    status = seen.text(f"keystress-{phase}.status").strip()
    for line in seen.lines(f"keystress-{phase}"):
        words = line.split()
        if words[:2] == ["keystress", phase] and len(words) % 2 == 0:
            try:
                return status, {k: float(v) for k, v in zip(words[2::2], words[3::2])}
            except ValueError:
                break
    return status, None


def count(figures, name):
    return int(figures.get(name, -1))


def judge_contention(seen):
    """Writers, a reader and a killer of lock holders: nothing lost, no slot out of order
    or with another writer's tag, one recovery for every holder killed, no hang, and every
    slot read at the end. An operation that gave up on the lock in time (a holder a
    starved emulator slowed past keyshm's wait) proves nothing and is only counted, but
    each must have said so and said nothing else."""
    status, got = keystress_figures(seen, "contend")
    if got is None:
        return False, f"no figures from the probe (status {status})"
    faults = [f"{name} {count(got, name)}"
              for name in ("lost", "backwards", "bad_tag", "errors", "unreadable", "died",
                           "hangs", "stray")
              if count(got, name) != 0]
    refused, timed_out = count(got, "refused"), count(got, "timed_out")
    if refused != timed_out or refused < 0:
        faults.append(f"refused {refused} with {timed_out} lines of a lock not had in time")
    if status != "0" or faults:
        return False, f"status {status}" + "".join(f", {f}" for f in faults)
    kills, recoveries = count(got, "kills"), count(got, "recoveries")
    detail = (f"kills {kills}, recoveries {recoveries}, {count(got, 'ops')} operations, "
              f"{refused} not had in time")
    if count(got, "ops") < 1 or kills < 1:
        return False, "no lock holder was killed: " + detail
    # A process killed right after making the mutex consistent has printed the first
    # recovery line but not the second.
    if recoveries != kills or count(got, "consistent") > recoveries:
        return False, detail + f", consistent lines {count(got, 'consistent')}"
    return True, detail


def judge_creators(seen):
    """keyshm killed around its creation of the segment: every segment left with a blank
    mutex repaired by the attachers, which all finish well under the watchdog, and the
    mutex robust and process-shared after every round. At least one creator must have
    died in its window, or the repair was never tried. Rounds in which an attacher gave
    up on a lock in time are left out by the probe (a lone attacher then proves no lock
    was left held) and only counted."""
    status, got = keystress_figures(seen, "creators")
    if got is None:
        return False, f"no figures from the probe (status {status})"
    detail = ", ".join(f"{name} {count(got, name)}" for name in
                       ("rounds", "killed", "blank", "repaired", "gave_up", "hangs", "failed",
                        "bad_mutex", "stray"))
    ok = (status == "0" and count(got, "repaired") == count(got, "blank") and
          count(got, "gave_up") >= 0 and
          all(count(got, name) == 0 for name in ("hangs", "failed", "bad_mutex", "stray")))
    if ok and count(got, "blank") < 1:
        return False, "no creator was killed in its window: " + detail
    return ok, detail


BOOTS = (
    # The key store under fire on four cores, without display and input drivers.
    Boot("keystress", scenarios=("keyshm/keystress",), smp=4, base_modules=False,
         watchdog_s=1200),
)
JOINS = (Join("checks", ("keyshm/keyshm",), order=20),)

CHECKS = (
    Check("keyshm.layout", ("checks",), NEEDS, judge_layout),
    Check("keyshm.owner-death", ("checks",), NEEDS, judge_owner_death),
    Check("keyshm.tests", ("checks",), NEEDS, judge_suites),
    Check("keyshm.attack-held", ("checks",), NEEDS, judge_held),
    Check("keyshm.attack-made-up-owner", ("checks",), NEEDS, judge_made_up_owner),
    Check("keyshm.attack-kind-flip", ("checks",), NEEDS, judge_kind_flip),
    Check("keyshm.attack-robust-links", ("checks",), NEEDS, judge_robust_links),
    Check("keyshm.contention", ("keystress",), NEEDS, judge_contention),
    Check("keyshm.creators", ("keystress",), NEEDS, judge_creators),
)
