#pragma once

#include <cstddef>
#include <cstdint>

// The bulk paths themselves, each in a file of its own, compiled for its instructions through
// function attributes only: nothing else in those files may be built for them, or a CPU
// without the instructions would run it. bulk_codec.cpp decides which runs.
namespace varnel {

#if defined(__x86_64__) || defined(__i386__)
#define VARNEL_BULK_BMI2 1
// Eight blocks at a time: groups of whole blocks.
constexpr std::uint32_t bmi2_group_blocks = 8;
void bmi2_encrypt(const std::uint32_t* p, const std::uint32_t* s, const unsigned char* in,
                  unsigned char* out, std::uint32_t groups);
void bmi2_decrypt(const std::uint32_t* p, const std::uint32_t* s, const unsigned char* in,
                  unsigned char* out, std::uint32_t groups);
#endif

#if defined(__x86_64__)
#define VARNEL_BULK_VBMI 1
// The vector path holds 64 blocks in its registers; a last, partial batch is loaded and stored
// under a mask.
constexpr std::uint32_t vbmi_batch_blocks = 64;
// Sixteen planes of 256 bytes (four bytes of each of four S-boxes), then each P-array word's
// four bytes, each repeated in a 32-bit word.
constexpr std::size_t vbmi_table_bytes = 16 * 256 + 18 * 4 * 4;
constexpr std::size_t vbmi_table_alignment = 64;
void vbmi_build_tables(const std::uint32_t* p, const std::uint32_t* s, unsigned char* tables);
void vbmi_encrypt(const unsigned char* tables, const unsigned char* in, unsigned char* out,
                  std::uint32_t blocks);
void vbmi_decrypt(const unsigned char* tables, const unsigned char* in, unsigned char* out,
                  std::uint32_t blocks);
#endif

} // namespace varnel
