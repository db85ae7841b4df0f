// vault.json of any bytes: the vault is either not connected or connected
// with what the file says; a configuration that loads saves and loads the same.
#include <cstdlib>

#include "fuzz_support.h"
#include "library/vault_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  static const bool env_set = [] { return setenv("XDG_DATA_HOME", fuzz::scratch().c_str(), 1) == 0; }();
  FUZZ_CHECK(env_set);
  static host::AppHandle app;
  fuzz::put_file("parlavo/vault.json", fuzz::text(data, size));
  auto c = vault::load_config(app);
  if (!c) return 0;
  FUZZ_CHECK(vault::save_config(app, c).has_value());
  FUZZ_CHECK(vault::load_config(app) == c);
  return 0;
}
