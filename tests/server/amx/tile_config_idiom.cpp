// ggml's tile configuration, as ggml_tile_config_init (ggml-cpu/amx/mmq.cpp) fills it and hands
// it to ldtilecfg. Compiled to assembly by Build.TileConfigStoredBeforeLdtilecfg, never linked.
#include <immintrin.h>

#include <cstdint>

struct tile_config_t {
  uint8_t palette_id = 0;
  uint8_t start_row = 0;
  uint8_t reserved_0[14] = {0};
  uint16_t colsb[16] = {0};
  uint8_t rows[16] = {0};
};

void ggml_tile_config_init() {
  static thread_local bool done = false;
  if (done) return;

  alignas(64) tile_config_t tc = {};
  tc.palette_id = 1;
  tc.start_row = 0;
  tc.rows[0] = 8;
  tc.colsb[0] = 64;
  tc.rows[1] = 8;
  tc.colsb[1] = 64;
  tc.rows[2] = 16;
  tc.colsb[2] = 32;
  tc.rows[3] = 16;
  tc.colsb[3] = 32;
  tc.rows[4] = 16;
  tc.colsb[4] = 64;
  tc.rows[5] = 16;
  tc.colsb[5] = 64;
  tc.rows[6] = 16;
  tc.colsb[6] = 64;
  tc.rows[7] = 16;
  tc.colsb[7] = 64;

  _tile_loadconfig(&tc);
  done = true;
}
