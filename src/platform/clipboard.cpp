#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro; ours is the error-value type
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/x11.h"
#include "util/log.h"
#include "util/tasks.h"

namespace platform::clipboard {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Content = std::shared_ptr<const std::vector<Format>>;  // null: no owner

constexpr auto kConvertLimit = 1000ms;
// A snapshot holds all its formats at once: their sum has a cap too.
constexpr size_t kSnapshotMaxBytes = 2 * x11::kSelectionMaxBytes;
constexpr const char* kTooLarge = "it is larger than 64 MiB a format or 128 MiB in all";
static_assert(kSnapshotMaxBytes == size_t{128} << 20);

// Why a read of the owner's data left the snapshot not whole, by its cap.
std::string why_not_read(const std::string& error) {
  if (error == x11::too_large_error()) return kTooLarge;
  if (error == x11::too_slow_error())
    return fmt::format("its owner did not send it whole within {} s", x11::kSelectionTotalLimit.count() / 1000);
  return "its owner did not answer in time";
}

// Targets that describe the selection rather than hold its data.
bool meta_target(std::string_view t) {
  return t == "TARGETS" || t == "MULTIPLE" || t == "TIMESTAMP" || t == "SAVE_TARGETS" || t == "DELETE" ||
         t == "INSERT_SELECTION" || t == "INSERT_PROPERTY";
}

// Format-16/32 bytes back into the client-side arrays Xlib expects.
std::vector<unsigned char> client_items(const Format& f) {
  std::vector<unsigned char> out;
  if (f.format == 8) return {f.bytes.begin(), f.bytes.end()};
  if (f.format == 16) {
    std::vector<short> v(f.bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<short>(static_cast<uint8_t>(f.bytes[2 * i]) | (static_cast<uint8_t>(f.bytes[2 * i + 1]) << 8));
    out.resize(v.size() * sizeof(short));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }
  std::vector<long> v(f.bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t x = 0;
    std::memcpy(&x, f.bytes.data() + 4 * i, 4);
    v[i] = static_cast<long>(x);
  }
  out.resize(v.size() * sizeof(long));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

size_t item_bytes(int format) { return format == 8 ? 1 : format == 16 ? 2 : 4; }

// The one client that owns the clipboard for this process: it serves what
// was put there until another client takes it, and watches changes. Its
// state is touched on its worker's thread only.
class Service {
 public:
  static Result<Service*> get() {
    static std::mutex m;
    static Service* s = nullptr;
    std::lock_guard lk(m);
    if (!s || s->w_->lost()) {
      auto* svc = new Service();  // lives as long as the process: it may be serving the clipboard
      auto w = x11::Worker::start(
          "x11-clipboard", [svc](x11::Conn& c, XEvent& ev) { svc->handle(c, ev); },
          [svc](x11::Conn&) { svc->expire(); });
      if (!w) {
        delete svc;
        return std::unexpected(w.error());
      }
      svc->w_ = *w;
      s = svc;
    }
    // A set-up that failed (a server too busy to answer in time) is tried
    // again on the same connection, not on a new one per command.
    if (!s->ready_) {
      Service* svc = s;
      TRY_STATUS(svc->w_->call<bool>([svc](x11::Conn& c) { return svc->setup(c); }, kServiceLimit));
      s->ready_ = true;
    }
    return s;
  }

  // Owns the clipboard with `content`, or clears it (null). A request the
  // service has not reached when the wait gives up is dropped: a clear
  // never lands late over a newer copy.
  Status put(Content content, LateCopy guard, unsigned long changed_by = 0) {
    auto r = w_->call<bool>(
        [this, content = std::move(content), guard, changed_by](x11::Conn& c) -> Result<bool> {
          if (changed_by) {
            x11::Window owner = XGetSelectionOwner(c.get(), clipboard_);
            if (owner != None && owner != win_ && !x11::same_client(c, owner, changed_by)) {
              util::log("clipboard", "another application copied meanwhile; its copy stays");
              return true;
            }
          }
          guard_until_ = Clock::now() + guard.within;
          guard_content_ = content;
          TRY_STATUS(apply(c, content));
          return true;
        },
        kServiceLimit);
    if (!r) return std::unexpected(r.error() == "The X11 display did not answer in time" ? "The clipboard did not answer in time" : r.error());
    return Ok();
  }

  // Ends the watch for a late copy: a new grab's own copy is not one.
  Status forget_late_copy() {
    auto r = w_->call<bool>(
        [this](x11::Conn&) -> Result<bool> {
          guard_until_ = {};
          guard_content_.reset();
          return true;
        },
        kServiceLimit);
    if (!r) return std::unexpected(r.error());
    return Ok();
  }

  // Changes by other clients up to now: a round trip first, so that every
  // change the server made before this call has been counted.
  Result<int64_t> changes() {
    return w_->call<int64_t>(
        [this](x11::Conn& c) -> Result<int64_t> {
          XSync(c.get(), False);
          w_->dispatch_pending();
          return changes_;
        },
        kServiceLimit);
  }

 private:
  static constexpr auto kServiceLimit = 2000ms;

  struct Transfer {
    x11::Window requestor;
    x11::Atom property;
    const Format* format;
    Content keep;  // the bytes stay alive while the transfer runs
    size_t offset = 0;
    Clock::time_point last;
  };

  Result<bool> setup(x11::Conn& c) {
    if (win_) return true;  // an earlier set-up whose caller gave up finished
    Display* d = c.get();
    int er = 0;
    if (!XFixesQueryExtension(d, &fixes_event_, &er)) return Err("The X server has no XFixes extension");
    win_ = XCreateSimpleWindow(d, c.root(), -10, -10, 1, 1, 0, 0, 0);
    clipboard_ = c.atom("CLIPBOARD");
    targets_ = c.atom("TARGETS");
    incr_ = c.atom("INCR");
    XFixesSelectSelectionInput(d, c.root(), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    // Chunks stay well inside one request; bigger data goes by INCR.
    incr_threshold_ = std::min<size_t>(static_cast<size_t>(XMaxRequestSize(d)) * 4 - 4096, 256 * 1024);
    XSync(d, False);
    return true;
  }

  void expire() {
    auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > 5s; });
  }

  Status apply(x11::Conn& c, const Content& content) {
    Display* d = c.get();
    if (!content) {
      serving_.reset();
      XSetSelectionOwner(d, clipboard_, None, CurrentTime);
      XSync(d, False);
      return Ok();
    }
    serving_ = content;
    XSetSelectionOwner(d, clipboard_, win_, CurrentTime);
    if (XGetSelectionOwner(d, clipboard_) != win_) {
      serving_.reset();
      return Err("Could not take the clipboard");
    }
    return Ok();
  }

  void handle(x11::Conn& c, XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.owner != None && n.owner != win_) {
        ++changes_;
        // Whoever made it: our keys may have reached another window after all.
        bool late = Clock::now() < guard_until_;
        guard_until_ = {};  // the first change decides
        if (late) {
          util::log("clipboard", "a copy followed our keys; putting the saved contents back");
          (void)apply(c, guard_content_);
        }
      }
      return;
    }
    if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      serving_.reset();
      return;
    }
    if (ev.type == SelectionRequest) {
      serve(c, ev.xselectionrequest);
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
        if (!send_chunk(c, *it)) transfers_.erase(it);
        break;
      }
    }
  }

  // The next INCR chunk; false once the closing empty chunk has gone out.
  bool send_chunk(x11::Conn& c, Transfer& t) {
    Display* d = c.get();
    const Format& f = *t.format;
    size_t step = item_bytes(f.format);
    size_t n = std::min(incr_threshold_ / step * step, f.bytes.size() - t.offset);
    Format part{f.target, f.type, f.format, f.bytes.substr(t.offset, n)};
    auto items = client_items(part);
    XChangeProperty(d, t.requestor, t.property, c.atom(f.type.c_str()), f.format, PropModeReplace, items.data(),
                    static_cast<int>(n / step));
    XFlush(d);
    t.last = Clock::now();
    if (n == 0) return false;
    t.offset += n;
    return true;
  }

  void serve(x11::Conn& c, const XSelectionRequestEvent& r) {
    Display* d = c.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    x11::Atom prop = r.property == None ? r.target : r.property;  // obsolete requestors name no property
    if (r.selection == clipboard_ && serving_) {
      if (r.target == targets_) {
        std::vector<long> atoms{static_cast<long>(targets_)};
        for (auto& f : *serving_) atoms.push_back(static_cast<long>(c.atom(f.target.c_str())));
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = prop;
      } else {
        std::string name = c.atom_name(r.target);
        auto it = std::find_if(serving_->begin(), serving_->end(), [&](const Format& f) { return f.target == name; });
        if (it != serving_->end()) {
          if (it->bytes.size() > incr_threshold_) {
            long size = static_cast<long>(it->bytes.size());
            XSelectInput(d, r.requestor, PropertyChangeMask);
            XChangeProperty(d, r.requestor, prop, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                            1);
            transfers_.push_back({r.requestor, prop, &*it, serving_, 0, Clock::now()});
          } else {
            auto items = client_items(*it);
            XChangeProperty(d, r.requestor, prop, c.atom(it->type.c_str()), it->format, PropModeReplace,
                            items.data(), static_cast<int>(it->bytes.size() / item_bytes(it->format)));
          }
          reply.property = prop;
        }
      }
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
    x11::take_error();  // a requestor that went away meanwhile
  }

  std::shared_ptr<x11::Worker> w_;
  bool ready_ = false;  // under get()'s lock
  int fixes_event_ = 0;
  x11::Window win_ = 0;
  x11::Atom clipboard_ = 0, targets_ = 0, incr_ = 0;
  size_t incr_threshold_ = 0;
  int64_t changes_ = 0;
  Content serving_;
  Clock::time_point guard_until_{};
  Content guard_content_;
  std::vector<Transfer> transfers_;
};

// One conversion on the requests connection, whole by `end`; its caller
// waits for that and for the jobs queued before it, so the job never runs
// on after its caller gave up. Atoms go by name or by value (a value from
// TARGETS).
using AtomRef = std::variant<std::string, x11::Atom>;
Result<std::optional<x11::Property>> convert(AtomRef selection, AtomRef target, Clock::time_point end) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + x11::kRequestLimit;
  return x11::request<std::optional<x11::Property>>(
      [selection, target, end](x11::Conn& c) {
        auto atom = [&](const AtomRef& a) {
          return std::holds_alternative<x11::Atom>(a) ? std::get<x11::Atom>(a) : c.atom(std::get<std::string>(a).c_str());
        };
        return x11::convert_selection(c, atom(selection), atom(target), kConvertLimit, end);
      },
      wait);
}

Result<std::optional<std::string>> read_text(const char* selection) {
  const auto end = Clock::now() + x11::kSelectionTotalLimit;
  // Some owners answer every target with what they hold (an image, say):
  // only a reply of the text type asked for is text.
  auto as = [&](AtomRef target, std::string_view type) -> Result<std::optional<std::string>> {
    auto p = TRY(convert(std::string(selection), std::move(target), end));
    if (!p || p->format != 8 || p->type != type) return std::optional<std::string>{};
    return std::move(p->bytes);
  };
  if (auto t = TRY(as(std::string("UTF8_STRING"), "UTF8_STRING"))) return t;
  if (auto t = TRY(as(x11::Atom{XA_STRING}, "STRING"))) {
    std::string utf8;  // STRING is Latin-1
    for (unsigned char ch : *t) {
      if (ch < 0x80) utf8.push_back(static_cast<char>(ch));
      else {
        utf8.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
      }
    }
    return utf8;
  }
  return std::optional<std::string>{};
}

}  // namespace

Result<int64_t> change_count() {
  auto s = TRY(Service::get());
  return s->changes();
}

Result<Snapshot> take() {
  Snapshot snap;
  snap.change_count = TRY(change_count());
  const auto end = Clock::now() + x11::kSelectionTotalLimit;
  auto partial = [&](std::string why) {
    snap.whole = false;
    snap.why = std::move(why);
    return snap;
  };
  const std::string clip = "CLIPBOARD";
  auto owner = x11::request<unsigned long>(
      [](x11::Conn& c) -> Result<unsigned long> { return XGetSelectionOwner(c.get(), c.atom("CLIPBOARD")); });
  if (!owner) return partial("its owner did not answer in time");
  if (!*owner) return snap;  // no owner: nothing to save, and that is whole
  auto targets = convert(clip, std::string("TARGETS"), end);
  if (!targets) return partial(why_not_read(targets.error()));
  // An owner that does not list its formats (as old X programs do) holds
  // what cannot be saved.
  if (!*targets || (*targets)->format != 32) return partial("its owner does not list its formats");
  std::vector<x11::Atom> atoms;
  const auto& list = (*targets)->bytes;
  for (size_t i = 0; i + 4 <= list.size(); i += 4) {
    uint32_t a = 0;
    std::memcpy(&a, list.data() + i, 4);
    atoms.push_back(a);
  }
  auto names = x11::request<std::vector<std::string>>([atoms](x11::Conn& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto a : atoms) {
      out.push_back(c.atom_name(a));
      x11::take_error();  // an atom that does not exist has no name
    }
    return out;
  });
  if (!names) return partial("its owner did not answer in time");
  std::vector<std::string> seen;
  size_t total = 0;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const std::string& name = (*names)[i];
    if (name.empty() || meta_target(name) || std::ranges::find(seen, name) != seen.end()) continue;
    seen.push_back(name);
    auto p = convert(clip, atoms[i], end);
    if (!p) return partial(why_not_read(p.error()));
    if (!*p) continue;  // refused: the owner has no data for it
    total += (*p)->bytes.size();
    if (total > kSnapshotMaxBytes) return partial(kTooLarge);
    snap.formats.push_back({name, (*p)->type, (*p)->format, std::move((*p)->bytes)});
  }
  return snap;
}

Status restore(const Snapshot& s, LateCopy late, unsigned long changed_by) {
  if (!s.whole) return Ok();  // never a part of the user's clipboard in place of the whole
  auto svc = Service::get();
  if (!svc) return std::unexpected(svc.error());
  Content content;
  if (!s.formats.empty()) content = std::make_shared<const std::vector<Format>>(s.formats);
  return (*svc)->put(std::move(content), late, changed_by);
}

Status forget_late_copy() {
  auto svc = TRY(Service::get());
  return svc->forget_late_copy();
}

Status set_text(std::string_view text) {
  auto svc = Service::get();
  if (!svc) return std::unexpected(svc.error());
  std::string t;
  t.reserve(text.size());
  for (char ch : text)
    if (ch != '\0') t.push_back(ch);
  std::vector<Format> f;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
    f.push_back({target, "UTF8_STRING", 8, t});
  return (*svc)->put(std::make_shared<const std::vector<Format>>(std::move(f)), LateCopy{});
}

Result<std::optional<std::string>> text() { return read_text("CLIPBOARD"); }

Result<std::optional<std::string>> primary_text() { return read_text("PRIMARY"); }

Result<unsigned long> primary_owner() {
  return x11::request<unsigned long>(
      [](x11::Conn& c) -> Result<unsigned long> { return XGetSelectionOwner(c.get(), XA_PRIMARY); });
}

Result<bool> owned_by(unsigned long owner, unsigned long front) {
  return x11::request<bool>([owner, front](x11::Conn& c) -> Result<bool> {
    if (x11::same_client(c, owner, front)) return true;
    // A frame of a window manager without EWMH: the client is a child.
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    bool out = false;
    if (XQueryTree(c.get(), front, &root, &parent, &kids, &n) && kids) {
      for (unsigned i = 0; i < n && !out; ++i) out = x11::same_client(c, owner, kids[i]);
      XFree(kids);
    }
    x11::take_error();
    return out;
  });
}

}  // namespace platform::clipboard
