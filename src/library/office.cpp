// DOCX and XLSX archives on libzip: the text parts read for opening, and the
// archive written again, entry by entry in the same order, for saving.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "library/docs.h"
#include "util/files.h"
#include "util/text.h"

namespace docs {

namespace {

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// Opens an archive for reading: "open: {}" when the file cannot be read at
// all (or is not a regular file, which could block), else
// `bad_archive_prefix` with the archive's error.
Result<Archive> open_archive(const std::string& path, std::string_view bad_archive_prefix) {
  auto fd = util::open_regular(path);
  if (!fd) return Err("open: {}", fd.error());
  FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    int e = errno;
    ::close(*fd);
    return Err("open: {}", std::strerror(e));
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &zerr);  // owns f from here
  if (!src) {
    std::fclose(f);
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Err("{}{}", bad_archive_prefix, msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    zip_source_free(src);
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Err("{}{}", bad_archive_prefix, msg);
  }
  zip_error_fini(&zerr);
  return Archive(za, [](zip_t* z) { zip_discard(z); });
}

// The whole decompressed content of entry `i`, whose size `st` holds.
Result<std::string> read_entry(zip_t* za, zip_uint64_t i, const zip_stat_t& st) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(za, i, 0), zip_fclose);
  if (!f) return Err(zip_strerror(za));
  std::string data;
  data.resize(static_cast<size_t>(st.size));
  zip_int64_t got = data.empty() ? 0 : zip_fread(f.get(), data.data(), data.size());
  if (got < 0) return Err(zip_file_strerror(f.get()));
  data.resize(static_cast<size_t>(got));
  return data;
}

bool selected(std::string_view n, bool word) {
  if (n.empty()) return false;
  if (word)
    return n == "word/document.xml" || ((n.starts_with("word/header") || n.starts_with("word/footer")) && n.ends_with(".xml")) ||
           n == "word/footnotes.xml" || n == "word/endnotes.xml";
  return n == "xl/sharedStrings.xml" || (n.starts_with("xl/worksheets/sheet") && n.ends_with(".xml"));
}

// The finished file at `tmp` put in the place of `path`: flushed to disk
// first, so a crash leaves the old file or the new one.
Status replace_with(const std::string& tmp, const std::string& path) {
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return Err(std::strerror(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err(std::strerror(errno));
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

std::pair<std::string_view, std::string_view> office_elements(std::string_view entry) {
  if (entry.starts_with("xl/worksheets/")) return {"is", "t"};
  if (entry.starts_with("xl/")) return {"si", "t"};
  return {"w:p", "w:t"};
}

Result<std::vector<OfficePart>> read_office_parts(const std::string& path, bool word) {
  auto parts = TRY(read_zip_parts(path, [word](std::string_view n) { return selected(n, word); }));
  std::sort(parts.begin(), parts.end(), [](const OfficePart& a, const OfficePart& b) { return a.name < b.name; });
  return parts;
}

Result<std::vector<OfficePart>> read_zip_parts(const std::string& path,
                                               const std::function<bool(std::string_view)>& select) {
  Archive za = TRY(open_archive(path, "not a valid Office file: "));
  // Every size is checked before anything is inflated: a small archive can
  // hold parts of any size, and a file past a limit costs no inflating.
  std::vector<std::pair<zip_uint64_t, zip_stat_t>> chosen;
  uint64_t total = 0;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Err(zip_strerror(za.get()));
    if (!select(name)) continue;
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return Err(zip_strerror(za.get()));
    if (st.size > kMaxZipEntryBytes)
      return Err("{}: entry of {} bytes is larger than the limit of {} MiB", name, st.size, kMaxZipEntryBytes >> 20);
    total += st.size;
    if (total > kMaxOfficeTextBytes)
      return Err("{}: the text parts of this file are larger than the limit of {} MiB in total", name,
                 kMaxOfficeTextBytes >> 20);
    chosen.emplace_back(static_cast<zip_uint64_t>(i), st);
  }
  std::vector<OfficePart> parts;
  for (const auto& [i, st] : chosen) {
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!name) return Err(zip_strerror(za.get()));
    auto data = read_entry(za.get(), i, st);
    if (!data) return Err("{}: {}", name, data.error());
    if (!util::valid_utf8(*data)) return Err("{}: stream did not contain valid UTF-8", name);
    parts.push_back({name, std::move(*data)});
  }
  return parts;
}

Status write_zip(const std::string& source, const std::string& out_path,
                 const std::map<std::string, std::string>& replaced) {
  Archive in = TRY(open_archive(source, ""));

  // The new archive is written beside `out_path` under a temporary name,
  // then replaces it whole, so saving over the source never leaves a
  // half-written file.
  std::filesystem::path out_fs(out_path);
  std::string tmp = util::temp_name_beside(out_fs).string();
  int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (tfd < 0) return Err("create {}: {}", out_path, std::strerror(errno));
  ::close(tfd);
  struct TmpGuard {
    const std::string& path;
    bool keep = false;
    ~TmpGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{tmp};

  int err = 0;
  zip_t* out = zip_open(tmp.c_str(), ZIP_TRUNCATE, &err);
  if (!out) return Err(zip_error_text(err));
  Archive out_owner(out, [](zip_t* z) { zip_discard(z); });

  zip_int64_t n = zip_get_num_entries(in.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx_in = static_cast<zip_uint64_t>(i);
    const char* cname = zip_get_name(in.get(), idx_in, ZIP_FL_ENC_RAW);
    if (!cname) return Err(zip_strerror(in.get()));
    auto it = replaced.find(cname);
    // A rewritten part is added from the map, which outlives the archive;
    // every other entry is copied as it is stored, never inflated.
    zip_source_t* src = it != replaced.end() ? zip_source_buffer(out, it->second.data(), it->second.size(), 0)
                                             : zip_source_zip(out, in.get(), idx_in, 0, 0, -1);
    if (!src) return Err(zip_strerror(out));
    zip_int64_t idx = zip_file_add(out, cname, src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(src);
      return Err(zip_strerror(out));
    }
    zip_int32_t method = ZIP_CM_DEFLATE;
    if (it == replaced.end()) {
      zip_stat_t st;
      if (zip_stat_index(in.get(), idx_in, 0, &st) != 0) return Err(zip_strerror(in.get()));
      if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE) method = ZIP_CM_STORE;
    }
    if (zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), method, 0) != 0) return Err(zip_strerror(out));
  }
  if (zip_close(out) != 0) return Err(zip_strerror(out));
  out_owner.release();
  if (auto r = replace_with(tmp, out_path); !r) return Err("create {}: {}", out_path, r.error());
  guard.keep = true;
  return Ok();
}

}  // namespace docs
