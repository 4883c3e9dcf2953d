"""What keyshm's boots leave on a device that behaved, and the faults its checks exist
for, for the judges' tests (here and across every program's checks)."""
import checks
from devicecheck.judging import text

SHM = ["size 84 mode 666"] + [f"word {o} " + {24: "11", 68: "-5"}.get(o, "0")
                              for o in range(24, 84, 4)]
GOT = checks.message("get", key=0, value=11)
DEAD = [checks.message("owner_dead", caller="GetKeyShm"),
        checks.message("consistent", caller="GetKeyShm"), GOT]
CONTEND = ("keystress contend seconds 10.0 writers 8 ops 2600000 sets 2340000 gets 260000 "
           "ops_per_s 260000 kills 40 recoveries 40 consistent 40 stopped_free 500 "
           "longest_wait_ms 20.5 lost 0 backwards 0 bad_tag 0 errors 0 died 0 hangs 0 stray 0")
CREATORS = ("keystress creators seconds 10.1 rounds 22 killed 17 absent 5 blank 11 ready 6 "
            "repaired 11 hangs 0 failed 0 bad_mutex 0 recoveries 0 stray 0 "
            "creation_us 45000 seed 1")
SUITE = "keyshm_tests"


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
    ("keyshm.contention", "keystress-contend", text([CONTEND.replace("lost 0", "lost 1")])),
    ("keyshm.creators", "keystress-creators",
     text([CREATORS.replace("repaired 11", "repaired 9")])),
]
