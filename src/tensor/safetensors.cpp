/*
 * Maps a file read-only, parses its JSON header and turns each entry into a typed view of the
 * mapped bytes, without copying the data. An entry is accepted once its dtype is known and its
 * shape, element size and byte range agree. The views share ownership of one mapping, which is
 * unmapped when the last of them goes. Entries collect in a local map and reach the caller's map
 * after the whole header has passed, so a failing file leaves that map as it was. Callers then
 * move tensors out by name.
 */
#include "tensor/safetensors.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "util/json.h"

namespace tensor {

namespace {

using util::Json;
using util::parse_json;

struct Dinfo {
  StDtype d;
  const char* name;
  size_t size;
};
// Serves both directions: header name to dtype while loading, and dtype to size or name in the
// lookups below. A dtype without a row here would get size 0, and the loader divides by that size.
constexpr Dinfo kDtypes[] = {
    {StDtype::BOOL, "BOOL", 1}, {StDtype::U8, "U8", 1},     {StDtype::I8, "I8", 1},
    {StDtype::U16, "U16", 2},   {StDtype::I16, "I16", 2},   {StDtype::F16, "F16", 2},
    {StDtype::BF16, "BF16", 2}, {StDtype::U32, "U32", 4},   {StDtype::I32, "I32", 4},
    {StDtype::F32, "F32", 4},   {StDtype::U64, "U64", 8},   {StDtype::I64, "I64", 8},
    {StDtype::F64, "F64", 8},
};

// Headers beyond this are not a model file but a mistake (or an attack).
constexpr uint64_t kMaxHeader = 100u << 20;

// Starts at MAP_FAILED so that an early return before mmap, or a failed mmap, unmaps nothing.
struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
};

// The unsigned case comes first because a value above the int64_t maximum would turn negative if
// it were read as signed. Fractions, strings and negative numbers are refused.
Result<int64_t> read_index(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return Err("value out of range");
    return int64_t(u);
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return Err("expected a non-negative integer");
}

}  // namespace

size_t st_dtype_size(StDtype d) {
  for (auto& i : kDtypes)
    if (i.d == d) return i.size;
  return 0;
}

const char* st_dtype_name(StDtype d) {
  for (auto& i : kDtypes)
    if (i.d == d) return i.name;
  return "?";
}

// An empty shape is a scalar and gives 1; a zero dimension gives 0.
int64_t SafeTensor::numel() const {
  int64_t n = 1;
  for (auto s : shape) n *= s;
  return n;
}

Status load_safetensors(const std::filesystem::path& path, SafeTensorMap& into) {
  const std::string p = path.string();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("{}: {}", p, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Err("{}: {}", p, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("{}: not a regular file", p);
  }
  auto map = std::make_shared<Mapping>();
  map->size = size_t(st.st_size);
  // The length prefix alone takes 8 bytes, and the subtractions of 8 from the size further down
  // rely on this check.
  if (map->size < 8) {
    ::close(fd);
    return Err("{}: not a safetensors file (too short)", p);
  }
  // The mapping outlives the descriptor, which can therefore be closed at once, whether or not
  // mmap succeeded.
  map->base = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
  int map_errno = errno;
  ::close(fd);
  if (map->base == MAP_FAILED) return Err("{}: {}", p, std::strerror(map_errno));

  const auto* base = static_cast<const std::byte*>(map->base);
  uint64_t hlen = 0;
  // The length is little-endian: going from the last byte to the first, the bytes 10 01 00 … (hex)
  // give 0x0110 = 272 on a host of either byte order.
  for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | uint64_t(base[i]);
  if (hlen > kMaxHeader || hlen > map->size - 8)
    return Err("{}: invalid safetensors header length {}", p, hlen);
  auto header = parse_json(std::string_view(reinterpret_cast<const char*>(base + 8), hlen));
  if (!header) return Err("{}: invalid safetensors header: {}", p, header.error());
  if (!header->is_object()) return Err("{}: invalid safetensors header: not an object", p);

  const std::byte* data = base + 8 + hlen;
  const uint64_t data_size = map->size - 8 - hlen;
  SafeTensorMap found;
  for (auto& [name, v] : header->items()) {
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) { return Err("{}: tensor {}: {}", p, name, why); };
    if (!v.is_object()) return bad("entry is not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto off = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) return bad("missing dtype");
    if (sh == v.end() || !sh->is_array()) return bad("missing shape");
    if (off == v.end() || !off->is_array() || off->size() != 2) return bad("missing data_offsets");
    SafeTensor t;
    bool known = false;
    for (auto& i : kDtypes)
      if (dt->get<std::string>() == i.name) {
        t.dtype = i.d;
        known = true;
      }
    if (!known) return bad(fmt::format("unknown dtype {}", dt->get<std::string>()));
    // Element count with overflow checks: a hostile header must not wrap.
    uint64_t numel = 1;
    for (auto& d : *sh) {
      auto n = read_index(d);
      if (!n) return bad("invalid shape");
      t.shape.push_back(*n);
      // Dividing before multiplying catches the wrap in advance: for {2^62, 8} the limit is 2^61 −
      // 1, so the 8 is refused. A zero dimension skips the division and makes the count 0.
      if (*n != 0 && numel > std::numeric_limits<uint64_t>::max() / uint64_t(*n))
        return bad("shape too large");
      numel *= uint64_t(*n);
    }
    auto b = read_index((*off)[0]);
    auto e = read_index((*off)[1]);
    // Offsets count from the end of the header and the end is exclusive, so it may equal
    // `data_size`.
    if (!b || !e || *b > *e || uint64_t(*e) > data_size) return bad("data_offsets out of range");
    const uint64_t es = st_dtype_size(t.dtype);
    // An F16 tensor of shape {3, 4} must span exactly 12 · 2 = 24 bytes. Readers that index by
    // shape depend on this.
    if (numel > std::numeric_limits<uint64_t>::max() / es || numel * es != uint64_t(*e - *b))
      return bad("data size does not match its shape");
    t.bytes = std::span<const std::byte>(data + *b, size_t(*e - *b));
    t.mapping = map;
    found[name] = std::move(t);
  }
  for (auto& [name, t] : found) into.insert_or_assign(name, std::move(t));
  return Ok();
}

Result<SafeTensorMap> load_safetensors(const std::filesystem::path& path) {
  SafeTensorMap m;
  TRY_STATUS(load_safetensors(path, m));
  return m;
}

Result<SafeTensor> take_tensor(SafeTensorMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return Err("Missing tensor in model.safetensors: {}", name);
  // The tensor is moved out before erase() destroys its entry; asking for the same name again
  // gives the error above.
  SafeTensor t = std::move(it->second);
  map.erase(it);
  return t;
}

}  // namespace tensor
