#include "keyshm_tool.h"

#include "key_shm.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kFirstKey = 0;
constexpr int32_t kKeyLimit = 12; // keys 0 to 11 are reachable from the command line

bool KeyInRange(int32_t key) {
    if (key < kFirstKey || key >= kKeyLimit) {
        printf("key %d out of range [%d-%d)\n", key, kFirstKey, kKeyLimit);
        return false;
    }
    return true;
}

void ChangeKey(KeyShmHandle *handle, const char *key_text, const char *value_text) {
    int32_t key = ParseKeyShmArg(key_text);
    int32_t value = ParseKeyShmArg(value_text);
    if (!KeyInRange(key)) {
        return;
    }
    int32_t old_value = GetKeyShm(handle, static_cast<uint32_t>(key));
    SetKeyShm(handle, static_cast<uint32_t>(key), value);
    int32_t new_value = GetKeyShm(handle, static_cast<uint32_t>(key));
    printf("key %d value %d => %d\n", key, old_value, new_value);
}

void ShowKey(KeyShmHandle *handle, const char *key_text) {
    int32_t key = ParseKeyShmArg(key_text);
    if (!KeyInRange(key)) {
        return;
    }
    printf("key %d value %d\n", key, GetKeyShm(handle, static_cast<uint32_t>(key)));
}

void ListKeys(KeyShmHandle *handle) {
    for (int32_t key = kFirstKey; key < kKeyLimit; ++key) {
        printf("key %d value %d\n", key, GetKeyShm(handle, static_cast<uint32_t>(key)));
    }
}

} // namespace

int32_t ParseKeyShmArg(const char *text) {
    // strtoll saturates at its own limits and reports no undefined results.
    long long number = strtoll(text, nullptr, 10);
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int32_t>(number);
}

int RunKeyShmTool(int argc, char **argv) {
    // Unattached until InitKeyShm says otherwise; never attached while privileged.
    KeyShmHandle handle{-1, reinterpret_cast<void *>(-1)};
    printf("init shm\n");
    if (DropKeyShmPrivileges() == 0) {
        InitKeyShm(&handle);
    }
    printf("read params\n");
    if (argc >= 3) {
        ChangeKey(&handle, argv[1], argv[2]);
    } else if (argc == 2) {
        ShowKey(&handle, argv[1]);
    } else {
        ListKeys(&handle);
    }
    UninitKeyShm(&handle);
    return 0;
}
