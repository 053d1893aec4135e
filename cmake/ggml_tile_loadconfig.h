/* Force-included into ggml-cpu's sources (cmake/KestraneDependencies.cmake).
 *
 * GCC before 13.3 declares the memory operand of _tile_loadconfig as the first 8 bytes of
 * the 64-byte tile configuration. ggml fills the configuration on the stack and hands it to
 * _tile_loadconfig; at -O3 GCC sees nothing read the tile rows and column widths and drops
 * their stores, ldtilecfg loads a configuration with every tile unconfigured and the first
 * tile load faults. Here the asm reads the whole configuration, so every store is kept. */
#if defined(__AMX_TILE__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    (__GNUC__ < 13 || (__GNUC__ == 13 && __GNUC_MINOR__ < 3))
#include <immintrin.h>
#undef _tile_loadconfig
#define _tile_loadconfig(config) \
  __asm__ volatile("ldtilecfg %0" : : "m"(*(const unsigned char(*)[64])(const void*)(config)))
#endif
