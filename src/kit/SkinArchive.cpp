/*
 * Loads a zip skin from memory with libzip, copying every file entry into a name-to-bytes map in
 * one pass, so later reads are plain map look-ups. Open first clears what an earlier call loaded.
 * Any of these leaves the map empty and IsOpen false: an unreadable, oversized, unopenable or
 * short entry, or an archive without files. Embedded opens the compiled-in zip once and hands the
 * same instance to every caller.
 */
#include "kit/SkinArchive.h"

#include <zip.h>

#include "log/Log.h"

namespace nrob {

namespace {

// Entries beyond this size are refused: a skin never needs them and a forged
// size must not make us allocate gigabytes.
constexpr zip_uint64_t kMaxEntrySize = 32u * 1024u * 1024u;

}  // namespace

bool CSkinArchive::Open(std::span<const unsigned char> zipBytes) {
  open_ = false;
  entries_.clear();
  zip_error_t error;
  zip_error_init(&error);
  // The last argument 0 keeps libzip from freeing the buffer, which is read in place, so zipBytes
  // must stay valid until the zip_close below.
  zip_source_t* source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
  if (source == nullptr) {
    NLOG_ERROR("skin: %s", zip_error_strerror(&error));
    zip_error_fini(&error);
    return false;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    NLOG_ERROR("skin: not a zip archive (%s)", zip_error_strerror(&error));
    // When the open fails the source still belongs to this code and must be freed here; after a
    // successful open the archive owns it.
    zip_source_free(source);
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  bool ok = true;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && ok; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      NLOG_ERROR("skin: entry %lld unreadable", static_cast<long long>(i));
      ok = false;
      break;
    }
    std::string name = st.name;
    // Names ending in '/' are folders; they hold no data and are skipped rather than stored.
    if (!name.empty() && name.back() == '/') continue;  // a folder
    if (st.size > kMaxEntrySize) {
      NLOG_ERROR("skin: entry %s too large", name.c_str());
      ok = false;
      break;
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) {
      NLOG_ERROR("skin: cannot open entry %s", name.c_str());
      ok = false;
      break;
    }
    // A zero-size entry skips zip_fread and is stored as an empty string.
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = data.empty() ? 0 : zip_fread(file, data.data(), data.size());
    zip_fclose(file);
    // A short count, or -1 on a read error, means the entry could not be inflated whole, and the
    // whole archive is refused.
    if (got != static_cast<zip_int64_t>(data.size())) {
      NLOG_ERROR("skin: entry %s is damaged", name.c_str());
      ok = false;
      break;
    }
    entries_[name] = std::move(data);
  }
  zip_close(archive);  // also frees the source
  if (ok && entries_.empty()) {
    NLOG_ERROR("skin: the archive is empty");
    ok = false;
  }
  if (!ok) {
    entries_.clear();
    return false;
  }
  open_ = true;
  return true;
}

std::optional<std::string> CSkinArchive::Read(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

const CSkinArchive& CSkinArchive::Embedded() {
  // Open's result is not checked. If the embedded zip fails, the archive stays unopened with no
  // entries, and Read returns nullopt for every name.
  static const CSkinArchive archive = [] {
    CSkinArchive a;
    a.Open(EmbeddedSkinZip());
    return a;
  }();
  return archive;
}

}  // namespace nrob
