// TempDir: a private folder under the system's temporary directory, made unique by the system,
// removed with everything in it when the object goes (also when the test fails). One thread at a
// time; the folder is the caller's to fill.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace lyr::test {

class TempDir {
 public:
  // The folder's name starts with `prefix` and ends with six random characters.
  explicit TempDir(std::string_view prefix = "lyr-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as text.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Writes `content` to the file `name` in the folder with the permission bits `mode`; returns
  // its path. Throws std::filesystem::filesystem_error when it cannot.
  std::string file(std::string_view name, std::string_view content, mode_t mode = 0600) const;

 private:
  std::filesystem::path path_;
};

}  // namespace lyr::test
