// The "SEAP" pronunciation dictionary: a 32-byte header, a pool of
// NUL-terminated UTF-8 strings addressed through an offset index, and two
// tables sorted by word. All integers are u32 little-endian.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "speech/tts/vi_g2p.h"
#include "util/text.h"

namespace vi_g2p::g2p {

namespace {

constexpr uint32_t kMagic = 0x50414553;  // "SEAP"
constexpr size_t kHeader = 32;
constexpr uint64_t kMergedEntry = 8;
constexpr uint64_t kCommonEntry = 12;
constexpr const char* kInvalid = "Invalid dictionary format";

// Cache bounds: a cache that is full at an insertion starts again from
// empty; the miss sets stop remembering new words.
constexpr size_t kMergedCacheMax = 10000;
constexpr size_t kCommonCacheMax = 5000;
constexpr size_t kMissMax = 50000;

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A table of `count` entries of `entry` bytes at `offset` lies inside the file.
bool fits(uint64_t offset, uint64_t count, uint64_t entry, size_t size) {
  if (count == 0) return true;
  if (offset > size) return false;
  return count <= (size - offset) / entry;
}

}  // namespace

Result<PhonemeDict> PhonemeDict::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(std::strerror(e));
  }
  size_t size = size_t(st.st_size);
  // Checked before mapping: an empty file cannot be mapped, and is as
  // malformed as any other file shorter than the header.
  if (size < kHeader) {
    ::close(fd);
    return Err(kInvalid);
  }
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int map_errno = errno;
  ::close(fd);  // the mapping stays valid
  if (base == MAP_FAILED) return Err(std::strerror(map_errno));

  PhonemeDict d;
  d.data_ = static_cast<const unsigned char*>(base);
  d.size_ = size;
  if (le32(d.data_) != kMagic) return Err(kInvalid);  // d unmaps on return
  d.string_count = le32(d.data_ + 8);
  d.merged_count = le32(d.data_ + 12);
  d.common_count = le32(d.data_ + 16);
  d.string_index_offset = le32(d.data_ + 20);
  d.merged_offset = le32(d.data_ + 24);
  d.common_offset = le32(d.data_ + 28);
  // The header's counts and offsets come from a downloaded file: a table
  // reaching past the end would be read out of bounds, so such a file is
  // refused here. Offsets inside the string index are checked at use.
  if (!fits(d.string_index_offset, d.string_count, 4, size) ||
      !fits(d.merged_offset, d.merged_count, kMergedEntry, size) ||
      !fits(d.common_offset, d.common_count, kCommonEntry, size))
    return Err(kInvalid);
  return d;
}

PhonemeDict::PhonemeDict(PhonemeDict&& o) noexcept { *this = std::move(o); }

PhonemeDict& PhonemeDict::operator=(PhonemeDict&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    string_count = o.string_count;
    merged_count = o.merged_count;
    common_count = o.common_count;
    string_index_offset = o.string_index_offset;
    merged_offset = o.merged_offset;
    common_offset = o.common_offset;
  }
  return *this;
}

PhonemeDict::~PhonemeDict() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

uint32_t PhonemeDict::u32_at(uint64_t off) const { return le32(data_ + off); }

std::string_view PhonemeDict::get_string(uint32_t i) const {
  if (i >= string_count) return {};
  uint64_t start = kHeader + uint64_t(u32_at(string_index_offset + 4 * uint64_t(i)));
  if (start >= size_) return {};
  const auto* p = data_ + start;
  size_t avail = size_ - size_t(start);
  const void* nul = std::memchr(p, 0, avail);
  size_t len = nul ? size_t(static_cast<const unsigned char*>(nul) - p) : avail;
  std::string_view s(reinterpret_cast<const char*>(p), len);
  if (!util::valid_utf8(s)) return {};
  return s;
}

std::optional<uint64_t> PhonemeDict::search(uint64_t offset, uint64_t count, uint64_t size,
                                            std::string_view word) const {
  int64_t lo = 0, hi = int64_t(count) - 1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    uint64_t at = offset + uint64_t(mid) * size;
    // string_view compares bytes as unsigned, the shorter first on a tie.
    int c = get_string(u32_at(at)).compare(word);
    if (c == 0) return at;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> PhonemeDict::find_merged(std::string_view word) const {
  auto at = search(merged_offset, merged_count, kMergedEntry, word);
  if (!at) return std::nullopt;
  return get_string(u32_at(*at + 4));
}

std::optional<std::pair<std::string_view, std::string_view>> PhonemeDict::find_common(std::string_view word) const {
  auto at = search(common_offset, common_count, kCommonEntry, word);
  if (!at) return std::nullopt;
  return std::pair{get_string(u32_at(*at + 4)), get_string(u32_at(*at + 8))};
}

G2PEngine::G2PEngine(PhonemeDict d) : dict_(std::move(d)) {
  merged_cache_.v.reserve(2048);
  common_cache_.v.reserve(1024);
  segment_cache_.v.reserve(512);
}

Result<std::unique_ptr<G2PEngine>> G2PEngine::open(const std::string& path) {
  auto d = PhonemeDict::open(path);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<G2PEngine>(new G2PEngine(std::move(*d)));
}

// No lock is held while the file is searched, so two threads may look up
// the same word at once and both insert it: the values are equal.
std::optional<std::string> G2PEngine::cached_lookup_merged(const std::string& word) const {
  {
    std::shared_lock lk(merged_cache_.m);
    if (auto it = merged_cache_.v.find(word); it != merged_cache_.v.end()) return it->second;
  }
  {
    std::shared_lock lk(merged_miss_.m);
    if (merged_miss_.v.contains(word)) return std::nullopt;
  }
  ++searches_;
  if (auto p = dict_.find_merged(word)) {
    std::string out(*p);
    std::unique_lock lk(merged_cache_.m);
    if (merged_cache_.v.size() >= kMergedCacheMax) merged_cache_.v.clear();
    merged_cache_.v.insert_or_assign(word, out);
    return out;
  }
  std::unique_lock lk(merged_miss_.m);
  if (merged_miss_.v.size() < kMissMax) merged_miss_.v.insert(word);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> G2PEngine::cached_lookup_common(const std::string& word) const {
  {
    std::shared_lock lk(common_cache_.m);
    if (auto it = common_cache_.v.find(word); it != common_cache_.v.end()) return it->second;
  }
  {
    std::shared_lock lk(common_miss_.m);
    if (common_miss_.v.contains(word)) return std::nullopt;
  }
  ++searches_;
  if (auto p = dict_.find_common(word)) {
    std::pair<std::string, std::string> out{std::string(p->first), std::string(p->second)};
    std::unique_lock lk(common_cache_.m);
    if (common_cache_.v.size() >= kCommonCacheMax) common_cache_.v.clear();
    common_cache_.v.insert_or_assign(word, out);
    return out;
  }
  std::unique_lock lk(common_miss_.m);
  if (common_miss_.v.size() < kMissMax) common_miss_.v.insert(word);
  return std::nullopt;
}

G2PEngine::CacheSizes G2PEngine::cache_sizes() const {
  CacheSizes s{};
  {
    std::shared_lock lk(merged_cache_.m);
    s.merged = merged_cache_.v.size();
  }
  {
    std::shared_lock lk(common_cache_.m);
    s.common = common_cache_.v.size();
  }
  {
    std::shared_lock lk(merged_miss_.m);
    s.merged_miss = merged_miss_.v.size();
  }
  {
    std::shared_lock lk(common_miss_.m);
    s.common_miss = common_miss_.v.size();
  }
  {
    std::shared_lock lk(segment_cache_.m);
    s.segment = segment_cache_.v.size();
  }
  return s;
}

}  // namespace vi_g2p::g2p
