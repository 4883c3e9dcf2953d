// DropKeyShmPrivileges from each kind of start: root as it comes, with groups, with the
// capabilities kept over a change of uid, a user with capabilities, a plain user, and
// root of user namespaces with and without the unprivileged id. Each case runs in a
// child, which reports what it ended as.
#include "key_shm.h"

#include "keyshm_test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using testsupport::ChildResult;

// Each prepares the child's start: "" or why it could not.
std::string AsItComes() {
    return "";
}

std::string WithGroups() {
    const gid_t groups[] = {0, 4, 27};
    return setgroups(3, groups) == 0 ? "" : std::string("setgroups: ") + strerror(errno);
}

// Capabilities survive the change of uid, and the change does not clear them.
std::string KeepingCapabilities() {
    return prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NO_SETUID_FIXUP, 0, 0, 0) == 0
               ? ""
               : std::string("securebits: ") + strerror(errno);
}

// kIntruderUid in every id, with every capability root had still effective.
std::string UserWithCapabilities() {
    const uid_t id = kIntruderUid;
    if (KeepingCapabilities() != "" || setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 ||
        setresuid(id, id, id) != 0) {
        return std::string("becoming a user with capabilities: ") + strerror(errno);
    }
    return "";
}

std::string PlainUser() {
    return BecomeUser(kIntruderUid);
}

// Root of kIntruderUid's own namespace (which maps root alone onto that user), and of one
// that maps root and kIntruderUid but not the unprivileged id.
std::string RootOfAUsersOwnNamespace() {
    if (std::string why = PlainUser(); !why.empty()) {
        return why;
    }
    // Its /proc files are its own again (a change of uid made them root's).
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return testsupport::EnterPrivateNamespaces(testsupport::kPrivateIpc);
}

std::string RootOfANamespaceWithoutNobody() {
    const std::string user = std::to_string(kIntruderUid);
    return EnterUserNamespaceMapping("0 0 1\n" + user + " " + user + " 1\n");
}

struct Case {
    const char *name;
    std::string (*start)();
    std::string credentials; // after; "" for unchanged
    std::string out;         // what the call prints
    int result;
    bool no_new_privs;
};

const std::string kNotGivenUp = "[DropKeyShmPrivileges]: root not given up: ";

const Case kCases[] = {
    {"Root", AsItComes, UnprivilegedCredentials(), "", 0, true},
    {"RootWithGroups", WithGroups, UnprivilegedCredentials(), "", 0, true},
    {"RootKeepingCapabilities", KeepingCapabilities, UnprivilegedCredentials(), "", 0, true},
    {"UserWithCapabilities", UserWithCapabilities, UserCredentials(kIntruderUid), "", 0, true},
    {"PlainUser", PlainUser, "", "", 0, false},
    {"RootOfAUsersOwnNamespace", RootOfAUsersOwnNamespace, "", "", 0, false},
    {"RootOfANamespaceWithoutNobody", RootOfANamespaceWithoutNobody, "",
     kNotGivenUp + "setresgid: Invalid argument\n", -1, false},
};

class DropKeyShmPrivilegesTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (std::string why = SecondUserProblem(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

TEST_P(DropKeyShmPrivilegesTest, EndsWithoutRootOrSaysWhy) {
    const Case &c = GetParam();
    ChildResult result = testsupport::RunChild([&] {
        if (std::string why = c.start(); !why.empty()) {
            testsupport::SkipInChild(why);
        }
        const std::string before = Credentials(getpid());
        const int rc = DropKeyShmPrivileges();
        const std::string after = Credentials(getpid());
        printf("result %d\n%s", rc, after == before ? "unchanged\n" : after.c_str());
        printf("no_new_privs %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
        if (rc == 0 && after != before && setuid(0) == 0) {
            printf("root had back\n");
        }
        return 0;
    });
    SKIP_IF_CHILD_SKIPPED(result);
    const std::string credentials = c.credentials.empty() ? "unchanged\n" : c.credentials;
    EXPECT_EQ(result.out, c.out + "result " + std::to_string(c.result) + "\n" + credentials +
                              "no_new_privs " + (c.no_new_privs ? "1" : "0") + "\n");
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Starts, DropKeyShmPrivilegesTest, testing::ValuesIn(kCases),
                         testsupport::kCaseName);

} // namespace
