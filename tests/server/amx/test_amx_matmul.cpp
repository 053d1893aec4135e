// ggml's AMX matrix multiply against the plain CPU kernels, for every weight type the AMX
// buffer takes, on each path of its multiply: one activation row (AVX-512 VNNI), several rows
// (AMX tiles), and one weight matrix broadcast over batches of activations.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/amx/amx_cpu.h"

namespace kestrane {
namespace {

struct Shape {
  int64_t k;        // weight row length (input features)
  int64_t n;        // weight rows (output features)
  int64_t m;        // activation rows
  int64_t batches;  // activation matrices, each multiplied by the one weight matrix
};

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct BackendFree {
  void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
using Context = std::unique_ptr<ggml_context, ContextFree>;
using Buffer = std::unique_ptr<ggml_backend_buffer, BufferFree>;

ggml_backend_buffer_type_t amx_buffer_type() {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  auto extra_bufts =
      reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(ggml_backend_reg_get_proc_address(
          ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
  if (extra_bufts == nullptr) return nullptr;
  for (ggml_backend_buffer_type_t* b = extra_bufts(cpu); b != nullptr && *b != nullptr; ++b) {
    if (std::strcmp(ggml_backend_buft_name(*b), "AMX") == 0) return *b;
  }
  return nullptr;
}

std::vector<float> random_values(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

class AmxMatmul : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::cpu_has_amx()) GTEST_SKIP() << testing::NO_AMX;
    amx_ = amx_buffer_type();
    ASSERT_NE(amx_, nullptr) << "this CPU has AMX but ggml was built without its AMX buffer";
    backend_.reset(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend_.get(), 4);
  }

  // A weight tensor of `type` with `matrices` matrices of n x k, allocated in `buft`.
  Context weight_context(ggml_type type, const Shape& s, int64_t matrices, ggml_tensor** w) {
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    Context ctx(ggml_init(p));
    *w = ggml_new_tensor_3d(ctx.get(), type, s.k, s.n, matrices);
    return ctx;
  }

  // dst = w x activations, with the weight in `buft`; `supported` says whether the CPU
  // device takes the multiply with the weight there.
  std::vector<float> multiply(ggml_backend_buffer_type_t buft, ggml_type type, const Shape& s,
                              bool* supported) {
    ggml_tensor* w = nullptr;
    Context weights = weight_context(type, s, 1, &w);
    Buffer weight_buffer(ggml_backend_alloc_ctx_tensors_from_buft(weights.get(), buft));
    ggml_backend_buffer_set_usage(weight_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> values = random_values(static_cast<size_t>(s.k * s.n), 1);
    std::vector<uint8_t> packed(ggml_row_size(type, s.k) * s.n);
    ggml_quantize_chunk(type, values.data(), packed.data(), 0, s.n, s.k, nullptr);
    ggml_backend_tensor_set(w, packed.data(), 0, packed.size());

    ggml_init_params p{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
    Context ctx(ggml_init(p));
    ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, s.k, s.m, s.batches);
    ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
    Buffer buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend_.get()));
    std::vector<float> activations = random_values(static_cast<size_t>(ggml_nelements(x)), 2);
    ggml_backend_tensor_set(x, activations.data(), 0, ggml_nbytes(x));
    *supported = ggml_backend_supports_op(backend_.get(), y);

    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    EXPECT_EQ(ggml_backend_graph_compute(backend_.get(), graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    return out;
  }

  ggml_backend_buffer_type_t amx_ = nullptr;
  std::unique_ptr<ggml_backend, BackendFree> backend_;
};

// Squared error over the reference's squared size; both sides quantize the activations the
// same way, so the kernels agree far more closely than this.
double normalized_error(const std::vector<float>& got, const std::vector<float>& want) {
  double error = 0, size = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    error += (got[i] - want[i]) * (got[i] - want[i]);
    size += want[i] * want[i];
  }
  return error / size;
}

TEST_F(AmxMatmul, AgreesWithTheCpuKernelsForEveryTypeAndPath) {
  const ggml_type types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q8_0,   GGML_TYPE_Q4_K,
                             GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_XS, GGML_TYPE_F16};
  const Shape shapes[] = {
      {512, 96, 1, 1},   // one row: the AVX-512 VNNI kernel
      {512, 96, 7, 1},   // a part of one tile block
      {512, 96, 40, 1},  // more than one tile block
      {512, 96, 1, 3},   // batches of one row
      {512, 96, 40, 3},  // batches of several rows
  };
  for (ggml_type type : types) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " m=" + std::to_string(s.m) +
                   " batches=" + std::to_string(s.batches));
      bool amx_takes = false, cpu_takes = false;
      std::vector<float> got = multiply(amx_, type, s, &amx_takes);
      std::vector<float> want = multiply(ggml_backend_cpu_buffer_type(), type, s, &cpu_takes);
      EXPECT_TRUE(amx_takes);
      EXPECT_TRUE(cpu_takes);
      EXPECT_LT(normalized_error(got, want), 5e-4);
    }
  }
}

// The AMX buffer packs a single matrix per weight, so a weight of several is left to the
// other kernels (and model loading places it elsewhere).
TEST_F(AmxMatmul, RefusesAWeightOfSeveralMatrices) {
  const Shape s{512, 96, 7, 2};
  ggml_tensor* w = nullptr;
  Context weights = weight_context(GGML_TYPE_Q4_0, s, s.batches, &w);
  Buffer weight_buffer(ggml_backend_alloc_ctx_tensors_from_buft(weights.get(), amx_));
  ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
  Context ctx(ggml_init(p));
  ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, s.k, s.m, s.batches);
  EXPECT_FALSE(ggml_backend_supports_op(backend_.get(), ggml_mul_mat(ctx.get(), w, x)));
}

}  // namespace
}  // namespace kestrane
