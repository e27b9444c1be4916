// The lane paths of the two-layer cipher, named for tests and benchmarks: the same
// packs through the scalar path or through SIMD lanes (several packs side by side)
// with padding bytes of the caller's choosing. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::common {

enum class CipherLanes { kScalar, kSse2, kAvx2, kAvx512, kNeon };

// The random bytes one pack's two layers take: head, pad and salt of each layer.
inline constexpr std::size_t kCipherSaltBytes = 20;

const char* CipherLanesName(CipherLanes lanes);  // "scalar", "sse2", "avx2", "avx512", "neon"
// The paths this processor runs, the scalar one first.
std::vector<CipherLanes> SupportedCipherLanes();
// Packs side by side on one pass of the path (1 for the scalar one).
std::size_t CipherLaneWidth(CipherLanes lanes);

// TwoLayerCipher::EncryptMany on the given path with the padding and salt bytes of
// pack i at salts + i * kCipherSaltBytes; false when the key is short or the path
// does not run here.
bool EncryptPacksOn(CipherLanes lanes, const std::string_view* plains, std::size_t n,
                    std::string_view key, std::uint32_t outer_constant, const unsigned char* salts,
                    std::string* outs);
// TwoLayerCipher::DecryptMany on the given path; false when the path does not run here.
bool DecryptPacksOn(CipherLanes lanes, const std::string_view* packs, std::size_t n,
                    std::string_view key, std::uint32_t outer_constant, std::string* outs);

}  // namespace portlyn::common
