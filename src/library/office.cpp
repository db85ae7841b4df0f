// DOCX and XLSX archives on libzip: the text parts read for opening, and the
// archive written again, entry by entry in the same order, for saving.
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
// all, else `bad_archive` with the archive's error.
Result<Archive> open_archive(const std::string& path, std::string_view bad_archive_prefix) {
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return Err("open: {}", std::strerror(errno));
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return Err("{}{}", bad_archive_prefix, zip_error_text(err));
  return Archive(za, [](zip_t* z) { zip_discard(z); });
}

// The whole decompressed content of entry `i`, refused above the size cap.
Result<std::string> read_entry(zip_t* za, zip_uint64_t i) {
  zip_stat_t st;
  if (zip_stat_index(za, i, 0, &st) != 0) return Err(zip_strerror(za));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxZipEntryBytes)
    return Err("entry of {} bytes is larger than the limit of {} MiB", st.size, kMaxZipEntryBytes >> 20);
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
  std::vector<OfficePart> parts;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Err(zip_strerror(za.get()));
    if (!select(name)) continue;
    auto data = read_entry(za.get(), static_cast<zip_uint64_t>(i));
    if (!data) return Err("{}: {}", name, data.error());
    if (!util::valid_utf8(*data)) return Err("{}: stream did not contain valid UTF-8", name);
    parts.push_back({name, std::move(*data)});
  }
  return parts;
}

Status write_zip(const std::string& source, const std::string& out_path,
                 const std::map<std::string, std::string>& replaced) {
  Archive in = TRY(open_archive(source, ""));

  // The new archive is built in memory, then replaces `out_path` whole, so
  // saving over the source never leaves a half-written file.
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!mem) return Err(zip_error_strerror(&zerr));
  zip_source_keep(mem);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> mem_owner(mem, zip_source_free);
  zip_t* out = zip_open_from_source(mem, ZIP_TRUNCATE, &zerr);
  if (!out) return Err(zip_error_strerror(&zerr));
  Archive out_owner(out, [](zip_t* z) { zip_discard(z); });

  // Sources handed to libzip must live until the archive is closed.
  std::vector<std::string> bodies;
  zip_int64_t n = zip_get_num_entries(in.get(), 0);
  bodies.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* cname = zip_get_name(in.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!cname) return Err(zip_strerror(in.get()));
    std::string name = cname;
    if (auto it = replaced.find(name); it != replaced.end()) {
      bodies.push_back(it->second);
    } else {
      bodies.push_back(TRY(read_entry(in.get(), static_cast<zip_uint64_t>(i))));
    }
    const std::string& body = bodies.back();
    zip_source_t* src = zip_source_buffer(out, body.data(), body.size(), 0);
    if (!src) return Err(zip_strerror(out));
    zip_int64_t idx = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(src);
      return Err(zip_strerror(out));
    }
    if (zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      return Err(zip_strerror(out));
  }
  if (zip_close(out) != 0) return Err(zip_strerror(out));
  out_owner.release();

  if (zip_source_open(mem) != 0) return Err(zip_error_strerror(zip_source_error(mem)));
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(mem, &st);
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = bytes.empty() ? 0 : zip_source_read(mem, bytes.data(), bytes.size());
  zip_source_close(mem);
  if (got < 0 || static_cast<size_t>(got) != bytes.size()) return Err("the new archive could not be read back");
  if (auto w = util::write_atomic(out_path, bytes); !w) return Err("create {}: {}", out_path, w.error());
  return Ok();
}

}  // namespace docs
