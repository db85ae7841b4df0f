// The ONNX Runtime layer on a tiny fixture model: names, options, tensors
// and the runtime's own error texts.
#include "runtimes/onnx.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Opens a small encoder model through onnx::Session and checks its names, its output and its
// errors. inputs() builds one row of four tokens as named tensors and can leave out token_type_ids
// to provoke a refusal. Sessions and results come back as values that hold either an answer or an
// error text, so each is tested before it is read.
fs::path model() { return fs::path(PARLAVO_ENCODER_FIXTURES) / "val_mean" / "onnx" / "model.onnx"; }

std::vector<onnx::Named> inputs(bool with_types = true) {
  std::vector<onnx::Named> in;
  in.push_back({"input_ids", onnx::Tensor::i64({0, 50, 87, 2}, {1, 4})});
  in.push_back({"attention_mask", onnx::Tensor::i64({1, 1, 1, 1}, {1, 4})});
  if (with_types) in.push_back({"token_type_ids", onnx::Tensor::i64({0, 0, 0, 0}, {1, 4})});
  return in;
}

TEST(Onnx, NamesAndRun) {
  auto s = onnx::Session::open(model());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->inputs(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ((*s)->outputs(), (std::vector<std::string>{"last_hidden_state"}));
  EXPECT_TRUE((*s)->has_input("token_type_ids"));
  EXPECT_FALSE((*s)->has_input("position_ids"));

  auto out = (*s)->run(inputs(), {"last_hidden_state"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].shape(), (std::vector<int64_t>{1, 4, 8}));
  EXPECT_EQ((*out)[0].dtype(), onnx::DType::Float);
  auto values = (*out)[0].floats();
  ASSERT_TRUE(values);
  // 1 row × 4 tokens × 8 values per token = 32 floats.
  EXPECT_EQ(values->size(), 32u);
  // Reading does not convert: asking for another element type than the tensor holds is an error
  // that names both types.
  auto wrong = (*out)[0].int64s();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "tensor of element type float32 read as int64");

  // Settings change how it runs, not what it computes.
  auto tuned = onnx::Session::open(model(), {.optimization_level = 0, .intra_threads = 1, .inter_threads = 1});
  ASSERT_TRUE(tuned) << tuned.error();
  auto again = (*tuned)->run(inputs(), {"last_hidden_state"});
  ASSERT_TRUE(again) << again.error();
  auto a = *(*out)[0].floats();
  auto b = *(*again)[0].floats();
  // Compared with a tolerance of a few units in the last place, as another optimization level may
  // round differently.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(a[i], b[i]);
}

TEST(Onnx, RuntimeMessagesPassThrough) {
  auto s = onnx::Session::open(model());
  ASSERT_TRUE(s) << s.error();
  auto missing = (*s)->run(inputs(/*with_types=*/false), {"last_hidden_state"});
  ASSERT_FALSE(missing);
  // The sentence is the runtime's own, so only the name of the missing input is looked for.
  EXPECT_NE(missing.error().find("token_type_ids"), std::string::npos) << missing.error();

  auto bad_output = (*s)->run(inputs(), {"pooler_output"});
  ASSERT_FALSE(bad_output);
  EXPECT_NE(bad_output.error().find("pooler_output"), std::string::npos) << bad_output.error();

  TempDir tmp;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // session opens the file.
  std::ofstream(tmp.path / "model.onnx") << "not a model";
  auto broken = onnx::Session::open(tmp.path / "model.onnx");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
