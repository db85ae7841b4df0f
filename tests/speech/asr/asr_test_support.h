// Fixtures of the recognition tests: media files made with ffmpeg, and a
// loopback recognition server that records what it was sent.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_support.h"
#include "speech/asr/audio_io.h"
#include "test_support.h"

namespace asr_test {

// Runs ffmpeg quietly with the given arguments; true on success.
inline bool ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
void write_raw(const std::filesystem::path& p, const std::vector<T>& v) {
  write_bytes(p, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

// One part of a multipart/form-data body, as it arrived.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// What the fake server saw of one request.
struct Seen {
  std::string method, path, authorization, content_type, body;
  std::vector<Part> parts;  // a multipart body, in the order sent
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A recognition server on 127.0.0.1: /models, /audio/transcriptions and
// /chat/completions under /v1, each answered by a replaceable function.
class FakeAsrServer {
 public:
  std::function<Reply()> models = [] { return Reply{200, R"({"object":"list","data":[{"id":"qwen3-asr"}]})"}; };
  std::function<Reply(const Seen&)> recognise = [](const Seen&) { return Reply{200, R"({"text":"hello"})"}; };

  FakeAsrServer() {
    svr_.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, "");
      answer(models(), res);
    });
    auto post = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      std::vector<Part> parts;
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& f) {
              parts.push_back({f.name, f.filename, f.content_type, ""});
              return true;
            },
            [&](const char* d, size_t n) {
              parts.back().data.append(d, n);
              return true;
            });
      } else {
        reader([&](const char* d, size_t n) {
          body.append(d, n);
          return true;
        });
      }
      Seen s = record(req, body);
      s.parts = std::move(parts);
      {
        std::lock_guard lk(m_);
        seen_.back().parts = s.parts;
      }
      answer(recognise(s), res);
    };
    svr_.Post("/v1/audio/transcriptions", post);
    svr_.Post("/v1/chat/completions", post);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    th_ = listen_in_background(svr_);
  }
  ~FakeAsrServer() {
    svr_.stop();
    th_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<Seen> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  Seen record(const httplib::Request& req, std::string body) {
    Seen s{req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
           std::move(body)};
    std::lock_guard lk(m_);
    seen_.push_back(s);
    return s;
  }
  static void answer(const Reply& r, httplib::Response& res) {
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread th_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

// Number of samples in the WAV of a transcription request.
inline size_t wav_samples_of(const Seen& s) {
  for (auto& p : s.parts)
    if (p.name == "file" && p.data.size() >= 44) return (p.data.size() - 44) / 2;
  return 0;
}

inline void put_u32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A sparse 16 kHz mono WAV of `samples` zeros: hours cost no disk.
inline void sparse_wav(const std::filesystem::path& p, uint64_t samples) {
  std::string header = audio_io::encode_wav_16k({});
  put_u32(header, 4, static_cast<uint32_t>(36 + 2 * samples));
  put_u32(header, 40, static_cast<uint32_t>(2 * samples));
  write_bytes(p, header);
  std::filesystem::resize_file(p, 44 + 2 * samples);
}

// "VmRSS" or "VmHWM" of this process, in bytes.
inline int64_t vm_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// Under AddressSanitizer the resident size holds more than the program
// does: the shadow, and the quarantine where freed blocks wait unused so
// that a late read of them is caught. What the program holds is then the
// allocator's count of live bytes, whose peak is taken at each allocation.
#if defined(__SANITIZE_ADDRESS__)
#define PARLAVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLAVO_ASAN 1
#endif
#endif
#ifdef PARLAVO_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
inline std::atomic<int64_t> LIVE_PEAK{0};
inline void note_live(const volatile void*, size_t) {
  int64_t now = int64_t(__sanitizer_get_current_allocated_bytes());
  int64_t seen = LIVE_PEAK.load();
  while (now > seen && !LIVE_PEAK.compare_exchange_weak(seen, now)) {
  }
}
inline void note_free(const volatile void*) {}
#endif

// The bytes this process holds from now on: at the start, and at most since.
struct HeldBytes {
  int64_t before;
  HeldBytes() {
#ifdef PARLAVO_ASAN
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_live, note_free) != 0;
    EXPECT_TRUE(hooked);
    before = int64_t(__sanitizer_get_current_allocated_bytes());
    LIVE_PEAK = before;
#else
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the current size
    before = vm_bytes("VmRSS");
#endif
  }
  int64_t peak() const {
#ifdef PARLAVO_ASAN
    return LIVE_PEAK.load();
#else
    return vm_bytes("VmHWM");
#endif
  }
};

}  // namespace asr_test
