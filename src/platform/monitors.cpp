#include "platform/monitors.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; ours is the error-value type

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11.h"

namespace platform::monitors {

namespace {

double scale_factor(Display* d) {
  const char* rm = XResourceManagerString(d);
  if (!rm) return 1.0;
  std::string s(rm);
  auto at = s.find("Xft.dpi:");
  if (at == std::string::npos) return 1.0;
  double dpi = std::atof(s.c_str() + at + 8);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

}  // namespace

Result<std::vector<Monitor>> list() {
  return x11::request<std::vector<Monitor>>([](x11::Conn& c) -> Result<std::vector<Monitor>> {
    Display* d = c.get();
    double sf = scale_factor(d);
    std::vector<Monitor> out;
    int ev = 0, er = 0;
    if (XRRQueryExtension(d, &ev, &er)) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(d, c.root(), True, &n);
      for (int i = 0; i < n; ++i)
        out.push_back({m[i].x, m[i].y, static_cast<uint32_t>(m[i].width), static_cast<uint32_t>(m[i].height), sf,
                       m[i].primary != 0});
      if (m) XRRFreeMonitors(m);
    }
    if (out.empty()) {
      int s = DefaultScreen(d);
      out.push_back({0, 0, static_cast<uint32_t>(DisplayWidth(d, s)), static_cast<uint32_t>(DisplayHeight(d, s)), sf,
                     true});
    }
    return out;
  });
}

Result<std::optional<Monitor>> primary() {
  auto all = TRY(list());
  for (auto& m : all)
    if (m.primary) return std::optional<Monitor>{m};
  return std::optional<Monitor>{};
}

}  // namespace platform::monitors
