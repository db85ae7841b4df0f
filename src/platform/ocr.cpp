#include "platform/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace platform::ocr {

namespace {

// The recogniser's languages in the order the application wants them.
constexpr const char* kWanted[] = {"vie", "eng", "jpn", "kor", "chi_sim", "chi_tra", "fra",
                                   "deu", "spa", "rus", "por", "ita", "tha"};
// Tesseract's own parallel loops ask for four threads each; two keep a
// recognition quick without starving a loaded machine.
constexpr int kThreads = 2;
// Engines kept idle for calls that run side by side.
constexpr size_t kIdle = 2;

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};

using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

// Idle engines of one language set; a new set drops the old ones.
struct Pool {
  std::string dir, langs;
  std::vector<Engine> idle;
};
std::mutex g_m;
Pool g_pool;

std::string joined(const std::vector<std::string>& langs) {
  std::string out;
  for (auto& l : langs) out += (out.empty() ? "" : "+") + l;
  return out;
}

Result<Engine> take_engine(const std::string& dir, const std::string& langs) {
  {
    std::lock_guard lk(g_m);
    if (g_pool.dir == dir && g_pool.langs == langs && !g_pool.idle.empty()) {
      Engine e = std::move(g_pool.idle.back());
      g_pool.idle.pop_back();
      return e;
    }
  }
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  std::vector<std::string> loaded;
  // Init "succeeds" with nothing loaded for some inputs: what it loaded decides.
  if (api->Init(dir.c_str(), langs.c_str()) == 0) api->GetLoadedLanguagesAsVector(&loaded);
  if (loaded.empty()) return Err("Text recognition could not load its language data ({}) from {}", langs, dir);
  return api;
}

void give_back(const std::string& dir, const std::string& langs, Engine e) {
  e->Clear();
  std::lock_guard lk(g_m);
  if (g_pool.dir != dir || g_pool.langs != langs) g_pool = Pool{dir, langs, {}};
  if (g_pool.idle.size() < kIdle) g_pool.idle.push_back(std::move(e));
}

Result<Engine> engine(std::string& dir, std::string& langs) {
  dir = data_dir();
  auto l = languages();
  if (l.empty())
    return Err("Text recognition has no language data in {}: install tesseract-ocr-eng (and tesseract-ocr-vie for "
               "Vietnamese)",
               dir);
  langs = joined(l);
  return take_engine(dir, langs);
}

}  // namespace

std::string data_dir() {
  static std::mutex m;
  static std::map<std::string, std::string> known;  // TESSDATA_PREFIX -> the folder Tesseract settles on
  const char* env = std::getenv("TESSDATA_PREFIX");
  std::string key = env ? env : "";
  std::lock_guard lk(m);
  if (auto it = known.find(key); it != known.end()) return it->second;
  tesseract::TessBaseAPI probe;
  probe.Init(nullptr, "");  // loads no language; only settles the folder
  return known[key] = probe.GetDatapath() ? probe.GetDatapath() : "";
}

std::vector<std::string> languages() {
  std::vector<std::string> have;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(data_dir(), ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto p = it->path();
    if (p.extension() == ".traineddata" && p.stem() != "osd") have.push_back(p.stem().string());
  }
  std::vector<std::string> out;
  for (const char* w : kWanted)
    if (std::ranges::find(have, w) != have.end()) out.emplace_back(w);
  if (out.empty()) {
    std::ranges::sort(have);
    out = have;
  }
  return out;
}

Result<std::vector<std::string>> loaded_languages() {
  std::string dir, langs;
  auto e = TRY(engine(dir, langs));
  std::vector<std::string> loaded;
  e->GetLoadedLanguagesAsVector(&loaded);
  give_back(dir, langs, std::move(e));
  return loaded;
}

Result<std::vector<Line>> recognize(const std::string& path) {
  static const bool quiet = [] {
    setMsgSeverity(L_SEVERITY_NONE);  // the reasons come back as our own messages
    return true;
  }();
  (void)quiet;
  if (path.find('\0') != std::string::npos) return Err("The image path holds a NUL character");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return Err("Cannot read the image {}: {}", path, std::strerror(ec ? ec.value() : ENOENT));
  std::unique_ptr<Pix, PixFree> pix(pixRead(path.c_str()));
  if (!pix) return Err("Cannot read the image {}: not an image format the recogniser knows", path);

  std::string dir, langs;
  auto api = TRY(engine(dir, langs));
  api->SetImage(pix.get());
  int rc = 0;
  // OpenMP caps the threads of Tesseract's loops only through a thread
  // limit: a host teams region is where a program may set one.
#pragma omp teams num_teams(1) thread_limit(kThreads)
  rc = api->Recognize(nullptr);
  if (rc != 0) {
    give_back(dir, langs, std::move(api));
    return Err("OCR failed");
  }

  const double W = pixGetWidth(pix.get()), H = pixGetHeight(pix.get());
  std::vector<Line> out;
  if (std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator()); it) {
    constexpr auto level = tesseract::RIL_TEXTLINE;
    do {
      if (it->Empty(level)) continue;
      std::unique_ptr<char[]> txt(it->GetUTF8Text(level));
      std::string text = txt ? txt.get() : "";
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (text.empty()) continue;
      int l = 0, t = 0, r = 0, b = 0;
      if (!it->BoundingBox(level, &l, &t, &r, &b)) continue;
      out.push_back({std::move(text), l / W, t / H, (r - l) / W, (b - t) / H});
    } while (it->Next(level));
  }
  give_back(dir, langs, std::move(api));
  return out;
}

}  // namespace platform::ocr
