// The tensor layer against numpy float64 references (scripts/mt_fixtures.py),
// the safetensors loader on real files, and the key/value snapshot rules.
#include "source_dir.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tensor/dense.h"
#include "tensor/tensor.h"
#include "test_support.h"
#include "tensor/safetensors.h"

namespace {

using tensor::Graph;
using tensor::Node;
using tensor::SafeTensor;

// Copies the raw bytes as 4-byte floats without looking at dtype, so the tensor must be F32. The
// vector is sized from the shape first, because memcpy takes its length from it.
std::vector<float> floats(const SafeTensor& t) {
  std::vector<float> v(size_t(t.numel()));
  std::memcpy(v.data(), t.bytes.data(), v.size() * 4);
  return v;
}

// Largest |a − b| over the largest |b|: one number per case, stated below.
double rel_err(const std::vector<float>& a, const std::vector<float>& b) {
  // A wrong element count becomes infinity, which fails each EXPECT_LT below and keeps the loop
  // from reading past the shorter vector.
  if (a.size() != b.size()) return INFINITY;
  // The tiny starting reference keeps the division defined when b is all zeros. With a = {1, 2.02}
  // and b = {1, 2}, err is 0.02, ref is 2 and the result is 0.01.
  double err = 0, ref = 1e-30;
  for (size_t i = 0; i < a.size(); ++i) {
    err = std::max(err, double(std::fabs(a[i] - b[i])));
    ref = std::max(ref, double(std::fabs(b[i])));
  }
  return err / ref;
}

// The Python script runs once for the whole suite and the tests share its tensors through static
// pointers, so a test must treat the map as read-only.
class Ops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string cmd = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/mt_fixtures.py ops " +
                      (dir_->path / "ops.safetensors").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto m = tensor::load_safetensors(dir_->path / "ops.safetensors");
    ASSERT_TRUE(m) << m.error();
    // Moved to the heap because the loaded map has to outlive this function; TearDownTestSuite
    // deletes it.
    map_ = new tensor::SafeTensorMap(std::move(*m));
  }
  static void TearDownTestSuite() {
    delete map_;
    delete dir_;
  }
  const SafeTensor& at(const std::string& n) { return map_->at(n); }
  // The file lists dimensions outermost first while the graph wants the innermost first, so the
  // shape is reversed and the data stays in place: [3, 128] becomes {128, 3}. Works for one to
  // three dimensions, since the default branch reads exactly three.
  Node in(Graph& g, const std::string& n) {
    const auto& t = at(n);
    std::vector<int64_t> s(t.shape.rbegin(), t.shape.rend());
    auto v = floats(t);
    switch (s.size()) {
      case 1: return g.f32(v, {s[0]});
      case 2: return g.f32(v, {s[0], s[1]});
      default: return g.f32(v, {s[0], s[1], s[2]});
    }
  }
  static TempDir* dir_;
  static tensor::SafeTensorMap* map_;
};
TempDir* Ops::dir_ = nullptr;
tensor::SafeTensorMap* Ops::map_ = nullptr;

// Quantized products run with 8-bit activations (ggml quantizes the input
// row per block of 32), so they agree to about 1%; the gather dequantises
// exactly (scales pass through F16 unchanged: the fixtures' values fit).
TEST_F(Ops, QuantizedMatmulAndGatherMatchNumpy) {
  // The first entry spells out std::pair so that the braced list has a type; the others convert to
  // it. Each pair also picks its tensors by name, such as q4g32.weight.
  for (auto [bits, group] : {std::pair{4, 32}, {4, 64}, {8, 32}, {8, 64}}) {
    SCOPED_TRACE(fmt::format("bits {} group {}", bits, group));
    const std::string n = fmt::format("q{}g{}", bits, group);
    tensor::Weights w;
    auto m = w.quantized(at(n + ".weight"), at(n + ".scales"), at(n + ".biases"), group, bits);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->in, 128);
    EXPECT_EQ(m->out, 48);
    Graph g;
    Node y = g.qmatmul(*m, in(g, n + ".x"));
    // The same product limited to 10 outputs per input row, to be compared with the full 48 below.
    Node cut = g.qmatmul(*m, in(g, n + ".x"), 10);
    const auto& ids = at(n + ".ids");
    std::vector<int32_t> iv(size_t(ids.numel()));
    std::memcpy(iv.data(), ids.bytes.data(), iv.size() * 4);
    Node rows = g.gather(*m, g.ids(iv));
    // One compute covers the three results; they can be read only after it has succeeded.
    ASSERT_TRUE(g.compute({y, rows, cut})) << g.error();
    EXPECT_LT(rel_err(g.read_f32(y), floats(at(n + ".matmul"))), 0.01);
    EXPECT_LT(rel_err(g.read_f32(rows), floats(at(n + ".gather"))), 1e-6);
    // The first 10 rows only: the vocabulary cut.
    auto full = g.read_f32(y), part = g.read_f32(cut);
    // Three input rows times 10 outputs. Asserted, not expected, because the loop below indexes
    // part by these sizes.
    ASSERT_EQ(part.size(), 30u);
    // The two results have different strides, 10 and 48: for t = 1 and r = 2, part[12] must equal
    // full[50].
    for (int t = 0; t < 3; ++t)
      for (int r = 0; r < 10; ++r) EXPECT_FLOAT_EQ(part[t * 10 + r], full[t * 48 + r]);
  }
}

TEST_F(Ops, NormsActivationsAndArgmaxMatchNumpy) {
  tensor::Weights w;
  auto nw = w.plain(at("norm.w"));
  auto nb = w.plain(at("norm.b"));
  ASSERT_TRUE(nw && nb);
  Graph g;
  Node x = in(g, "norm.x");
  Node r = g.rms_norm(x, *nw, 1e-5f);
  Node l = g.layer_norm(x, *nw, *nb, 1e-5f);
  Node a = in(g, "act.x");
  Node s = g.silu(a), gt = g.gelu_tanh(a), ge = g.gelu_erf(a);
  Node am = g.argmax(in(g, "argmax.x"));
  // The six results hang off one graph, with x feeding both norms and a feeding the three
  // activations, so this also checks that an input can be shared.
  ASSERT_TRUE(g.compute({r, l, s, gt, ge, am})) << g.error();
  EXPECT_LT(rel_err(g.read_f32(r), floats(at("norm.rms"))), 1e-5);
  EXPECT_LT(rel_err(g.read_f32(l), floats(at("norm.layer"))), 1e-5);
  EXPECT_LT(rel_err(g.read_f32(s), floats(at("act.silu"))), 1e-5);
  // ggml's tanh GELU reads an F16 table.
  EXPECT_LT(rel_err(g.read_f32(gt), floats(at("act.gelu_tanh"))), 2e-3);
  EXPECT_LT(rel_err(g.read_f32(ge), floats(at("act.gelu_erf"))), 1e-5);
  // Two equal maxima at 3 and 10: the first wins.
  EXPECT_EQ(g.read_i32(am), std::vector<int32_t>{3});
}

TEST_F(Ops, RopeWithOffsetBaseAndScaleMatchesNumpy) {
  // The name is both the trace label and the key of the reference tensor. Input and positions are
  // the same in both cases; only base and scale change.
  for (auto [name, base, scale] : {std::tuple{"rope.local", 1e4f, 1.0f}, {"rope.global", 1e6f, 0.125f}}) {
    SCOPED_TRACE(name);
    Graph g;
    Node y = g.rope(in(g, "rope.x"), g.positions(7, 5), base, scale);
    ASSERT_TRUE(g.compute({y})) << g.error();
    EXPECT_LT(rel_err(g.read_f32(y), floats(at(name))), 1e-5);
  }
}

// Five cached positions, then four new ones over grouped heads: the result
// is causal attention aligned to the end of the keys (F16 cache: ~1e-3).
TEST_F(Ops, AttentionOverAGrowingCacheMatchesNumpy) {
  auto k = floats(at("attn.k")), v = floats(at("attn.v"));
  // Floats per position: 2 heads of 16. The first five positions are therefore floats 0 to 159,
  // and the last four are the 128 that follow.
  const size_t row = 2 * 16;
  tensor::KvSeq kc, vc;
  {
    // This graph is gone before the next one is built, so the five positions can reach the second
    // step only through kc and vc.
    Graph g;
    std::vector<float> k0(k.begin(), k.begin() + 5 * row), v0(v.begin(), v.begin() + 5 * row);
    Node a = g.kv_append(kc, g.f32(k0, {16, 2, 5}));
    Node b = g.kv_append(vc, g.f32(v0, {16, 2, 5}));
    ASSERT_TRUE(g.compute({a, b})) << g.error();
  }
  // A copy taken at five positions; it must still report five after kc has grown to nine.
  tensor::KvSeq before = kc;
  Graph g;
  std::vector<float> k1(k.begin() + 5 * row, k.end()), v1(v.begin() + 5 * row, v.end());
  Node kk = g.kv_append(kc, g.f32(k1, {16, 2, 4}));
  Node vv = g.kv_append(vc, g.f32(v1, {16, 2, 4}));
  // With five positions cached, the first new query may see keys 0 to 5 and the last one keys 0 to
  // 8.
  Node out = g.attention(in(g, "attn.q"), kk, vv, 0.25f);
  ASSERT_TRUE(g.compute({out})) << g.error();
  EXPECT_LT(rel_err(g.read_f32(out), floats(at("attn.out"))), 3e-3);
  EXPECT_EQ(kc.size(), 9);
  EXPECT_EQ(before.size(), 5);
  // Reads back all nine positions, 288 floats, so both the old rows and the appended ones are
  // checked.
  EXPECT_LT(rel_err(kc.read(), k), 1e-3);
}

TEST(KvSeq, SnapshotsSurviveAppendsOfTheirCopies) {
  // Appends n positions of 2 × 2 floats, all equal to value, so a row's content tells which run
  // wrote it. The append takes effect through compute, hence a graph of its own per call.
  auto fill = [](tensor::KvSeq& s, float value, int64_t n) {
    Graph g;
    std::vector<float> v(size_t(4 * n), value);
    Node x = g.kv_append(s, g.f32(v, {2, 2, n}));
    ASSERT_TRUE(g.compute({x})) << g.error();
  };
  tensor::KvSeq base;
  fill(base, 1.0f, 3);
  tensor::KvSeq prefix = base;  // a cached prefix
  tensor::KvSeq a = prefix;     // one run from it
  fill(a, 2.0f, 2);
  tensor::KvSeq b = prefix;     // a second run: must not see or clobber a's rows
  fill(b, 3.0f, 1);
  EXPECT_EQ(prefix.size(), 3);
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(b.size(), 4);
  auto ra = a.read(), rb = b.read(), rp = prefix.read();
  EXPECT_EQ(rp, std::vector<float>(12, 1.0f));
  // Four floats make a position: indexes 0 to 11 are the shared prefix, and a's two own positions
  // are 12 to 19. In b the single own position is 12 to 15.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ra[i], 1.0f);
  for (int i = 12; i < 20; ++i) EXPECT_EQ(ra[i], 2.0f);
  for (int i = 12; i < 16; ++i) EXPECT_EQ(rb[i], 3.0f);
  // Cut back and regrown past the old end: the truncated copy forks.
  tensor::KvSeq cut = a.truncated(4);
  fill(cut, 4.0f, 1);
  // The cut keeps 4 positions, so its new one starts at float 16, exactly where a holds its fifth.
  // Sharing storage there would turn a's 2s into 4s.
  EXPECT_EQ(a.read(), ra);
  EXPECT_EQ(cut.read()[16], 4.0f);
}

TEST(Graph, BadShapesAreErrorsNotCrashes) {
  tensor::Weights w;
  Graph g;
  std::vector<float> x(6, 1.0f);
  Node a = g.f32(x, {3, 2});
  Node b = g.f32(x, {2, 3});
  // Both operands hold six values, but {6} and {2, 3} don't line up, so a check of the element
  // count alone would let this through.
  Node bad = g.add(g.reshape(a, {6}), b);
  // Building on the failed node must be harmless, and compute must still report the add that
  // failed first, not the silu after it.
  Node later = g.silu(bad);
  auto st = g.compute({later});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("add:"), std::string::npos) << st.error();
}

TEST_F(Ops, GatherRefusesIdsPastTheMatrix) {
  tensor::Weights w;
  auto m = w.quantized(at("q4g32.weight"), at("q4g32.scales"), at("q4g32.biases"), 32, 4);
  ASSERT_TRUE(m) << m.error();
  Graph g;
  // Valid ids run from 0 to 47, so 48 is the first one past the end. The 3 shows that one good id
  // doesn't hide a bad one.
  const int32_t ids[] = {3, 48};
  Node rows = g.gather(*m, g.ids(ids));
  auto st = g.compute({rows});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "token id 48 is outside the embedding (48 rows)");
}

// ---- safetensors ----

void write_file(const std::filesystem::path& p, const std::string& header, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  // A safetensors file starts with the header's length as a 64-bit little-endian number, so the
  // type must be exactly 8 bytes wide. The offsets in the header count from the end of the header.
  uint64_t n = header.size();
  f.write(reinterpret_cast<const char*>(&n), 8);
  f << header << data;
}

TEST(Safetensors, ReadsDtypesShapesAndSkipsMetadata) {
  TempDir d;
  // The data string is given its length, 12, because it contains zero bytes that would otherwise
  // end it early. Tensor w takes bytes 0 to 7 and n bytes 8 to 11.
  write_file(d.path / "a.safetensors",
             R"({"__metadata__":{"format":"mlx"},"w":{"dtype":"U32","shape":[2,1],"data_offsets":[0,8]},)"
             R"("n":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]}})",
             std::string("\x01\0\0\0\x02\0\0\0\x80\x3f\x00\x40", 12));
  auto m = tensor::load_safetensors(d.path / "a.safetensors");
  ASSERT_TRUE(m) << m.error();
  // Two entries, not three: the metadata object must not turn up as a tensor.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("w").dtype, tensor::StDtype::U32);
  EXPECT_EQ(m->at("w").shape, (std::vector<int64_t>{2, 1}));
  tensor::Weights w;
  auto n = w.plain(m->at("n"));
  ASSERT_TRUE(n) << n.error();
  Graph g;
  Node y = g.add(*n, *n);
  ASSERT_TRUE(g.compute({y}));
  EXPECT_EQ(g.read_f32(y), (std::vector<float>{2.0f, 4.0f}));
}

TEST(Safetensors, LaterFileWinsADuplicateName) {
  TempDir d;
  const std::string h = R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  float one = 1, two = 2;
  write_file(d.path / "1.safetensors", h, std::string(reinterpret_cast<char*>(&one), 4));
  write_file(d.path / "2.safetensors", h, std::string(reinterpret_cast<char*>(&two), 4));
  tensor::SafeTensorMap m;
  // This overload adds to an existing map, so load order decides. Across files a repeated name is
  // replaced; within one header it is refused, as the next test shows.
  ASSERT_TRUE(tensor::load_safetensors(d.path / "1.safetensors", m));
  ASSERT_TRUE(tensor::load_safetensors(d.path / "2.safetensors", m));
  EXPECT_EQ(floats(m.at("x")), std::vector<float>{2.0f});
}

TEST(Safetensors, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    // Written as it stands, followed by `data` zero bytes; `message` need only be a part of the
    // error.
    std::string header;
    size_t data;
    const char* message;
  };
  // Each header breaks one rule. The shape [2] of F32 needs 8 bytes but its offsets span 4, and
  // 4294967296 squared is 2^64, which would wrap to 0 in 64 bits and so must be caught before the
  // sizes are compared.
  const Case cases[] = {
      {"header not json", "{nope", 4, "invalid safetensors header"},
      {"offsets past the end", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", 4, "out of range"},
      {"size does not match the shape", R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4,
       "does not match its shape"},
      {"unknown dtype", R"({"x":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", 4, "unknown dtype"},
      {"overflowing shape", R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4,
       "too large"},
      {"duplicate key", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"x":{}})", 4, "invalid safetensors header"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(d.path / "bad.safetensors", c.header, std::string(c.data, '\0'));
    auto m = tensor::load_safetensors(d.path / "bad.safetensors");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find(c.message), std::string::npos) << m.error();
    EXPECT_NE(m.error().find("bad.safetensors"), std::string::npos) << m.error();
  }
  // Three bytes can't even hold the 8-byte length. The temporary stream closes at the end of the
  // statement, so the file is complete when it is loaded.
  std::ofstream(d.path / "short.safetensors") << "abc";
  EXPECT_FALSE(tensor::load_safetensors(d.path / "short.safetensors"));
  EXPECT_FALSE(tensor::load_safetensors(d.path / "missing.safetensors"));
}

}  // namespace

// A stack of matrices multiplies exactly like its parts one by one, and its
// views are the parts; parts that would be kept in different element types
// stay separate (a BF16 matrix exact in F16 and one that is not).
TEST(Weights, StackedMatricesMultiplyLikeTheirParts) {
  // BF16 is the upper half of a float32, so this cuts the low bits off without rounding: 1.0f is
  // 0x3f800000 and becomes 0x3f80.
  auto bf16 = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return uint16_t(u >> 16);
  };
  struct Case {
    std::vector<float> a, b;  // rows of 4 inputs: 2 rows of a, 1 of b
    bool stacked;
  };
  // The second case differs through 1.0e-6, which is below F16's normal range, where values are
  // 2^-24 apart; its BF16 bits need a finer step. The other part fits, so the two can't share one
  // matrix.
  const std::vector<Case> cases = {
      {{0.5f, -1.25f, 2.0f, 0.75f, 3.0f, -0.5f, 1.5f, -2.0f}, {0.25f, 1.0f, -3.0f, 0.125f}, true},
      {{0.5f, -1.25f, 2.0f, 0.75f, 3.0f, -0.5f, 1.5f, -2.0f}, {1.0e-6f, 1.0f, -3.0f, 0.1f}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> a, b;
    for (float v : c.a) a.push_back(bf16(v));
    for (float v : c.b) b.push_back(bf16(v));
    // The tensor only views the vector's bytes, so a and b must be filled before this and outlive
    // ta and tb.
    SafeTensor ta{tensor::StDtype::BF16, {2, 4}, std::as_bytes(std::span(a)), nullptr};
    SafeTensor tb{tensor::StDtype::BF16, {1, 4}, std::as_bytes(std::span(b)), nullptr};
    tensor::Weights w;
    const SafeTensor* parts[] = {&ta, &tb};
    auto r = w.stacked(parts);
    ASSERT_TRUE(r) << r.error();
    // Entry 0 is the whole stack, empty if the parts couldn't be joined; entries 1 and 2 stand for
    // the parts in the order given and are usable either way.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(bool((*r)[0]), c.stacked);
    auto pa = w.matrix(ta), pb = w.matrix(tb);
    ASSERT_TRUE(pa && pb);
    Graph g;
    tensor::Dense d(g);
    const std::vector<float> xs = {1.0f, 0.3f, -0.7f, 2.1f, -1.0f, 0.5f, 0.25f, -0.125f};
    Node x = g.f32(xs, {4, 2});
    Node want_a = d.matmul(*pa, x), want_b = d.matmul(*pb, x);
    Node got_a = d.matmul((*r)[1], x), got_b = d.matmul((*r)[2], x);
    // Without a stack the separate products stand in, which keeps the output list the same in both
    // cases; the last two comparisons then hold trivially.
    Node all = c.stacked ? d.matmul((*r)[0], x) : want_a;
    // Each input gives three stacked outputs, a's two and then b's one, so a is the slice of 2
    // from 0 and b the slice of 1 from 2.
    Node all_a = c.stacked ? d.slice(all, 0, 2) : want_a, all_b = c.stacked ? d.slice(all, 2, 1) : want_b;
    Node outs[] = {want_a, want_b, got_a, got_b, g.reshape(all_a, {4}), g.reshape(all_b, {2})};
    ASSERT_TRUE(d.compute({outs[0], outs[1], outs[2], outs[3], outs[4], outs[5]})) << g.error();
    // Compared exactly, with no tolerance: stacking may change how the work is grouped but not a
    // single result.
    EXPECT_EQ(g.read_f32(got_a), g.read_f32(want_a));
    EXPECT_EQ(g.read_f32(got_b), g.read_f32(want_b));
    EXPECT_EQ(g.read_f32(outs[4]), g.read_f32(want_a));
    EXPECT_EQ(g.read_f32(outs[5]), g.read_f32(want_b));
    // Two inputs give 4 values for a and 2 for b. Without these checks, empty results would
    // compare equal above.
    EXPECT_EQ(g.read_f32(want_a).size(), 4u);
    EXPECT_EQ(g.read_f32(want_b).size(), 2u);
  }
}
