// The built lcd_rotate_test program, started as a process (through the emulator in
// the device tree).
#include "test_support.h"

#include <SDL.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// Execs the program with SDL's video driver set; never returns on success.
std::string exec_program(const char *video_driver) {
    setenv("SDL_VIDEODRIVER", video_driver, 1);
    std::vector<std::string> words = split(LCD_ROTATE_TEST_EMULATOR, ',');
    words.push_back(LCD_ROTATE_TEST_PATH);
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return std::string("exec failed: ") + std::strerror(errno);
}

TEST(Program, SdlInitFailureWritesOnlyTheMessage) {
    // The reason SDL gives for the same driver in this process.
    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    ASSERT_LT(SDL_Init(SDL_INIT_VIDEO), 0);
    const std::string reason = SDL_GetError();
    SDL_Quit();

    const ChildResult run =
        run_isolated(FbNode::kMissing, [] { return exec_program("nonexistent"); });
    if (!run.isolated) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << run.skip_reason;
    }
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Couldn't initialize SDL: " + reason + "\n");
}

TEST(Program, WithoutFramebufferStopsAfterFailedPan) {
    const ChildResult run = run_isolated(FbNode::kMissing, [] { return exec_program("dummy"); });
    if (!run.isolated) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << run.skip_reason;
    }
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kNoFramebufferRunLines);
    EXPECT_EQ(run.err, "");
}

// Finds a symbol by name in the .dynsym table of an ELF image of either class.
template <typename Ehdr, typename Shdr, typename Sym>
const Sym *find_dynamic_symbol(const std::string &image, const char *name) {
    if (image.size() < sizeof(Ehdr)) {
        return nullptr;
    }
    const auto *header = reinterpret_cast<const Ehdr *>(image.data());
    if (header->e_shoff == 0 || header->e_shoff + header->e_shnum * sizeof(Shdr) > image.size()) {
        return nullptr;
    }
    const auto *sections = reinterpret_cast<const Shdr *>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        const Shdr &table = sections[i];
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) {
            continue;
        }
        const Shdr &strings = sections[table.sh_link];
        if (table.sh_offset + table.sh_size > image.size() ||
            strings.sh_offset + strings.sh_size > image.size()) {
            return nullptr;
        }
        const auto *symbols = reinterpret_cast<const Sym *>(image.data() + table.sh_offset);
        const size_t count = table.sh_size / sizeof(Sym);
        for (size_t k = 0; k < count; ++k) {
            if (symbols[k].st_name < strings.sh_size &&
                std::strcmp(image.data() + strings.sh_offset + symbols[k].st_name, name) == 0) {
                return &symbols[k];
            }
        }
    }
    return nullptr;
}

TEST(Program, ExportsGLoopRunInTheDynamicSymbolTable) {
    const std::string image = read_file(LCD_ROTATE_TEST_PATH);
    ASSERT_GT(image.size(), static_cast<size_t>(EI_NIDENT));
    ASSERT_EQ(image.compare(0, SELFMAG, ELFMAG), 0);
    unsigned char type = 0, binding = 0;
    unsigned long long size = 0;
    bool defined = false, found = false;
    if (image[EI_CLASS] == ELFCLASS64) {
        const auto *symbol =
            find_dynamic_symbol<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image, "gLoopRun");
        if (symbol != nullptr) {
            found = true;
            type = ELF64_ST_TYPE(symbol->st_info);
            binding = ELF64_ST_BIND(symbol->st_info);
            size = symbol->st_size;
            defined = symbol->st_shndx != SHN_UNDEF;
        }
    } else {
        const auto *symbol =
            find_dynamic_symbol<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image, "gLoopRun");
        if (symbol != nullptr) {
            found = true;
            type = ELF32_ST_TYPE(symbol->st_info);
            binding = ELF32_ST_BIND(symbol->st_info);
            size = symbol->st_size;
            defined = symbol->st_shndx != SHN_UNDEF;
        }
    }
    ASSERT_TRUE(found) << "gLoopRun is not in .dynsym of " << LCD_ROTATE_TEST_PATH;
    EXPECT_TRUE(defined);
    EXPECT_EQ(type, STT_OBJECT);
    EXPECT_EQ(binding, STB_GLOBAL);
    EXPECT_EQ(size, sizeof(int));
}

} // namespace
