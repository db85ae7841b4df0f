// Conversion of device data to 16 kHz mono, and the channel between the
// capture and the worker.
#include <gtest/gtest.h>

#include <numeric>

#include "live/loopback.h"

namespace {

// Each value encodes its own index, so a lost, doubled or shifted sample shows up as a wrong
// value, not only as a wrong count.
std::vector<float> ramp(size_t n, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

}  // namespace

// Every case gets a new converter, so no position left over from one input reaches the next. At 24
// kHz the read positions are 0, 1.5, 3 and 4.5; the next would be 6, the last sample, which has no
// successor to interpolate with, so four values come out.
TEST(Converter, PureTable) {
  struct Case {
    const char* what;
    uint32_t channels, rate;
    std::vector<float> in;
    std::vector<float> out;
  } cases[] = {
      {"16 kHz mono passes unchanged", 1, 16000, {0.1f, -0.2f, 0.3f}, {0.1f, -0.2f, 0.3f}},
      {"stereo averages each frame", 2, 16000, {0.2f, 0.4f, -1.0f, 1.0f}, {0.3f, 0.0f}},
      {"a trailing incomplete frame is dropped", 2, 16000, {0.2f, 0.4f, 0.9f}, {0.3f}},
      // 32 kHz: every second sample (ratio 2) that has a successor.
      {"32 kHz halves", 1, 32000, {0, 1, 2, 3, 4, 5}, {0, 2, 4}},
      // 24 kHz: ratio 1.5, interpolated between neighbours.
      {"24 kHz interpolates", 1, 24000, {0, 1, 2, 3, 4, 5, 6}, {0, 1.5f, 3, 4.5f}},
  };
  for (auto& c : cases) {
    loopback::Converter conv(c.channels, c.rate);
    auto out = conv.push_f32(c.in);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the output's
    // size.
    ASSERT_EQ(out.size(), c.out.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6) << c.what << " #" << i;
  }
}

TEST(Converter, Int16FullScale) {
  loopback::Converter conv(1, 16000);
  // The divisor is 32768, so the negative end reaches exactly -1 while the positive end stays one
  // step below 1.
  std::vector<int16_t> in = {-32768, 0, 16384, 32767};
  auto out = conv.push_s16(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_NEAR(out[3], 32767.0f / 32768.0f, 1e-7);
}

// 48 kHz stereo: callbacks of any size give the samples one long call gives,
// so nothing is lost or doubled at chunk borders.
TEST(Converter, PositionCarriesOverBetweenCallbacks) {
  // At ratio 3 the outputs sit at 0, 3, ... 4797, which makes 1600; position 4800 is the last
  // sample and has no successor.
  auto mono = ramp(4801, 0.001f);
  std::vector<float> stereo;
  for (float v : mono) {
    stereo.push_back(v);
    stereo.push_back(v);
  }
  loopback::Converter whole(2, 48000);
  auto expect_span = whole.push_f32(stereo);
  std::vector<float> expect(expect_span.begin(), expect_span.end());
  EXPECT_EQ(expect.size(), 1600u);

  loopback::Converter parts(2, 48000);
  std::vector<float> got;
  // Sizes in frames. One round adds up to 1579, not a multiple of 3, so each round starts at
  // another phase of the ratio.
  size_t sizes[] = {7, 128, 441, 1000, 3};
  size_t off = 0, k = 0;
  while (off < stereo.size()) {
    // Capped to what is left: after three rounds and a chunk of 7, the 128 becomes 57. Whole
    // frames only, so the loop ends exactly at the end of the input.
    size_t frames = std::min(sizes[k++ % 5], (stereo.size() - off) / 2);
    auto out = parts.push_f32({stereo.data() + off, frames * 2});
    got.insert(got.end(), out.begin(), out.end());
    off += frames * 2;
  }
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expect[i], 1e-6) << i;
  // Ratio 3: every third input sample.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], mono[3 * i], 1e-5) << i;
}

TEST(Channel, ClosesWhenTheLastSenderGoes) {
  loopback::ChunkChannel ch;
  {
    auto tx = ch.sender();
    auto copy = tx;
    EXPECT_TRUE(tx.send({1.0f}));
    // The copy still counts as a sender, so the drained channel below reports Timeout and not
    // Closed.
    tx.release();
    loopback::Chunk c;
    EXPECT_EQ(ch.recv_for(c, std::chrono::milliseconds(1)), loopback::ChunkChannel::Recv::Value);
    EXPECT_EQ(ch.recv_for(c, std::chrono::milliseconds(1)), loopback::ChunkChannel::Recv::Timeout);
    EXPECT_TRUE(copy.send({2.0f}));
  }
  loopback::Chunk c;
  // The chunk sent before the last sender went is still delivered; Closed comes only once the
  // queue is empty.
  EXPECT_EQ(ch.recv_for(c, std::chrono::milliseconds(1)), loopback::ChunkChannel::Recv::Value);
  EXPECT_EQ(c, loopback::Chunk{2.0f});
  EXPECT_EQ(ch.recv_for(c, std::chrono::milliseconds(1)), loopback::ChunkChannel::Recv::Closed);
}

TEST(Loopback, SourceDebugTextAndInfo) {
  EXPECT_EQ(loopback::CaptureSource::loopback().debug(), "Loopback");
  EXPECT_EQ(loopback::CaptureSource::mic(std::nullopt).debug(), "Mic(None)");
  EXPECT_EQ(loopback::CaptureSource::mic("PulseAudio:x").debug(), "Mic(Some(\"PulseAudio:x\"))");
  auto j = loopback::to_json(loopback::info());
  // The 37 characters cover just the first two fields, so their order matters and later fields are
  // free to differ.
  EXPECT_EQ(j.dump().substr(0, 37), R"({"supported":true,"platform":"linux",)");
}
