// Key/value runs with snapshot semantics (see KvSeq in tensor.h).
#include <cstring>

#include "tensor/internal.h"

namespace tensor {

// The context gets no data memory, just the record of `t`; the values live in `buf`. If that
// allocation fails, the destructor of the half-built storage frees the context alone.
std::shared_ptr<KvStorage> KvStorage::make(int64_t row, int64_t cap) {
  auto s = std::make_shared<KvStorage>();
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  s->ctx = ggml_init(p);
  s->t = ggml_new_tensor_2d(s->ctx, GGML_TYPE_F16, row, cap);
  s->buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), ggml_nbytes(s->t));
  if (!s->buf) return nullptr;
  ggml_backend_tensor_alloc(s->buf, s->t, ggml_backend_buffer_get_base(s->buf));
  s->row = row;
  s->cap = cap;
  return s;
}

KvStorage::~KvStorage() {
  if (buf) ggml_backend_buffer_free(buf);
  if (ctx) ggml_free(ctx);
}

// Taking `s` by value holds a reference across detach(), so re-attaching to the same storage
// cannot destroy it in between.
void KvSeq::attach(std::shared_ptr<KvStorage> s, int64_t len) {
  detach();
  s_ = std::move(s);
  len_ = len;
  if (s_) s_->lens.insert(len_);
}

void KvSeq::detach() {
  // Erasing through an iterator removes one entry; erasing by value would also drop those of other
  // handles with the same length.
  if (s_) s_->lens.erase(s_->lens.find(len_));
  s_.reset();
  len_ = 0;
}

KvSeq::KvSeq(const KvSeq& o) { attach(o.s_, o.len_); }
// The entry in `lens` passes to the new handle as it is, so nothing is inserted or erased.
KvSeq::KvSeq(KvSeq&& o) noexcept : s_(std::move(o.s_)), len_(o.len_) { o.len_ = 0; }
KvSeq& KvSeq::operator=(const KvSeq& o) {
  if (this != &o) attach(o.s_, o.len_);
  return *this;
}
KvSeq& KvSeq::operator=(KvSeq&& o) noexcept {
  if (this != &o) {
    detach();
    s_ = std::move(o.s_);
    len_ = o.len_;
    o.len_ = 0;
  }
  return *this;
}
KvSeq::~KvSeq() { detach(); }

KvSeq KvSeq::truncated(int64_t n) const {
  KvSeq r;
  r.attach(s_, std::min(n, len_));
  return r;
}

std::vector<float> KvSeq::read() const {
  std::vector<float> out;
  if (!s_) return out;
  out.resize(size_t(len_ * s_->row));
  ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(s_->t->data), out.data(), len_ * s_->row);
  return out;
}

}  // namespace tensor
