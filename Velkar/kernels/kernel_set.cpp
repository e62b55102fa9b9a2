// The table of kernel sets and the run-time choice among them.
#include "Velkar/kernels/kernel_set.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Velkar/kernels/cpu.h"
#include "Velkar/kernels/isa_kernels.h"

namespace velkar::kernels {
namespace {

// Gives the portable row a supported test that cannot fail, so chooseKernelSet has a valid
// fallback in the first row on every machine.
bool always() noexcept {
    return true;
}

// The order of the rows is part of the contract: chooseKernelSet keeps the last supported row, so
// a new set belongs after the narrower ones, with portable first.
constexpr std::array kSets{
    KernelSet{
        "portable",
        always,
        kPortableGeometry,
        {productTilePortable, productEdgePortable, productDirectTilePortable,
         productDirectEdgePortable, productPanelPortable, productInPlacePortable, nullptr, nullptr},
        expandLevelPortable,
        {factorLeafPortable, substituteLowerPortable, substituteUpperPortable, kStripPortable},
        nullptr},
    KernelSet{"avx2",
              cpuHasAvx2,
              kAvx2Geometry,
              {productTileAvx2, productEdgeAvx2, productDirectTileAvx2, productDirectEdgeAvx2,
               productPanelAvx2, nullptr, nullptr, nullptr},
              expandLevelAvx2,
              {factorLeafAvx2, substituteLowerAvx2, substituteUpperAvx2, kStripAvx2},
              nullptr},
    // The level step stays the AVX2 one, which is bound by scattered loads, not by width.
    KernelSet{"avx512",
              cpuHasAvx512,
              kAvx512Geometry,
              {productTileAvx512, productEdgeAvx512, productDirectTileAvx512,
               productDirectEdgeAvx512, productPanelAvx512, productInPlaceAvx512,
               productInPlacePackingAvx512, productInPlaceWholeAvx512},
              expandLevelAvx2,
              {factorLeafAvx512, substituteLowerAvx512, substituteUpperAvx512, kStripAvx512},
              smallProductAvx512},
};

}  // namespace

std::span<const KernelSet> kernelSets() noexcept {
    return kSets;
}

// The pointers refer to rows of kSets, which has static storage, so they stay valid after the
// vector is gone.
std::vector<const KernelSet*> availableKernelSets() {
    std::vector<const KernelSet*> sets;
    for (const KernelSet& set : kSets)
        if (set.supported()) sets.push_back(&set);
    return sets;
}

// A forced name counts only if its row is also supported; otherwise control falls through to the
// default. On a CPU with AVX2 but not AVX-512, "avx512" matches a name, fails supported(), and the
// second loop ends on avx2.
const KernelSet& chooseKernelSet(std::span<const KernelSet> sets, const char* forced) noexcept {
    if (forced != nullptr) {
        for (const KernelSet& set : sets)
            if (std::strcmp(set.name, forced) == 0 && set.supported()) return set;
    }
    // The first row is taken untested, which is why sets must be non-empty and begin with a
    // supported one.
    const KernelSet* widest = &sets.front();
    for (const KernelSet& set : sets)
        if (set.supported()) widest = &set;
    return *widest;
}

const KernelSet& chooseKernelSet(const char* forced) noexcept {
    return chooseKernelSet(kSets, forced);
}

// Runs the real chooser and compares names, so the note cannot disagree with the set that is
// picked.
std::size_t forcedSetNote(std::span<const KernelSet> sets, const char* forced, char* out,
                          std::size_t size) noexcept {
    // Done before the early returns, so out is a valid string on every path; this needs size to be
    // at least 1.
    out[0] = '\0';
    if (forced == nullptr || *forced == '\0') return 0;
    const KernelSet& chosen = chooseKernelSet(sets, forced);
    if (std::strcmp(chosen.name, forced) == 0) return 0;
    // The name as asked, cut and with anything but printable ASCII replaced, so that the line
    // stays one line of plain text whatever the environment holds.
    constexpr std::size_t kMostShown = 40;
    // Room for 40 characters, three dots and the terminator, which the zero fill supplies since
    // the memcpy below copies none.
    char shown[kMostShown + 4] = {};
    std::size_t length = 0;
    for (; forced[length] != '\0' && length < kMostShown; ++length) {
        const char c = forced[length];
        shown[length] = c >= ' ' && c <= '~' ? c : '?';
    }
    // A character is left only when the name was cut: 40 characters get no dots, 41 get them at
    // indexes 40 to 42.
    if (forced[length] != '\0') std::memcpy(shown + length, "...", 3);
    bool known = false;
    for (const KernelSet& set : sets)
        known = known || std::strcmp(set.name, forced) == 0;
    int written = 0;
    // A known name that was not chosen can only have failed supported().
    if (known) {
        written = std::snprintf(out, size,
                                "velkar: VELKAR_FORCE_ISA=%s: this CPU cannot run that kernel set; "
                                "running %s\n",
                                shown, chosen.name);
    } else {
        char names[256] = {};
        std::size_t used = 0;
        for (const KernelSet& set : sets) {
            const int n = std::snprintf(names + used, sizeof names - used, "%s%s",
                                        used == 0 ? "" : ", ", set.name);
            // snprintf returns the length it needed, so a value that does not fit ends the list
            // before used could pass the buffer. The three rows take used to 8, 14 and 22.
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof names - used) break;
            used += static_cast<std::size_t>(n);
        }
        written = std::snprintf(
            out, size, "velkar: VELKAR_FORCE_ISA=%s names no kernel set (%s); running %s\n", shown,
            names, chosen.name);
    }
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    // A cut line still reports its full length from snprintf, hence the clamp to what out really
    // holds.
    return std::min(static_cast<std::size_t>(written), size - 1);
}

const KernelSet& activeKernels() noexcept {
    // Initialisation of a local static runs once even with several threads calling, so the
    // variable is read and the note printed a single time; later changes to the environment have
    // no effect.
    static const KernelSet& active = []() -> const KernelSet& {
        const char* forced = std::getenv("VELKAR_FORCE_ISA");
        char note[512];
        if (forcedSetNote(kSets, forced, note, sizeof note) > 0) std::fputs(note, stderr);
        return chooseKernelSet(kSets, forced);
    }();
    return active;
}

}  // namespace velkar::kernels
