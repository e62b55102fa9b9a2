#include "mpi/detail/lines.h"

#include <cstring>

namespace velkar::mpi::detail {

namespace {

constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t kOnes = 0x0101010101010101ull;

// The high bit of every byte of w that may begin a line break: from LF (0x0A) to CR (0x0D), or
// with its own high bit set. Bytes below 0x80 are told exactly (each byte's low seven bits plus
// a bias carry into its high bit only within the range); any other byte is flagged.
uint64_t breakCandidates(uint64_t w) noexcept {
    const uint64_t low = w & kLow;
    const uint64_t belowCr = (kOnes * (127 + 0x0E)) - low;  // high bit set: byte < 0x0E
    const uint64_t aboveTab = low + kOnes * (127 - 0x09);   // high bit set: byte > 0x09
    return ((belowCr & ~w & aboveTab) & kHigh) | (w & kHigh);
}

}  // namespace

int64_t countLineBreaks(const char* p, const char* end) noexcept {
    int64_t count = 0;
    // One step at p: the break that begins there, if any, and the bytes it takes.
    const auto step = [&]() {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\v' || c == '\f') {
            ++count;
        } else if (c == '\r') {
            if (p + 1 < end && p[1] == '\n') ++p;
            ++count;
        } else if (c == 0xC2 && p + 1 < end && static_cast<unsigned char>(p[1]) == 0x85) {
            ++count;
            ++p;
        } else if (c == 0xE2 && p + 2 < end && static_cast<unsigned char>(p[1]) == 0x80 &&
                   (static_cast<unsigned char>(p[2]) == 0xA8 ||
                    static_cast<unsigned char>(p[2]) == 0xA9)) {
            ++count;
            p += 2;
        }
        ++p;
    };
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (breakCandidates(w) == 0) {
            p += 8;
            continue;
        }
        // A step may run past the word (CR LF, a multi-byte character): the next word begins
        // where it ends.
        for (const char* stop = p + 8; p < stop;)
            step();
    }
    while (p < end)
        step();
    return count;
}

}  // namespace velkar::mpi::detail
