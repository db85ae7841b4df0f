#include "desktop/pet.h"

namespace pet {

std::atomic<bool> QUICK_BUBBLES{true};
std::atomic<bool> KEYBOARD{true};

bool pet_visible(const host::AppHandle& app) {
  auto v = app.windows().is_visible("pet");
  return v && *v;
}

bool handles_quick_translate(const host::AppHandle& app) { return QUICK_BUBBLES.load() && pet_visible(app); }

}  // namespace pet
