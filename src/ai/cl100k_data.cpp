// The rank table is linked into the program so the tokenizer needs no file at run time.
// KD_CL100K_RANKS is the absolute path of data/cl100k_base.ranks as a string literal, set by
// the build.
#include <cstddef>
#include <string_view>

#ifndef KD_CL100K_RANKS
#error "KD_CL100K_RANKS must name the rank table"
#endif

__asm__(
    ".section .rodata\n"
    ".global kd_cl100k_ranks_begin\n"
    ".balign 16\n"
    "kd_cl100k_ranks_begin:\n"
    ".incbin \"" KD_CL100K_RANKS
    "\"\n"
    ".global kd_cl100k_ranks_end\n"
    "kd_cl100k_ranks_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char kd_cl100k_ranks_begin[];
extern "C" const char kd_cl100k_ranks_end[];

namespace kd {

std::string_view cl100k_rank_table() {
    return {kd_cl100k_ranks_begin,
            static_cast<std::size_t>(kd_cl100k_ranks_end - kd_cl100k_ranks_begin)};
}

}  // namespace kd
