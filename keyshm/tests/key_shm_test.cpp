#include "key_shm.h"

#include "keyshm_test_support.h"

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::CaptureStdout;
using testsupport::Child;
using testsupport::ChildResult;

void *const kInvalidAddr = reinterpret_cast<void *>(-1);
const std::string kSize = std::to_string(sizeof(KeyShmData));
const std::string kCreateFailLine =
    "[InitKeyShm]: create shm fail : File exists, size " + kSize + "\n";

constexpr int kChildTimeoutMs = 30000;

// The slot bytes, from key slot 0 to the end of the record (the mutex's own bytes
// change with every lock).
constexpr size_t kSlotsStart = offsetof(KeyShmData, keys);
using SlotBytes = std::array<unsigned char, sizeof(KeyShmData) - kSlotsStart>;

SlotBytes Snapshot(const KeyShmHandle &handle) {
    SlotBytes bytes;
    memcpy(bytes.data(), static_cast<const char *>(handle.addr) + kSlotsStart, bytes.size());
    return bytes;
}

KeyShmData *Data(const KeyShmHandle &handle) {
    return static_cast<KeyShmData *>(handle.addr);
}

class KeyShmTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string problem = EnterPrivateIpc();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
    }
    void TearDown() override { FailMutexConsistent(0); }

    // A new namespace with a freshly created and attached segment.
    KeyShmHandle FreshSegment() {
        EXPECT_EQ(EnterPrivateIpc(), "");
        KeyShmHandle handle;
        EXPECT_EQ(CaptureStdout([&] { EXPECT_GE(InitKeyShm(&handle), 0); }), "");
        return handle;
    }
};

using KeyShmOwnerDeathTest = WithOwnerDeath<KeyShmTest>;

TEST_F(KeyShmTest, FreshSegmentIsCreatedSilentlyAndReadsZero) {
    KeyShmHandle handle{1234, nullptr};
    int shmid = -2;
    EXPECT_EQ(CaptureStdout([&] { shmid = InitKeyShm(&handle); }), "");
    ASSERT_GE(shmid, 0);
    EXPECT_EQ(handle.shmid, shmid);
    ASSERT_NE(handle.addr, kInvalidAddr);

    shmid_ds info{};
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, sizeof(KeyShmData));
    EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);

    std::string out = CaptureStdout([&] {
        for (uint32_t index : {0u, 5u, 11u, 13u, 14u, 15u}) {
            EXPECT_EQ(GetKeyShm(&handle, index), 0) << "index " << index;
        }
        EXPECT_EQ(GetKeyShm(&handle, 12), -1) << "index 12 has no slot";
        EXPECT_EQ(UninitKeyShm(&handle), 0);
    });
    EXPECT_EQ(out, "");
}

TEST_F(KeyShmTest, ExistingSegmentIsAttachedWithItsValues) {
    KeyShmHandle first;
    ASSERT_GE(InitKeyShm(&first), 0);
    EXPECT_EQ(SetKeyShm(&first, 4, 44), 0);
    EXPECT_EQ(SetKeyShm(&first, 15, -15), 0);
    EXPECT_EQ(UninitKeyShm(&first), 0);

    KeyShmHandle second;
    int shmid = -1;
    EXPECT_EQ(CaptureStdout([&] { shmid = InitKeyShm(&second); }), kCreateFailLine);
    EXPECT_EQ(shmid, first.shmid);
    EXPECT_EQ(GetKeyShm(&second, 4), 44);
    EXPECT_EQ(GetKeyShm(&second, 15), -15);
    EXPECT_EQ(UninitKeyShm(&second), 0);
}

TEST_F(KeyShmTest, EachIndexWritesOnlyItsOwnSlot) {
    struct Case {
        uint32_t index;
        size_t offset; // from key slot 0
    };
    const Case cases[] = {
        {0, 0}, {1, 4}, {11, 44}, {13, 48}, {14, 52}, {15, 56},
    };
    EXPECT_EQ(offsetof(KeyShmData, extra), offsetof(KeyShmData, keys) + 48)
        << "index 13 follows key slot 11 directly";
    KeyShmHandle handle = FreshSegment();
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        const int32_t value = 0x11223344 + static_cast<int32_t>(c.index);
        SlotBytes before = Snapshot(handle);
        EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(SetKeyShm(&handle, c.index, value), 0); }), "");
        SlotBytes after = Snapshot(handle);
        int32_t stored = 0;
        memcpy(&stored, after.data() + c.offset, sizeof(stored));
        EXPECT_EQ(stored, value);
        memcpy(after.data() + c.offset, before.data() + c.offset, sizeof(stored));
        EXPECT_EQ(before, after) << "bytes outside the slot changed";
        EXPECT_EQ(GetKeyShm(&handle, c.index), value);
    }
}

TEST_F(KeyShmTest, IndexWithoutSlotChangesNothing) {
    struct Case {
        uint32_t index;
        int set_result;
    };
    const Case cases[] = {
        {12, 0}, {16, EINVAL}, {17, EINVAL}, {1000, EINVAL}, {static_cast<uint32_t>(-1), EINVAL}};
    KeyShmHandle handle = FreshSegment();
    for (uint32_t index = 0; index < 16; ++index) {
        SetKeyShm(&handle, index, 100 + static_cast<int32_t>(index));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        SlotBytes before = Snapshot(handle);
        std::string out = CaptureStdout([&] {
            EXPECT_EQ(SetKeyShm(&handle, c.index, 77), c.set_result);
            EXPECT_EQ(GetKeyShm(&handle, c.index), -1);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(Snapshot(handle), before);
    }
}

TEST_F(KeyShmTest, IndexOutsideTheSegmentDoesNotTakeTheLock) {
    KeyShmHandle handle = FreshSegment();
    Holder holder;
    ASSERT_TRUE(StartHolder(Data(handle), &holder));
    ChildResult access = testsupport::RunChild(
        [&] {
            int set_result = SetKeyShm(&handle, 16, 5);
            printf("set %d get %d\n", set_result, GetKeyShm(&handle, 20));
            return 0;
        },
        kChildTimeoutMs);
    EXPECT_FALSE(access.timed_out) << "the access waited for the lock";
    EXPECT_EQ(access.out, "set " + std::to_string(EINVAL) + " get -1\n");
    KillPaused(&holder);
}

TEST_F(KeyShmTest, HandleThatCannotAttachReportsInvalidAddr) {
    ASSERT_GE(CreateBareSegment(8), 0) << strerror(errno);
    KeyShmHandle handle{77, nullptr};
    int shmid = 0;
    EXPECT_EQ(CaptureStdout([&] { shmid = InitKeyShm(&handle); }),
              kCreateFailLine + "[InitKeyShm]: shmget failed, error is Invalid argument, size " +
                  kSize + "\n");
    EXPECT_EQ(shmid, -1);
    EXPECT_EQ(handle.shmid, -1);
    EXPECT_EQ(handle.addr, kInvalidAddr);

    std::string out = CaptureStdout([&] {
        EXPECT_EQ(SetKeyShm(&handle, 3, 1), -1);
        EXPECT_EQ(GetKeyShm(&handle, 3), -1);
        EXPECT_EQ(UninitKeyShm(&handle), -1);
    });
    EXPECT_EQ(out, "[SetKeyShm] invalid addr\n[GetKeyShm] invalid addr\n"
                   "[UninitKeyShm] invalid addr\n");
}

// A creator outside this system does not take the creation lock: an attaching process
// gives it time to initialise the mutex and leaves the mutex to it.
TEST_F(KeyShmTest, AttachWaitsForACreatorOutsideThisSystemToInitialiseTheMutex) {
    int shmid = CreateBareSegment(sizeof(KeyShmData));
    ASSERT_GE(shmid, 0) << strerror(errno);
    auto *data = static_cast<KeyShmData *>(shmat(shmid, nullptr, 0));
    ASSERT_NE(static_cast<void *>(data), kInvalidAddr);
    data->keys[0] = 7;

    Child child = testsupport::StartChild([] {
        KeyShmHandle handle;
        ResetMutexInitCalls();
        if (InitKeyShm(&handle) < 0) {
            return 1;
        }
        printf("inits %d value %d\n", MutexInitCalls(), GetKeyShm(&handle, 0));
        return 0;
    });
    EXPECT_FALSE(testsupport::WaitForChildOutput(child, "value", 100))
        << "the attach went on while the mutex was blank";

    InitRobustSharedMutex(&data->mutex); // what that creator does after its shmget

    ChildResult result = testsupport::WaitChild(&child, kChildTimeoutMs);
    EXPECT_EQ(result.out, kCreateFailLine + "inits 0 value 7\n");
    EXPECT_EQ(result.exit_status, 0);
}

// The same creator outside this system, dead before its initialisation: after the wait
// the attaching process initialises the mutex itself; the rest of the segment stays.
TEST_F(KeyShmTest, BlankMutexNobodyInitialisesIsRepairedAfterTheWait) {
    int shmid = CreateBareSegment(sizeof(KeyShmData));
    ASSERT_GE(shmid, 0) << strerror(errno);
    auto *data = static_cast<KeyShmData *>(shmat(shmid, nullptr, 0));
    ASSERT_NE(static_cast<void *>(data), kInvalidAddr);
    data->keys[0] = 7;
    data->extra[2] = -9;
    SlotBytes slots_before;
    memcpy(slots_before.data(), reinterpret_cast<const char *>(data) + kSlotsStart,
           slots_before.size());

    KeyShmHandle handle;
    int result = -1;
    ResetMutexInitCalls();
    EXPECT_EQ(CaptureStdout([&] { result = InitKeyShm(&handle); }), kCreateFailLine);
    EXPECT_EQ(MutexInitCalls(), 1);
    EXPECT_EQ(result, shmid);
    ASSERT_NE(handle.addr, kInvalidAddr);
    EXPECT_TRUE(MutexIsFreshRobustShared(&data->mutex));
    EXPECT_EQ(Snapshot(handle), slots_before);
    EXPECT_EQ(CreationLockValue(), 0) << "the creation lock is left free";
    EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(GetKeyShm(&handle, 0), 7); }), "");
}

// On a loaded device every nap ends late. The wait for that creator is measured by the
// clock, so the repair holds the creation lock for about kKeyShmInitWaitMs, less than
// others wait for it, not for that many naps.
TEST_F(KeyShmTest, WaitForAnOutsideCreatorEndsByTheClockWhenNapsEndLate) {
    ASSERT_GE(CreateBareSegment(sizeof(KeyShmData)), 0) << strerror(errno);
    constexpr int kNapMs = 20;
    KeyShmHandle handle;
    MakeNapsLast(kNapMs * 1000);
    CaptureStdout([&] { EXPECT_GE(InitKeyShm(&handle), 0); });
    const int naps = NapsTaken();
    MakeNapsLast(0);
    EXPECT_LE(naps, kKeyShmInitWaitMs / kNapMs + 1);
    EXPECT_EQ(CreationLockValue(), 0) << "the creation lock is left free";
}

// Mutexes as pthread_mutex_init leaves them for each set of attributes; a type or
// protocol of -1 is left unset.
struct MutexKindCase {
    const char *name;
    int pshared;  // PTHREAD_PROCESS_*
    int robust;   // PTHREAD_MUTEX_STALLED or _ROBUST
    int type;     // PTHREAD_MUTEX_*
    int protocol; // PTHREAD_PRIO_*
    bool used;    // locked and unlocked once after the initialisation
    bool robust_shared;
};

void InitMutexAs(const MutexKindCase &c, pthread_mutex_t *mutex) {
    memset(mutex, 0, sizeof(*mutex));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, c.pshared);
    pthread_mutexattr_setrobust(&attr, c.robust);
    if (c.type != -1) {
        pthread_mutexattr_settype(&attr, c.type);
    }
    if (c.protocol != -1) {
        pthread_mutexattr_setprotocol(&attr, c.protocol);
    }
    ASSERT_EQ(pthread_mutex_init(mutex, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    if (c.used) {
        ASSERT_EQ(pthread_mutex_lock(mutex), 0);
        ASSERT_EQ(pthread_mutex_unlock(mutex), 0);
    }
}

TEST(ShmMutexChecks, KindMatchesOnlyARobustProcessSharedMutexOfDefaultTypeAndProtocol) {
    constexpr int kShared = PTHREAD_PROCESS_SHARED;
    constexpr int kPrivate = PTHREAD_PROCESS_PRIVATE;
    constexpr int kRobust = PTHREAD_MUTEX_ROBUST;
    constexpr int kStalled = PTHREAD_MUTEX_STALLED;
    constexpr int kDefault = PTHREAD_MUTEX_DEFAULT;
    const MutexKindCase cases[] = {
        {"RobustShared", kShared, kRobust, -1, -1, false, true},
        {"RobustSharedUsed", kShared, kRobust, -1, -1, true, true},
        {"RobustSharedDefaultsSet", kShared, kRobust, kDefault, PTHREAD_PRIO_NONE, false, true},
        {"RobustSharedDefaultsSetUsed", kShared, kRobust, kDefault, PTHREAD_PRIO_NONE, true, true},
        {"Defaults", kPrivate, kStalled, -1, -1, false, false},
        {"SharedOnly", kShared, kStalled, -1, -1, false, false},
        // glibc makes every robust mutex process-shared (the kernel wakes its waiters as such
        // when an owner dies): the same bytes as the segment's.
        {"RobustOnly", kPrivate, kRobust, -1, -1, false, true},
        {"ErrorCheck", kShared, kRobust, PTHREAD_MUTEX_ERRORCHECK, -1, false, false},
        {"Recursive", kShared, kRobust, PTHREAD_MUTEX_RECURSIVE, -1, false, false},
        {"PriorityInherit", kShared, kRobust, -1, PTHREAD_PRIO_INHERIT, false, false},
    };
    for (const MutexKindCase &c : cases) {
        SCOPED_TRACE(c.name);
        pthread_mutex_t mutex;
        InitMutexAs(c, &mutex);
        EXPECT_EQ(ShmMutexKindIsRobustShared(&mutex), c.robust_shared);
    }
    pthread_mutex_t blank;
    memset(&blank, 0, sizeof(blank));
    EXPECT_FALSE(ShmMutexKindIsRobustShared(&blank));
}

TEST(ShmMutexChecks, BlankOnlyWhenEveryByteIsZero) {
    pthread_mutex_t mutex;
    memset(&mutex, 0, sizeof(mutex));
    EXPECT_TRUE(ShmMutexIsBlank(&mutex));
    for (size_t at = 0; at < sizeof(mutex); ++at) {
        memset(&mutex, 0, sizeof(mutex));
        reinterpret_cast<unsigned char *>(&mutex)[at] = 0x80;
        EXPECT_FALSE(ShmMutexIsBlank(&mutex)) << "byte " << at;
    }
    InitRobustSharedMutex(&mutex);
    EXPECT_FALSE(ShmMutexIsBlank(&mutex));
}

// What an attach does when the creation lock cannot be had (here: no semaphore set can be
// made): nothing is created, a blank mutex is never used, a ready segment is attached.
TEST_F(KeyShmTest, WithoutTheCreationLockNothingIsCreatedAndNoBlankMutexUsed) {
    enum class Segment { kNone, kBlank, kReady };
    struct Case {
        const char *name;
        Segment segment;
    };
    const Case cases[] = {{"NoSegment", Segment::kNone},
                          {"BlankMutex", Segment::kBlank},
                          {"ReadySegment", Segment::kReady}};
    const std::string lock_line =
        "[InitKeyShm]: creation lock not taken: No space left on device\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(EnterPrivateIpc(), "");
        ASSERT_EQ(UseUpSemaphoreSets(), "");
        int shmid = -1;
        if (c.segment == Segment::kBlank) {
            shmid = CreateBareSegment(sizeof(KeyShmData));
        } else if (c.segment == Segment::kReady) {
            shmid = CreateSegmentWithoutTheLock();
        }
        ASSERT_EQ(shmid == -1, c.segment == Segment::kNone) << strerror(errno);

        KeyShmHandle handle;
        int result = 0;
        std::string out = CaptureStdout([&] { result = InitKeyShm(&handle); });
        shmid_ds info{};
        switch (c.segment) {
        case Segment::kNone:
            EXPECT_EQ(out, lock_line);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(handle.shmid, -1);
            EXPECT_EQ(shmget(kKeyShmKey, 0, 0), -1) << "a segment was created without the lock";
            break;
        case Segment::kBlank:
            EXPECT_EQ(out, kCreateFailLine + lock_line +
                               "[InitKeyShm]: mutex not initialised, segment not used\n");
            EXPECT_EQ(result, -1);
            EXPECT_EQ(handle.shmid, shmid);
            ASSERT_EQ(shmctl(shmid, IPC_STAT, &info), 0);
            EXPECT_EQ(info.shm_nattch, 0u) << "the segment is left attached";
            break;
        case Segment::kReady:
            EXPECT_EQ(out, kCreateFailLine);
            EXPECT_EQ(result, shmid);
            EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(SetKeyShm(&handle, 3, 33), 0); }), "");
            EXPECT_EQ(GetKeyShm(&handle, 3), 33);
            EXPECT_EQ(UninitKeyShm(&handle), 0);
            continue;
        }
        EXPECT_EQ(handle.addr, kInvalidAddr);
        EXPECT_EQ(CaptureStdout([&] {
                      EXPECT_EQ(SetKeyShm(&handle, 3, 1), -1);
                      EXPECT_EQ(GetKeyShm(&handle, 3), -1);
                      EXPECT_EQ(UninitKeyShm(&handle), -1);
                  }),
                  "[SetKeyShm] invalid addr\n[GetKeyShm] invalid addr\n"
                  "[UninitKeyShm] invalid addr\n");
    }
}

// Mutex bytes another process wrote: kinds on which glibc's lock aborts (a
// priority-inheriting robust kind whose owner does not exist) or waits for ever (the
// same without robustness), and kinds that are simply not the segment's. Each access
// reports the kind and leaves the slot alone; nothing aborts or hangs.
struct CraftedCase {
    const char *name;
    int kind;
    bool dead_owner;
};
const CraftedCase kCraftedCases[] = {
    {"PiRobustDeadOwner", 0xb0, true}, {"PiDeadOwner", 0xa0, true}, {"PiFree", 0xa0, false},
    {"SharedNotRobust", 0x80, false},  {"Zeroed", 0, false},
};

std::string KindLine(const char *caller, int kind) {
    char line[96];
    snprintf(line, sizeof(line), "[%s]: mutex kind %#x is not robust and process-shared\n", caller,
             static_cast<unsigned>(kind));
    return line;
}

// Reads key 3, sets it to 31 and takes the mutex, in a child: prints "get G set S lock L".
ChildResult AccessEveryWay(KeyShmHandle &handle) {
    return testsupport::RunChild(
        [&] {
            const int32_t got = GetKeyShm(&handle, 3);
            const int set = SetKeyShm(&handle, 3, 31);
            const int lock = LockShmMutex(&Data(handle)->mutex, "probe");
            printf("get %d set %d lock %d\n", got, set, lock);
            return 0;
        },
        kChildTimeoutMs);
}

TEST_F(KeyShmTest, MutexOfAnotherKindIsReportedInsteadOfLocked) {
    for (const CraftedCase &c : kCraftedCases) {
        SCOPED_TRACE(c.name);
        KeyShmHandle handle = FreshSegment();
        SetKeyShm(&handle, 3, 30);
        const pid_t owner = c.dead_owner ? DeadPid() : 0;
        ASSERT_EQ(owner == 0, !c.dead_owner);
        CraftMutex(&Data(handle)->mutex, c.kind, owner);

        ChildResult access = AccessEveryWay(handle);
        EXPECT_FALSE(access.timed_out) << "an access hung";
        EXPECT_EQ(access.signal, 0) << "an access was killed by a signal";
        EXPECT_EQ(access.out, KindLine("GetKeyShm", c.kind) + KindLine("SetKeyShm", c.kind) +
                                  KindLine("probe", c.kind) + "get -1 set " +
                                  std::to_string(EINVAL) + " lock " + std::to_string(EINVAL) +
                                  "\n");
        EXPECT_EQ(Data(handle)->keys[3], 30);
        EXPECT_EQ(Data(handle)->mutex.__data.__lock, owner) << "the lock word was changed";
    }
}

// The attack is real: glibc's own lock of the first crafted mutex aborts the process.
TEST_F(KeyShmOwnerDeathTest, CraftedPiRobustMutexWithADeadOwnerAbortsAPlainLock) {
    const CraftedCase &c = kCraftedCases[0];
    KeyShmHandle handle = FreshSegment();
    CraftMutex(&Data(handle)->mutex, c.kind, DeadPid());
    ChildResult plain = testsupport::RunChild(
        [&] { return pthread_mutex_lock(&Data(handle)->mutex) == 0 ? 0 : 1; }, kChildTimeoutMs);
    EXPECT_EQ(plain.signal, SIGABRT) << plain.err;
}

TEST_F(KeyShmOwnerDeathTest, DeadHolderIsRecoveredByTheNextAccess) {
    struct Case {
        const char *name;
        std::function<int32_t(KeyShmHandle *)> access;
        int32_t result;
        int32_t slot_after;
    };
    const Case cases[] = {
        {"GetKeyShm", [](KeyShmHandle *h) { return GetKeyShm(h, 3); }, 30, 30},
        {"SetKeyShm", [](KeyShmHandle *h) { return SetKeyShm(h, 3, 31); }, 0, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyShmHandle handle = FreshSegment();
        SetKeyShm(&handle, 3, 30);
        ASSERT_TRUE(LeaveDeadHolder(Data(handle)));

        int32_t result = -99;
        std::string out = CaptureStdout([&] { result = c.access(&handle); });
        EXPECT_EQ(out, std::string("[") + c.name +
                           "]: pthread_mutex_lock() returned EOWNERDEAD\n[" + c.name +
                           "]: pthread_mutex_consistent() returned 0\n");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Data(handle)->keys[3], c.slot_after);
        EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(GetKeyShm(&handle, 3), c.slot_after); }), "")
            << "the lock is consistent again";
    }
}

TEST_F(KeyShmOwnerDeathTest, FailedRecoveryLeavesTheSlotAndReleasesTheLock) {
    struct Case {
        const char *name;
        std::function<int32_t(KeyShmHandle *)> access;
        int32_t result;
    };
    const Case cases[] = {
        {"GetKeyShm", [](KeyShmHandle *h) { return GetKeyShm(h, 3); }, -1},
        {"SetKeyShm", [](KeyShmHandle *h) { return SetKeyShm(h, 3, 31); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyShmHandle handle = FreshSegment();
        SetKeyShm(&handle, 3, 30);
        ASSERT_TRUE(LeaveDeadHolder(Data(handle)));

        FailMutexConsistent(EINVAL);
        int32_t result = -99;
        std::string out = CaptureStdout([&] { result = c.access(&handle); });
        FailMutexConsistent(0);
        EXPECT_EQ(out, std::string("[") + c.name +
                           "]: pthread_mutex_lock() returned EOWNERDEAD\n[" + c.name +
                           "]: pthread_mutex_consistent() returned 22\n");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Data(handle)->keys[3], 30);

        // Released while inconsistent, the lock can never be taken again; another
        // process gets an error at once instead of waiting for this one.
        ChildResult other = testsupport::RunChild(
            [&] {
                printf("set %d\n", SetKeyShm(&handle, 3, 32));
                return 0;
            },
            kChildTimeoutMs);
        EXPECT_FALSE(other.timed_out) << "the lock is still held";
        EXPECT_EQ(other.out, "[SetKeyShm]: pthread_mutex_lock() returned " +
                                 std::to_string(ENOTRECOVERABLE) + "\nset " +
                                 std::to_string(ENOTRECOVERABLE) + "\n");
        EXPECT_EQ(Data(handle)->keys[3], 30);
    }
}

TEST_F(KeyShmOwnerDeathTest, LockErrorLeavesTheSlotUntouched) {
    KeyShmHandle handle = FreshSegment();
    SetKeyShm(&handle, 6, 60);
    ASSERT_TRUE(LeaveDeadHolder(Data(handle)));
    // A recovering process that releases without marking the lock consistent.
    ASSERT_EQ(pthread_mutex_lock(&Data(handle)->mutex), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(&Data(handle)->mutex), 0);

    const std::string code = std::to_string(ENOTRECOVERABLE);
    int set_result = 0;
    int32_t get_result = 0;
    std::string out = CaptureStdout([&] {
        set_result = SetKeyShm(&handle, 6, 61);
        get_result = GetKeyShm(&handle, 6);
    });
    EXPECT_EQ(out, "[SetKeyShm]: pthread_mutex_lock() returned " + code +
                       "\n[GetKeyShm]: pthread_mutex_lock() returned " + code + "\n");
    EXPECT_EQ(set_result, ENOTRECOVERABLE);
    EXPECT_EQ(get_result, -1);
    EXPECT_EQ(Data(handle)->keys[6], 60);
    EXPECT_EQ(CaptureStdout(
                  [&] { EXPECT_EQ(LockShmMutex(&Data(handle)->mutex, "probe"), ENOTRECOVERABLE); }),
              "[probe]: pthread_mutex_lock() returned " + code + "\n");
}

TEST_F(KeyShmTest, InitWhileAnotherProcessHoldsTheLockLeavesItInPlace) {
    KeyShmHandle creator = FreshSegment();
    Holder holder;
    ASSERT_TRUE(StartHolder(Data(creator), &holder));

    KeyShmHandle handle;
    int shmid = -1;
    EXPECT_EQ(CaptureStdout([&] { shmid = InitKeyShm(&handle); }), kCreateFailLine);
    EXPECT_EQ(shmid, creator.shmid);

    Child reader = testsupport::StartChild([&] {
        printf("value %d\n", GetKeyShm(&handle, 2));
        return 0;
    });
    EXPECT_FALSE(testsupport::WaitForChildOutput(reader, "value", 200))
        << "the read did not wait for the holder";
    EXPECT_TRUE(ReleaseHolder(&holder, 42));
    ChildResult read = testsupport::WaitChild(&reader, kChildTimeoutMs);
    EXPECT_EQ(read.out, "value 42\n");
    KillPaused(&holder);
}

// Starts count children that wait until all of them are started and then run
// body(index) at once; none when the pipe that starts them cannot be had. A child that
// finds the pipe broken instead of released exits 1.
std::vector<Child> StartTogether(int count, const std::function<int(int)> &body) {
    int start[2];
    if (pipe(start) != 0) {
        return {};
    }
    std::vector<Child> children;
    for (int index = 0; index < count; ++index) {
        children.push_back(testsupport::StartChild([&, index] {
            close(start[1]);
            char go = 0;
            if (read(start[0], &go, 1) != 0) {
                return 1;
            }
            return body(index);
        }));
    }
    close(start[0]);
    close(start[1]);
    return children;
}

TEST_F(KeyShmTest, SeveralWritersLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int32_t kRounds = 20000;
    constexpr uint32_t kCounter = 11;
    // The writers start together on no segment at all and race to create it.
    std::vector<Child> writers = StartTogether(kWriters, [](int w) {
        KeyShmHandle handle;
        WaitForTheCreationLockWithoutEnd();
        if (InitKeyShm(&handle) < 0) {
            return 2;
        }
        auto *data = static_cast<KeyShmData *>(handle.addr);
        const uint32_t own = static_cast<uint32_t>(w);
        for (int32_t round = 1; round <= kRounds; ++round) {
            if (SetKeyShm(&handle, own, round) != 0 || GetKeyShm(&handle, own) != round) {
                return 3;
            }
            if (LockShmMutex(&data->mutex, "writer") != 0) {
                return 4;
            }
            data->keys[kCounter] += 1;
            UnlockShmMutex(&data->mutex, "writer");
        }
        return 0;
    });
    ASSERT_EQ(writers.size(), size_t{kWriters});
    for (Child &writer : writers) {
        ChildResult result = testsupport::WaitChild(&writer, 120000);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    }

    KeyShmHandle handle;
    CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
    for (uint32_t index = 0; index < 16; ++index) {
        int32_t expected = index < kWriters ? kRounds : 0;
        if (index == kCounter) {
            expected = kWriters * kRounds;
        } else if (index == 12) {
            expected = -1;
        }
        EXPECT_EQ(GetKeyShm(&handle, index), expected) << "index " << index;
    }
}

// --- Creation: a creator killed or stopped on its way from shmget to a usable mutex ----

// Polls until `count` processes wait for the creation lock.
bool WaitForCreationLockWaiters(int count) {
    for (int waited = 0; waited < kChildTimeoutMs; waited += 5) {
        if (CreationLockWaiters() == count) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

// What the segment must look like after any start-up: its size and permissions as
// created, its mutex robust and process-shared.
void ExpectSegmentIdentity(const KeyShmHandle &handle) {
    shmid_ds info{};
    ASSERT_EQ(shmctl(handle.shmid, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, sizeof(KeyShmData));
    EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);
    EXPECT_TRUE(ShmMutexKindIsRobustShared(&Data(handle)->mutex));
}

TEST_F(KeyShmTest, CreatorKilledAtEachStageLeavesWhatTheNextInitMendsOnce) {
    struct Case {
        CreatorStage stage;
        bool segment_left; // the killed creator had created the segment
        int inits;         // mutex initialisations by the next InitKeyShm
    };
    const Case cases[] = {
        {CreatorStage::kBeforeLock, false, 1},    {CreatorStage::kBeforeCreate, false, 1},
        {CreatorStage::kBeforeAttach, true, 1},   {CreatorStage::kBeforeMutexInit, true, 1},
        {CreatorStage::kAfterMutexInit, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(StageName(c.stage));
        ASSERT_EQ(EnterPrivateIpc(), "");
        StoppedCreator creator;
        ASSERT_TRUE(StartStoppedCreator(c.stage, &creator));
        EXPECT_EQ(CreationLockValue(), c.stage == CreatorStage::kBeforeLock ? 0 : 1);
        KillPaused(&creator);
        EXPECT_EQ(CreationLockValue(), 0) << "the kernel frees the killed creator's lock";
        EXPECT_EQ(shmget(kKeyShmKey, 0, 0) != -1, c.segment_left);

        KeyShmHandle handle;
        ResetMutexInitCalls();
        EXPECT_EQ(CaptureStdout([&] { EXPECT_GE(InitKeyShm(&handle), 0); }),
                  c.segment_left ? kCreateFailLine : "");
        EXPECT_EQ(MutexInitCalls(), c.inits);
        ASSERT_NE(handle.addr, kInvalidAddr);
        EXPECT_TRUE(MutexIsFreshRobustShared(&Data(handle)->mutex));
        ExpectSegmentIdentity(handle);
        EXPECT_EQ(Snapshot(handle), SlotBytes{});

        KeyShmHandle again;
        ResetMutexInitCalls();
        EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(InitKeyShm(&again), handle.shmid); }),
                  kCreateFailLine);
        EXPECT_EQ(MutexInitCalls(), 0) << "mended once, never again";
        EXPECT_EQ(CaptureStdout([&] {
                      EXPECT_EQ(SetKeyShm(&handle, 3, 33), 0);
                      EXPECT_EQ(GetKeyShm(&again, 3), 33);
                  }),
                  "");
        UninitKeyShm(&again);
        UninitKeyShm(&handle);
    }
}

// Only creation and the repair of a blank mutex wait for a creator at work; a segment
// whose mutex is ready is attached while the creator still holds the creation lock.
TEST_F(KeyShmTest, OnlyCreationAndRepairWaitForALiveCreatorHoldingTheLock) {
    struct Case {
        CreatorStage stage;
        bool waits;
    };
    const Case cases[] = {{CreatorStage::kBeforeCreate, true},
                          {CreatorStage::kBeforeAttach, true},
                          {CreatorStage::kBeforeMutexInit, true},
                          {CreatorStage::kAfterMutexInit, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(StageName(c.stage));
        ASSERT_EQ(EnterPrivateIpc(), "");
        StoppedCreator creator;
        ASSERT_TRUE(StartStoppedCreator(c.stage, &creator));
        Child attacher = testsupport::StartChild([] {
            KeyShmHandle handle;
            ResetMutexInitCalls();
            const int shmid = InitKeyShm(&handle);
            printf("attached %d inits %d\n", shmid >= 0 ? 1 : 0, MutexInitCalls());
            return 0;
        });
        const std::string attached_line = kCreateFailLine + "attached 1 inits 0\n";
        if (c.waits) {
            EXPECT_TRUE(WaitForCreationLockWaiters(1));
            EXPECT_FALSE(testsupport::ChildHasEnded(attacher))
                << "the attach went on while the creator was at work";
        } else {
            ChildResult attached = testsupport::WaitChild(&attacher, kChildTimeoutMs);
            EXPECT_EQ(attached.out, attached_line);
            EXPECT_EQ(CreationLockValue(), 1) << "the creator still holds the lock";
        }

        ChildResult created = ResumeCreator(&creator);
        EXPECT_EQ(created.out, "stopped\ncreated 1\n");
        EXPECT_EQ(created.exit_status, 0);
        if (c.waits) {
            ChildResult attached = testsupport::WaitChild(&attacher, kChildTimeoutMs);
            EXPECT_EQ(attached.out, attached_line);
            EXPECT_EQ(attached.exit_status, 0);
        }

        KeyShmHandle handle;
        CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
        EXPECT_TRUE(MutexIsFreshRobustShared(&Data(handle)->mutex));
        ExpectSegmentIdentity(handle);
        UninitKeyShm(&handle);
    }
}

TEST_F(KeyShmTest, ProcessesRacingAfterAKilledCreatorMendTheMutexOnce) {
    constexpr int kProcesses = 8;
    constexpr int32_t kRounds = 2000;
    constexpr uint32_t kCounter = 11;
    const CreatorStage stages[] = {CreatorStage::kBeforeAttach, CreatorStage::kBeforeMutexInit};
    for (CreatorStage stage : stages) {
        SCOPED_TRACE(StageName(stage));
        ASSERT_EQ(EnterPrivateIpc(), "");
        StoppedCreator creator;
        ASSERT_TRUE(StartStoppedCreator(stage, &creator));
        KillPaused(&creator);

        std::vector<Child> racers = StartTogether(kProcesses, [](int p) {
            KeyShmHandle handle;
            ResetMutexInitCalls();
            WaitForTheCreationLockWithoutEnd();
            if (InitKeyShm(&handle) < 0) {
                return 2;
            }
            const int inits = MutexInitCalls();
            auto *data = static_cast<KeyShmData *>(handle.addr);
            for (int32_t round = 1; round <= kRounds; ++round) {
                if (SetKeyShm(&handle, static_cast<uint32_t>(p), round) != 0 ||
                    LockShmMutex(&data->mutex, "racer") != 0) {
                    return 3;
                }
                data->keys[kCounter] += 1;
                UnlockShmMutex(&data->mutex, "racer");
            }
            printf("inits %d\n", inits);
            return 0;
        });
        ASSERT_EQ(racers.size(), size_t{kProcesses});
        int inits = 0;
        for (Child &racer : racers) {
            ChildResult result = testsupport::WaitChild(&racer, 120000);
            EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
            const size_t at = result.out.find("inits ");
            ASSERT_NE(at, std::string::npos) << result.out;
            inits += atoi(result.out.c_str() + at + 6);
        }
        EXPECT_EQ(inits, 1) << "the blank mutex is initialised exactly once";

        KeyShmHandle handle;
        CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
        ExpectSegmentIdentity(handle);
        for (uint32_t index = 0; index < 12; ++index) {
            const int32_t expected = index == kCounter    ? kProcesses * kRounds
                                     : index < kProcesses ? kRounds
                                                          : 0;
            EXPECT_EQ(GetKeyShm(&handle, index), expected) << "index " << index;
        }
        UninitKeyShm(&handle);
    }
}

TEST_F(KeyShmOwnerDeathTest, MendedMutexRecoversADeadHolder) {
    StoppedCreator creator;
    ASSERT_TRUE(StartStoppedCreator(CreatorStage::kBeforeMutexInit, &creator));
    KillPaused(&creator);
    KeyShmHandle handle;
    CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
    SetKeyShm(&handle, 1, 10);
    ASSERT_TRUE(LeaveDeadHolder(Data(handle)));

    int32_t value = 0;
    EXPECT_EQ(CaptureStdout([&] { value = GetKeyShm(&handle, 1); }),
              "[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD\n"
              "[GetKeyShm]: pthread_mutex_consistent() returned 0\n");
    EXPECT_EQ(value, 10);
}

} // namespace

namespace {

// A lock that is not to be had: held by a live process that never lets go, or a lock word
// naming an owner that no process has. Each operation gives up after the bound with its
// line: GetKeyShm and SetKeyShm fail as on an unattached segment, LockShmMutex reports the
// time-out; the slot is untouched and the lock word left as it was.
struct NotToBeHad {
    const char *name;
    bool live_holder; // else a made-up owner in the lock word
};
const NotToBeHad kNotToBeHad[] = {{"LiveHolder", true}, {"MadeUpOwner", false}};

class KeyShmLockNotToBeHadTest : public KeyShmTest,
                                 public testing::WithParamInterface<NotToBeHad> {};

TEST_P(KeyShmLockNotToBeHadTest, EachOperationGivesUpAfterTheBound) {
    KeyShmHandle handle = FreshSegment();
    SetKeyShm(&handle, 3, 30);
    Holder holder;
    if (GetParam().live_holder) {
        ASSERT_TRUE(StartHolder(Data(handle), &holder));
    } else {
        Data(handle)->mutex.__data.__lock = static_cast<int>(0xbffffff0u);
    }
    const int lock_word = Data(handle)->mutex.__data.__lock;
    ChildResult access = AccessEveryWay(handle);
    EXPECT_FALSE(access.timed_out) << "an access hung";
    EXPECT_EQ(access.out, "[GetKeyShm]: lock not taken: timed out\n"
                          "[SetKeyShm]: lock not taken: timed out\n"
                          "[probe]: lock not taken: timed out\nget -1 set -1 lock " +
                              std::to_string(ETIMEDOUT) + "\n");
    EXPECT_EQ(Data(handle)->keys[3], 30);
    EXPECT_EQ(Data(handle)->mutex.__data.__lock & FUTEX_TID_MASK, lock_word & FUTEX_TID_MASK);
    KillPaused(&holder);
}

INSTANTIATE_TEST_SUITE_P(Ways, KeyShmLockNotToBeHadTest, testing::ValuesIn(kNotToBeHad),
                         testsupport::kCaseName);

} // namespace
