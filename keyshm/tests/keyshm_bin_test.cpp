// The keyshm program as a user runs it: output, exit status and what it leaves in the
// segment, on a fresh segment, an existing one and one it cannot attach.
#include "key_shm.h"

#include "keyshm_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::CaptureStdout;
using testsupport::ChildResult;

const std::string kSize = std::to_string(sizeof(KeyShmData));
const std::string kFreshHead = "init shm\nread params\n";
const std::string kExistingHead =
    "init shm\n[InitKeyShm]: create shm fail : File exists, size " + kSize + "\nread params\n";
const std::string kUnattachedHead =
    "init shm\n[InitKeyShm]: create shm fail : File exists, size " + kSize +
    "\n[InitKeyShm]: shmget failed, error is Invalid argument, size " + kSize + "\nread params\n";

using Slots = std::array<int32_t, 16>; // indices 0 to 15; index 12 reads -1

struct Case {
    std::vector<std::string> args;
    std::string body;                                  // what follows the head lines
    std::vector<std::pair<uint32_t, int32_t>> changes; // slots that differ afterwards
};

std::string ListLines(const Slots &slots) {
    std::string lines;
    for (int key = 0; key < 12; ++key) {
        lines += "key " + std::to_string(key) + " value " + std::to_string(slots[key]) + "\n";
    }
    return lines;
}

std::string Describe(const std::vector<std::string> &args) {
    std::string text = "keyshm";
    for (const std::string &arg : args) {
        text += " '" + arg + "'";
    }
    return text;
}

Slots ReadSlots(KeyShmHandle *handle) {
    Slots slots;
    for (uint32_t index = 0; index < slots.size(); ++index) {
        slots[index] = GetKeyShm(handle, index);
    }
    return slots;
}

// Looks at the segment's mutex as the program left it, without InitKeyShm.
bool ProgramLeftARobustSharedMutex() {
    const int shmid = shmget(kKeyShmKey, 0, 0);
    void *addr = shmid == -1 ? reinterpret_cast<void *>(-1) : shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        return false;
    }
    const bool robust = ShmMutexKindIsRobustShared(&static_cast<KeyShmData *>(addr)->mutex);
    shmdt(addr);
    return robust;
}

class KeyshmProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string problem = EnterPrivateIpc();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
    }

    // Runs each case in a namespace of its own, after `prepare` has set up the segment
    // and returned the slots it holds, and checks output, status and the slots after.
    void RunCases(const std::vector<Case> &cases, const std::string &head,
                  const std::function<Slots()> &prepare) {
        for (const Case &c : cases) {
            SCOPED_TRACE(Describe(c.args));
            ASSERT_EQ(EnterPrivateIpc(), "");
            Slots expected = prepare();
            ChildResult run = RunKeyshm(c.args);
            EXPECT_EQ(run.out, head + c.body);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.exit_status, 0);
            for (const auto &[index, value] : c.changes) {
                expected[index] = value;
            }
            EXPECT_TRUE(ProgramLeftARobustSharedMutex());
            KeyShmHandle handle;
            CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
            EXPECT_EQ(ReadSlots(&handle), expected);
        }
    }
};

const std::string kOutOf12 = "key 12 out of range [0-12)\n";

TEST_F(KeyshmProgramTest, EveryModeOnAFreshSegment) {
    Slots zero{};
    zero[12] = -1;
    const std::vector<Case> cases = {
        {{}, ListLines(zero), {}},
        {{"3"}, "key 3 value 0\n", {}},
        {{"abc"}, "key 0 value 0\n", {}},
        {{" +11"}, "key 11 value 0\n", {}},
        {{"12"}, kOutOf12, {}},
        {{"-1"}, "key -1 out of range [0-12)\n", {}},
        {{"2147483648"}, "key 2147483647 out of range [0-12)\n", {}},
        {{"-99999999999999999999"}, "key -2147483648 out of range [0-12)\n", {}},
        {{"5", "-2"}, "key 5 value 0 => -2\n", {{5, -2}}},
        {{"3", "7", "9"}, "key 3 value 0 => 7\n", {{3, 7}}},
        {{"0", "2147483647"}, "key 0 value 0 => 2147483647\n", {{0, 2147483647}}},
        {{"4", "99999999999"}, "key 4 value 0 => 2147483647\n", {{4, 2147483647}}},
        {{"11", "-2147483649"}, "key 11 value 0 => -2147483648\n", {{11, INT32_MIN}}},
        {{"12", "5"}, kOutOf12, {}},
        {{"13", "5"}, "key 13 out of range [0-12)\n", {}},
    };
    RunCases(cases, kFreshHead, [&] { return zero; });
}

TEST_F(KeyshmProgramTest, EveryModeOnAnExistingSegment) {
    auto prepare = [] {
        KeyShmHandle handle;
        InitKeyShm(&handle);
        for (uint32_t index = 0; index < 16; ++index) {
            SetKeyShm(&handle, index, 100 + static_cast<int32_t>(index));
        }
        Slots slots = ReadSlots(&handle);
        UninitKeyShm(&handle);
        return slots;
    };
    Slots filled = prepare();
    const std::vector<Case> cases = {
        {{}, ListLines(filled), {}},
        {{"3"}, "key 3 value 103\n", {}},
        {{"x"}, "key 0 value 100\n", {}},
        {{"12"}, kOutOf12, {}},
        {{"7", "-5"}, "key 7 value 107 => -5\n", {{7, -5}}},
        {{"3", "x"}, "key 3 value 103 => 0\n", {{3, 0}}},
        {{"11", "11", "ignored"}, "key 11 value 111 => 11\n", {{11, 11}}},
        {{"12", "5"}, kOutOf12, {}},
        {{"-1", "5"}, "key -1 out of range [0-12)\n", {}},
    };
    RunCases(cases, kExistingHead, prepare);
}

TEST_F(KeyshmProgramTest, EveryModeOnASegmentItCannotAttach) {
    const std::string invalid_get = "[GetKeyShm] invalid addr\n";
    const std::string invalid_uninit = "[UninitKeyShm] invalid addr\n";
    std::string list;
    for (int key = 0; key < 12; ++key) {
        list += invalid_get + "key " + std::to_string(key) + " value -1\n";
    }
    const std::vector<Case> cases = {
        {{}, list + invalid_uninit, {}},
        {{"3"}, invalid_get + "key 3 value -1\n" + invalid_uninit, {}},
        {{"3", "7"},
         invalid_get + "[SetKeyShm] invalid addr\n" + invalid_get + "key 3 value -1 => -1\n" +
             invalid_uninit,
         {}},
        {{"12"}, kOutOf12 + invalid_uninit, {}},
        {{"12", "5"}, kOutOf12 + invalid_uninit, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Describe(c.args));
        ASSERT_EQ(EnterPrivateIpc(), "");
        int shmid = CreateBareSegment(8);
        ASSERT_GE(shmid, 0) << strerror(errno);
        ChildResult run = RunKeyshm(c.args);
        EXPECT_EQ(run.out, kUnattachedHead + c.body);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);

        void *addr = shmat(shmid, nullptr, 0);
        ASSERT_NE(addr, reinterpret_cast<void *>(-1));
        std::array<unsigned char, 8> bytes{};
        memcpy(bytes.data(), addr, bytes.size());
        EXPECT_EQ(bytes, (std::array<unsigned char, 8>{})) << "the small segment was written";
        shmdt(addr);
    }
}

// A creator killed between its shmget and its mutex initialisation: keyshm mends the
// mutex and prints what it prints on any existing segment.
TEST_F(KeyshmProgramTest, EveryModeOnASegmentWhoseCreatorWasKilled) {
    Slots zero{};
    zero[12] = -1;
    const std::vector<Case> cases = {
        {{}, ListLines(zero), {}},
        {{"3"}, "key 3 value 0\n", {}},
        {{"5", "-2"}, "key 5 value 0 => -2\n", {{5, -2}}},
        {{"12"}, kOutOf12, {}},
    };
    RunCases(cases, kExistingHead, [&] {
        StoppedCreator creator;
        EXPECT_TRUE(StartStoppedCreator(CreatorStage::kBeforeMutexInit, &creator));
        KillPaused(&creator);
        return zero;
    });
}

// keyshm 3 7 when the creation lock cannot be had: only creation and the repair of a
// blank mutex need it. They give up with the reason (after the time limit when the lock
// is held), and the run then reads as one on a segment it cannot attach; a ready segment
// is attached and changed as always.
enum class Segment { kNone, kBlank, kReady };

const std::string kInvalidChange =
    "[GetKeyShm] invalid addr\n[SetKeyShm] invalid addr\n[GetKeyShm] invalid addr\n"
    "key 3 value -1 => -1\n[UninitKeyShm] invalid addr\n";

std::string LockLine(const std::string &reason) {
    return "[InitKeyShm]: creation lock not taken: " + reason + "\n";
}

// What keyshm 3 7 prints on each kind of segment when the lock is not to be had.
std::string WithoutTheLock(Segment segment, const std::string &reason) {
    switch (segment) {
    case Segment::kNone:
        return "init shm\n" + LockLine(reason) + "read params\n" + kInvalidChange;
    case Segment::kBlank:
        return "init shm\n[InitKeyShm]: create shm fail : File exists, size " + kSize + "\n" +
               LockLine(reason) + "[InitKeyShm]: mutex not initialised, segment not used\n" +
               "read params\n" + kInvalidChange;
    case Segment::kReady:
        break;
    }
    return kExistingHead + "key 3 value 30 => 7\n";
}

// Creates the segment as the case needs it, key 3 holding 30; "" or what failed.
std::string PrepareSegment(Segment segment) {
    if (segment == Segment::kNone) {
        return "";
    }
    const int shmid = segment == Segment::kBlank ? CreateBareSegment(sizeof(KeyShmData))
                                                 : CreateSegmentWithoutTheLock();
    void *addr = shmid == -1 ? reinterpret_cast<void *>(-1) : shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        return std::string("creating the segment: ") + strerror(errno);
    }
    static_cast<KeyShmData *>(addr)->keys[3] = 30;
    shmdt(addr);
    return "";
}

// What the run must have left: no segment, the blank mutex and key 3 untouched, or key 3
// changed.
void ExpectSegmentAfter(Segment segment) {
    const int shmid = shmget(kKeyShmKey, 0, 0);
    if (segment == Segment::kNone) {
        EXPECT_EQ(shmid, -1) << "a segment was created without the lock";
        return;
    }
    auto *data = static_cast<KeyShmData *>(shmat(shmid, nullptr, 0));
    ASSERT_NE(static_cast<void *>(data), reinterpret_cast<void *>(-1)) << strerror(errno);
    EXPECT_EQ(ShmMutexIsBlank(&data->mutex), segment == Segment::kBlank);
    EXPECT_EQ(data->keys[3], segment == Segment::kBlank ? 30 : 7);
    shmdt(data);
}

const char *SegmentName(Segment segment) {
    switch (segment) {
    case Segment::kNone:
        return "NoSegment";
    case Segment::kBlank:
        return "BlankMutex";
    case Segment::kReady:
        break;
    }
    return "ReadySegment";
}

struct LockCase {
    const char *name;
    std::string (*problem)(); // why the case cannot run here ("" when it can), or null
    std::string (*block)();   // takes the lock away from keyshm: "" or what failed
    const char *reason;       // keyshm's reason
    bool as_other_user;       // keyshm runs as kOtherUid
};

const LockCase kLockCases[] = {
    {"SemaphoreLeftHeld", nullptr, LeaveCreationLockHeld, "timed out", false},
    {"NoSemaphoreSetsLeft", nullptr, UseUpSemaphoreSets, "No space left on device", false},
    {"SetPrivateToAnotherUser", SecondUserProblem, MakeLockSetPrivateToIntruder,
     "Permission denied", true},
};

class KeyshmWithoutTheLockTest : public KeyshmProgramTest,
                                 public testing::WithParamInterface<LockCase> {};

TEST_P(KeyshmWithoutTheLockTest, OnlyCreationAndRepairNeedIt) {
    const LockCase &c = GetParam();
    if (c.problem != nullptr) {
        if (std::string why = c.problem(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    for (Segment segment : {Segment::kNone, Segment::kBlank, Segment::kReady}) {
        SCOPED_TRACE(SegmentName(segment));
        ASSERT_EQ(EnterPrivateIpc(), "");
        ASSERT_EQ(c.block(), "");
        ASSERT_EQ(PrepareSegment(segment), "");
        testsupport::RunOptions options;
        if (c.as_other_user) {
            options.setup = [] { return BecomeUser(kOtherUid); };
        }
        ChildResult run = RunKeyshm({"3", "7"}, options);
        EXPECT_FALSE(run.timed_out) << "keyshm hung";
        EXPECT_EQ(run.out, WithoutTheLock(segment, c.reason));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
        ExpectSegmentAfter(segment);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, KeyshmWithoutTheLockTest, testing::ValuesIn(kLockCases),
                         testsupport::kCaseName);

// A creator stopped with SIGSTOP while it holds the creation lock: keyshm gives up on
// creation and repair after the time limit and attaches a ready segment at once; once the
// creator is killed, the kernel frees the lock and keyshm carries on as usual.
TEST_F(KeyshmProgramTest, CreatorStoppedHoldingTheLockDelaysOnlyCreationAndRepair) {
    struct Case {
        CreatorStage stage;
        Segment segment;  // what the stopped creator has made so far
        std::string head; // of the run after its death
    };
    const Case cases[] = {
        {CreatorStage::kBeforeCreate, Segment::kNone, kFreshHead},
        {CreatorStage::kBeforeMutexInit, Segment::kBlank, kExistingHead},
        {CreatorStage::kAfterMutexInit, Segment::kReady, kExistingHead},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(StageName(c.stage));
        ASSERT_EQ(EnterPrivateIpc(), "");
        StoppedCreator creator;
        ASSERT_TRUE(StartStoppedCreator(c.stage, &creator));
        ASSERT_EQ(kill(creator.child.pid, SIGSTOP), 0);
        siginfo_t stopped{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(creator.child.pid), &stopped, WSTOPPED | WNOWAIT),
                  0);

        ChildResult run = RunKeyshm({"3", "7"});
        EXPECT_FALSE(run.timed_out) << "keyshm hung";
        const std::string expected = c.segment == Segment::kReady
                                         ? kExistingHead + "key 3 value 0 => 7\n"
                                         : WithoutTheLock(c.segment, "timed out");
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.exit_status, 0);

        KillPaused(&creator);
        ChildResult after = RunKeyshm({"3", "8"});
        const std::string old_value = c.segment == Segment::kReady ? "7" : "0";
        EXPECT_EQ(after.out, c.head + "key 3 value " + old_value + " => 8\n");
        EXPECT_EQ(after.exit_status, 0);
        EXPECT_TRUE(ProgramLeftARobustSharedMutex());
    }
}

// A mutex written by another process with a kind on which glibc's lock aborts: keyshm
// reports it at each access and ends as usual.
TEST_F(KeyshmProgramTest, MutexOfAnotherKindIsReportedNotLocked) {
    KeyShmHandle handle;
    CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
    SetKeyShm(&handle, 3, 30);
    CraftMutex(&static_cast<KeyShmData *>(handle.addr)->mutex, 0xb0, DeadPid());

    ChildResult run = RunKeyshm({"3", "7"});
    const std::string kind = "mutex kind 0xb0 is not robust and process-shared\n";
    EXPECT_EQ(run.out, kExistingHead + "[GetKeyShm]: " + kind + "[SetKeyShm]: " + kind +
                           "[GetKeyShm]: " + kind + "key 3 value -1 => -1\n");
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(static_cast<KeyShmData *>(handle.addr)->keys[3], 30);
}

using KeyshmProgramOwnerDeathTest = WithOwnerDeath<KeyshmProgramTest>;

TEST_F(KeyshmProgramOwnerDeathTest, LockRecoveryLinesComeBeforeTheKeyLine) {
    KeyShmHandle handle;
    CaptureStdout([&] { ASSERT_GE(InitKeyShm(&handle), 0); });
    SetKeyShm(&handle, 2, 20);
    ASSERT_TRUE(LeaveDeadHolder(static_cast<KeyShmData *>(handle.addr)));

    ChildResult run = RunKeyshm({"2", "21"});
    EXPECT_EQ(run.out, kExistingHead + "[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD\n"
                                       "[GetKeyShm]: pthread_mutex_consistent() returned 0\n"
                                       "key 2 value 20 => 21\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(GetKeyShm(&handle, 2), 21);
}

} // namespace

// Root that cannot give up root (a user namespace that maps root and a user, but not the
// unprivileged id) does not attach: the line saying why, then the run of an unattached
// segment, and no segment made.
TEST_F(KeyshmProgramTest, RootThatCannotGiveUpRootDoesNotAttach) {
    if (std::string why = SecondUserProblem(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string user = std::to_string(kIntruderUid);
    testsupport::RunOptions options;
    options.setup = [&] {
        return EnterUserNamespaceMapping("0 0 1\n" + user + " " + user + " 1\n");
    };
    ChildResult run = RunKeyshm({"3", "7"}, options);
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.out, "init shm\n[DropKeyShmPrivileges]: root not given up: setresgid: Invalid "
                       "argument\nread params\n" +
                           kInvalidChange);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    ExpectSegmentAfter(Segment::kNone);
}
