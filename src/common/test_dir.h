// A folder of a test's own under /tmp, removed with what it holds when the
// test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct temp_dir {
  std::string path;
  // prefix: the folder's path without the six characters mkdtemp fills in.
  explicit temp_dir(const std::string& prefix) {
    std::string templ = prefix + "XXXXXX";
    path = mkdtemp(templ.data());
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};
