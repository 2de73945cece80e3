// Tests' helper: a command line as main gets it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// A command line as main gets it, with room the parser may write into.
struct argv_of {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit argv_of(std::initializer_list<const char*> w) : words(w.begin(), w.end()) {
    for (std::string& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
};
