#include "key_shm.h"

#include "keyshm_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// Recovery from a holder that died needs robust mutexes that the kernel really
// releases when their owner dies.
class KeyShmOwnerDeathTest : public KeyShmTest {
  protected:
    void SetUp() override {
        KeyShmTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string problem = RobustMutexProblem();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
    }
};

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
    Child child = StartChild([&] {
        int set_result = SetKeyShm(&handle, 16, 5);
        int32_t get_result = GetKeyShm(&handle, 20);
        return set_result == EINVAL && get_result == -1 ? 1 : 0;
    });
    int32_t outcome = 0;
    EXPECT_TRUE(AwaitChild(&child, kChildTimeoutMs, &outcome)) << "the access waited for the lock";
    EXPECT_EQ(outcome, 1);
    StopChild(&child);
    KillHolder(&holder);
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

TEST_F(KeyShmTest, AttachWaitsForTheCreatorToInitialiseTheMutex) {
    int shmid = CreateBareSegment(sizeof(KeyShmData));
    ASSERT_GE(shmid, 0) << strerror(errno);
    auto *data = static_cast<KeyShmData *>(shmat(shmid, nullptr, 0));
    ASSERT_NE(static_cast<void *>(data), kInvalidAddr);
    data->keys[0] = 7;

    Child child = StartChild([] {
        KeyShmHandle handle;
        if (InitKeyShm(&handle) < 0) {
            return -100;
        }
        return GetKeyShm(&handle, 0);
    });
    int32_t value = 0;
    EXPECT_FALSE(AwaitChild(&child, 100, &value)) << "the attach went on while the mutex was blank";

    // What the creator does after its shmget.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&data->mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    EXPECT_TRUE(AwaitChild(&child, kChildTimeoutMs, &value));
    EXPECT_EQ(value, 7);
    StopChild(&child);
}

TEST_F(KeyShmTest, AttachGivesUpWaitingForAMutexNeverInitialised) {
    int shmid = CreateBareSegment(sizeof(KeyShmData));
    ASSERT_GE(shmid, 0) << strerror(errno);
    KeyShmHandle handle;
    int result = -1;
    EXPECT_EQ(CaptureStdout([&] { result = InitKeyShm(&handle); }), kCreateFailLine);
    EXPECT_EQ(result, shmid);
    ASSERT_NE(handle.addr, kInvalidAddr);
    std::array<unsigned char, sizeof(KeyShmData)> bytes;
    memcpy(bytes.data(), handle.addr, bytes.size());
    EXPECT_EQ(bytes, decltype(bytes){}) << "the attaching side touched the mutex";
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
        Holder holder;
        ASSERT_TRUE(StartHolder(Data(handle), &holder));
        KillHolder(&holder);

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
        Holder holder;
        ASSERT_TRUE(StartHolder(Data(handle), &holder));
        KillHolder(&holder);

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
        Child other = StartChild([&] { return SetKeyShm(&handle, 3, 32); });
        int32_t other_result = 0;
        EXPECT_TRUE(AwaitChild(&other, kChildTimeoutMs, &other_result)) << "the lock is still held";
        EXPECT_EQ(other_result, ENOTRECOVERABLE);
        StopChild(&other);
        EXPECT_EQ(Data(handle)->keys[3], 30);
    }
}

TEST_F(KeyShmOwnerDeathTest, LockErrorLeavesTheSlotUntouched) {
    KeyShmHandle handle = FreshSegment();
    SetKeyShm(&handle, 6, 60);
    Holder holder;
    ASSERT_TRUE(StartHolder(Data(handle), &holder));
    KillHolder(&holder);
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

    Child reader = StartChild([&] { return GetKeyShm(&handle, 2); });
    int32_t value = 0;
    EXPECT_FALSE(AwaitChild(&reader, 200, &value)) << "the read did not wait for the holder";
    EXPECT_TRUE(ReleaseHolder(&holder, 42));
    EXPECT_TRUE(AwaitChild(&reader, kChildTimeoutMs, &value));
    EXPECT_EQ(value, 42);
    StopChild(&reader);
    KillHolder(&holder);
}

TEST_F(KeyShmTest, SeveralWritersLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int32_t kRounds = 20000;
    constexpr uint32_t kCounter = 11;
    int start[2];
    ASSERT_EQ(pipe(start), 0);

    // The writers start together on no segment at all and race to create it.
    std::vector<Child> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(StartChild([&, w]() -> int32_t {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            close(start[1]);
            char go = 0;
            if (read(start[0], &go, 1) != 0) {
                return -1;
            }
            KeyShmHandle handle;
            if (InitKeyShm(&handle) < 0) {
                return -2;
            }
            auto *data = static_cast<KeyShmData *>(handle.addr);
            const uint32_t own = static_cast<uint32_t>(w);
            for (int32_t round = 1; round <= kRounds; ++round) {
                if (SetKeyShm(&handle, own, round) != 0 || GetKeyShm(&handle, own) != round) {
                    return -3;
                }
                if (LockShmMutex(&data->mutex, "writer") != 0) {
                    return -4;
                }
                data->keys[kCounter] += 1;
                UnlockShmMutex(&data->mutex, "writer");
            }
            return 0;
        }));
    }
    close(start[0]);
    close(start[1]);
    for (Child &writer : writers) {
        int32_t result = -100;
        EXPECT_TRUE(AwaitChild(&writer, 120000, &result));
        EXPECT_EQ(result, 0);
        StopChild(&writer);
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

} // namespace
