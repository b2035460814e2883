/*
 * Creates a uniquely named folder in the constructor, fills it on request and deletes the whole
 * tree in the destructor, including folders whose rights a test removed.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace lyr::test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  // The error_code overloads keep the destructor from throwing.
  std::error_code error;
  // A test may have taken away the owner's rights on what it made; give them back first.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  // A folder gets its rights back before increment() descends into it. Links are skipped, since
  // changing one would alter its target, perhaps outside this tree.
  for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(path_, error);
}

std::string TempDir::file(std::string_view name, std::string_view content, mode_t mode) const {
  const std::filesystem::path path = path_ / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings out a failed open or a full disk before the path is returned.
    if (!out.flush()) {
      throw std::filesystem::filesystem_error("cannot write", path,
                                              std::make_error_code(std::errc::io_error));
    }
  }
  // Set after writing, so the umask has no say in the final bits.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  return path.string();
}

}  // namespace lyr::test
