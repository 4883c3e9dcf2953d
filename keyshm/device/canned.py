"""What keyshm's boots leave on a device that behaved, and the faults its checks exist
for, for the judges' tests (here and across every program's checks)."""
from devicecheck.judging import text

from . import checks

SHM = ["size 84 mode 666"] + [f"word {o} " + {24: "11", 68: "-5"}.get(o, "0")
                              for o in range(24, 84, 4)]
GOT = checks.message("get", key=0, value=11)
DEAD = [checks.message("owner_dead", caller="GetKeyShm"),
        checks.message("consistent", caller="GetKeyShm"), GOT]
CONTEND = ("keystress contend seconds 10.0 writers 8 ops 2600000 sets 2340000 gets 260000 "
           "ops_per_s 260000 kills 40 recoveries 40 consistent 40 stopped_free 500 "
           "longest_wait_ms 20.5 lost 0 backwards 0 bad_tag 0 errors 0 refused 0 timed_out 0 "
           "unreadable 0 died 0 hangs 0 stray 0")
CREATORS = ("keystress creators seconds 10.1 rounds 22 killed 17 absent 5 blank 11 ready 6 "
            "repaired 11 hangs 0 failed 0 gave_up 0 bad_mutex 0 recoveries 0 stray 0 "
            "creation_us 45000 seed 1")
SUITE = "keyshm_tests"
TIMED_OUT = checks.TIMED_OUT
ATTACKS = {
    "held": ["exit 0 signal 0", "init shm", checks.message("exists", size=84), "read params",
             TIMED_OUT["GetKeyShm"], TIMED_OUT["SetKeyShm"], TIMED_OUT["GetKeyShm"],
             "key 3 value -1 => -1"] + checks.NOBODY + ["key 3 holds 30"],
    "made-up-owner": ["exit 0 signal 0", "init shm", checks.message("exists", size=84),
                      "read params", TIMED_OUT["GetKeyShm"], "key 3 value -1"] + checks.NOBODY +
                     ["key 3 holds 30"],
    "kind-flip": ["key 3 holds 30", "runs 20 aborted 1"],
    "robust-links": checks.NOBODY + ["followed: its robust-list head points there"],
}


def attacks_log(**replaced):
    """The attack cases' log, with the lines of some cases replaced."""
    lines = []
    for name, observed in ATTACKS.items():
        lines += [f"keyshm-attack {name}"] + replaced.get(name, observed) + ["keyshm-attack-end"]
    return text(lines)


ROOT = ["Uid: 0 0 0 0", "Gid: 0 0 0 0", "Groups:", "CapInh: 0000000000000000",
        "CapPrm: 000001ffffffffff", "CapEff: 000001ffffffffff", "CapAmb: 0000000000000000"]


def canned(boot, scratch):
    """(exports, disks, companion log) of BOOT; scratch: a folder for disk images."""
    if boot == "checks":
        return {
            "k-set0.log": text([checks.message("set", key=0, old=0, value=11)]),
            "k-set11.log": text([checks.message("set", key=11, old=0, value=-5)]),
            "shm.txt": text(SHM),
            "k-dead.log": text(DEAD),
            "k-again.log": text([GOT]),
            "keyshm-suites": text([SUITE]),
            f"{SUITE}.log": text(["[==========] 19 tests ran.", "[  PASSED  ] 19 tests."]),
            f"{SUITE}.status": b"0\n",
            "keyshm-attacks.log": attacks_log(),
            "keyshm-attacks.status": b"0\n",
        }, {}, ""
    if boot == "keystress":
        return {"keystress-contend": text([CONTEND]), "keystress-contend.status": b"0\n",
                "keystress-creators": text([CREATORS]),
                "keystress-creators.status": b"0\n"}, {}, ""
    return {}, {}, ""


# (check, export, what the faulty device exports instead); each fails only its check.
FAULTS = [
    ("keyshm.layout", "shm.txt", text(SHM[:-1] + ["word 80 7"])),
    ("keyshm.owner-death", "k-again.log", text([DEAD[0], GOT])),
    ("keyshm.tests", f"{SUITE}.log", text(["[  SKIPPED ] KeyShm.OwnerDeath"])),
    # Root's keyshm waited for ever (killed at the deadline, no line).
    ("keyshm.attack-held", "keyshm-attacks.log",
     attacks_log(held=["exit -1 signal 9 hung", "init shm", "read params"] + ROOT)),
    ("keyshm.attack-made-up-owner", "keyshm-attacks.log",
     attacks_log(**{"made-up-owner": ATTACKS["made-up-owner"][:4] + ["key 3 value -1"] +
                    checks.NOBODY + ["key 3 holds 30"]})),
    ("keyshm.attack-kind-flip", "keyshm-attacks.log",
     attacks_log(**{"kind-flip": ["run 0: exit 0 signal 0"] + ROOT + ["key 3 holds 30",
                                                                        "runs 1 aborted 0"]})),
    # Root followed the links.
    ("keyshm.attack-robust-links", "keyshm-attacks.log",
     attacks_log(**{"robust-links": ROOT + ["followed: the unlock stored there and faulted"]})),
    ("keyshm.contention", "keystress-contend", text([CONTEND.replace("lost 0", "lost 1")])),
    ("keyshm.creators", "keystress-creators",
     text([CREATORS.replace("repaired 11", "repaired 9")])),
]
