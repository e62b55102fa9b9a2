// The kernel table and the run-time choice among its sets.
// Runs the kernels the library chooses.
#include "Velkar/kernels/kernel_set.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/kernels/cpu.h"

namespace velkar::kernels {
namespace {

TEST(KernelSets, PortableFirstAndAlwaysAvailable) {
    ASSERT_FALSE(kernelSets().empty());
    EXPECT_STREQ(kernelSets().front().name, "portable");
    const auto available = availableKernelSets();
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front(), &kernelSets().front());
    for (const KernelSet& set : kernelSets()) {
        EXPECT_NE(set.product.tile, nullptr) << set.name;
        EXPECT_NE(set.product.edge, nullptr) << set.name;
        EXPECT_NE(set.product.directTile, nullptr) << set.name;
        EXPECT_NE(set.product.directEdge, nullptr) << set.name;
        EXPECT_NE(set.product.panel, nullptr) << set.name;
        EXPECT_NE(set.expandLevel, nullptr) << set.name;
        EXPECT_NE(set.elimination.factorLeaf, nullptr) << set.name;
        EXPECT_NE(set.elimination.lower, nullptr) << set.name;
        EXPECT_NE(set.elimination.upper, nullptr) << set.name;
        EXPECT_GT(set.elimination.strip, 0u) << set.name;
        // The geometry the drivers rely on: a tile within their bounds, whole tiles per block.
        const KernelGeometry& g = set.geometry;
        EXPECT_TRUE(g.mr >= 1 && g.mr <= kMaxTileRows) << set.name;
        EXPECT_TRUE(g.nr >= 1 && g.nr <= kMaxTileColumns) << set.name;
        EXPECT_TRUE(g.mc >= g.mr && g.mc % g.mr == 0) << set.name;
        EXPECT_TRUE(g.nc >= g.nr && g.nc % g.nr == 0) << set.name;
        EXPECT_GE(g.kc, 1u) << set.name;
        EXPECT_TRUE(g.levelWidth >= 1 && (g.levelWidth & (g.levelWidth - 1)) == 0) << set.name;
    }
}

TEST(KernelSets, Avx2IsAvailableExactlyWhenTheCpuHasIt) {
    const auto available = availableKernelSets();
    bool avx2 = false;
    for (const KernelSet* set : available)
        avx2 = avx2 || std::string_view(set->name) == "avx2";
    EXPECT_EQ(avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}

// The compiler's own probe checks the same CPU bits; on Linux, which saves the whole vector state
// wherever the CPU has AVX-512, the two agree.
TEST(KernelSets, Avx512IsAvailableExactlyWhenTheCpuHasIt) {
    const bool cpu = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
    bool listed = false;
    for (const KernelSet* set : availableKernelSets())
        listed = listed || std::string_view(set->name) == "avx512";
    EXPECT_EQ(cpuHasAvx512(), cpu);
    EXPECT_EQ(listed, cpu);
    EXPECT_TRUE(!cpuHasAvx512() || cpuHasAvx2());
}

// Without a forced name, and for a name that is unknown or that this CPU cannot run, the choice
// is the widest set available.
TEST(KernelSets, ChoiceIgnoresUnknownAndUnavailableNames) {
    const KernelSet* widest = availableKernelSets().back();
    EXPECT_EQ(&chooseKernelSet(nullptr), widest);
    EXPECT_EQ(&chooseKernelSet(""), widest);
    EXPECT_EQ(&chooseKernelSet("sse9"), widest);
    EXPECT_EQ(&chooseKernelSet("AVX2 "), widest);
    for (const KernelSet& set : kernelSets()) {
        const KernelSet& chosen = chooseKernelSet(set.name);
        if (set.supported())
            EXPECT_EQ(&chosen, &set) << set.name;
        else
            EXPECT_EQ(&chosen, widest) << set.name << " is not available here";
    }
}

bool yes() noexcept {
    return true;
}
bool no() noexcept {
    return false;
}

// A table in which the widest set is one this machine lacks: forcing it falls back.
TEST(KernelSets, ForcingASetTheCpuLacksIsIgnored) {
    const KernelSet& portable = kernelSets().front();
    const auto& p = portable;
    const KernelSet sets[] = {
        {"portable", yes, p.geometry, p.product, p.expandLevel, p.elimination, p.smallProduct},
        {"middle", yes, p.geometry, p.product, p.expandLevel, p.elimination, p.smallProduct},
        {"wide", no, p.geometry, p.product, p.expandLevel, p.elimination, p.smallProduct}};
    EXPECT_EQ(&chooseKernelSet(sets, nullptr), &sets[1]);
    EXPECT_EQ(&chooseKernelSet(sets, "wide"), &sets[1]);
    EXPECT_EQ(&chooseKernelSet(sets, "portable"), &sets[0]);
    EXPECT_EQ(&chooseKernelSet(sets, "nonsense"), &sets[1]);
}

// What VELKAR_FORCE_ISA asked for is said on stderr when it is not what runs: a name no set has,
// or a set this machine lacks; a name that is chosen, an empty one or none says nothing.
TEST(KernelSets, ForcedNameThatIsNotChosenIsNamedOnOneLine) {
    const KernelSet& portable = kernelSets().front();
    const KernelGeometry& g = portable.geometry;
    const auto& p = portable;
    const KernelSet sets[] = {
        {"portable", yes, g, p.product, p.expandLevel, p.elimination, p.smallProduct},
        {"middle", yes, g, p.product, p.expandLevel, p.elimination, p.smallProduct},
        {"wide", no, g, p.product, p.expandLevel, p.elimination, p.smallProduct}};
    const std::string forty(40, 'a');
    const struct {
        const char* forced;
        std::string note;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"portable", ""},
        {"middle", ""},
        {"wide",
         "velkar: VELKAR_FORCE_ISA=wide: this CPU cannot run that kernel set; running "
         "middle\n"},
        {"sse9",
         "velkar: VELKAR_FORCE_ISA=sse9 names no kernel set (portable, middle, wide); "
         "running middle\n"},
        {"Wide",
         "velkar: VELKAR_FORCE_ISA=Wide names no kernel set (portable, middle, wide); "
         "running middle\n"},
        {"a\nb\x1b[0m\xc3\xa9",
         "velkar: VELKAR_FORCE_ISA=a?b?[0m?? names no kernel set (portable, "
         "middle, wide); running middle\n"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "velkar: VELKAR_FORCE_ISA=" + forty +
             "... names no kernel set (portable, middle, wide); running middle\n"},
    };
    for (const auto& c : cases) {
        char out[512];
        const std::size_t written = forcedSetNote(sets, c.forced, out, sizeof out);
        EXPECT_EQ(std::string(out), c.note) << (c.forced ? c.forced : "(null)");
        EXPECT_EQ(written, c.note.size());
    }
    // A short buffer holds the start of the line, terminated.
    char shortOut[11];
    EXPECT_EQ(forcedSetNote(sets, "sse9", shortOut, sizeof shortOut), 10u);
    EXPECT_EQ(std::string(shortOut), "velkar: VE");
}

TEST(KernelSets, ForcedFromTheEnvironmentChild) {
    const char* expected = std::getenv("VELKAR_TEST_EXPECTED_SET");
    if (expected == nullptr) GTEST_SKIP() << "run by ForcedFromTheEnvironment";
    EXPECT_STREQ(Matrix::kernelSetName(), expected);
    EXPECT_STREQ(Matrix::kernelSetName(), activeKernels().name);
}

// The library's choice as a process starts: the set named, else the widest with the line on
// stderr (and nothing else there), read through a child of this test program.
TEST(KernelSets, ForcedFromTheEnvironment) {
    const std::string widest = availableKernelSets().back()->name;
    const struct {
        const char* value;
        std::string expected;
        bool says;  // whether a line goes to stderr
    } cases[] = {{"portable", "portable", false},
                 {"", widest, false},
                 {"sse9", widest, true},
                 {nullptr, widest, false}};
    for (const auto& c : cases) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 17) != "VELKAR_FORCE_ISA=") env.push_back(*e);
        if (c.value != nullptr) env.push_back(std::string("VELKAR_FORCE_ISA=") + c.value);
        env.push_back("VELKAR_TEST_EXPECTED_SET=" + c.expected);
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=KernelSets.ForcedFromTheEnvironmentChild";
        char* argv[] = {self.data(), filter.data(), nullptr};
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        ASSERT_EQ(spawned, 0);
        std::string stderrText;
        char chunk[256];
        for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
            stderrText.append(chunk, static_cast<std::size_t>(n));
        close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const char* value = c.value == nullptr ? "(unset)" : c.value;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "VELKAR_FORCE_ISA=" << value;
        char note[512];
        forcedSetNote(kernelSets(), c.value, note, sizeof note);
        EXPECT_EQ(stderrText, std::string(note)) << "VELKAR_FORCE_ISA=" << value;
        EXPECT_EQ(!stderrText.empty(), c.says) << "VELKAR_FORCE_ISA=" << value;
    }
}

// The suite also runs with VELKAR_FORCE_ISA=portable: the library then runs the portable set.
TEST(KernelSets, ActiveSetFollowsTheEnvironment) {
    const char* forced = std::getenv("VELKAR_FORCE_ISA");
    EXPECT_EQ(&activeKernels(), &chooseKernelSet(forced));
    if (forced != nullptr && std::string_view(forced) == "portable") {
        EXPECT_STREQ(activeKernels().name, "portable");
    }
}

}  // namespace
}  // namespace velkar::kernels
