/*
 * Owns ggml's CPU backend, its thread pool and the graph allocator. Changing the thread count
 * builds a new pool under the device's lock, which Graph::compute also holds while it runs.
 */
#include "tensor/internal.h"
#include "util/tasks.h"

namespace tensor {

void Device::Impl::make_pool(int threads) {
  auto params = ggml_threadpool_params_default(threads);
  ggml_threadpool_t fresh = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_n_threads(backend, threads);
  ggml_backend_cpu_set_threadpool(backend, fresh);
  // The old pool is freed only after the backend has been given the new one, so the backend never
  // points at freed memory.
  if (pool) ggml_threadpool_free(pool);
  pool = fresh;
}

Device::Impl::~Impl() {
  if (galloc) ggml_gallocr_free(galloc);
  if (backend) ggml_backend_free(backend);
  if (pool) ggml_threadpool_free(pool);
}

Device::Device(int threads) : impl_(std::make_unique<Impl>()), threads_(threads < 1 ? 1 : threads) {
  impl_->backend = ggml_backend_cpu_init();
  impl_->make_pool(threads_);
  impl_->galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(impl_->backend));
}

Device::~Device() = default;

Device& Device::shared() {
  // Created on first use and never destroyed.
  static Device* dev = new Device(int(util::available_processors().value_or(1)));
  return *dev;
}

void Device::set_threads(int n) {
  std::lock_guard lk(mu_);
  threads_ = n < 1 ? 1 : n;
  impl_->make_pool(threads_);
}

}  // namespace tensor
