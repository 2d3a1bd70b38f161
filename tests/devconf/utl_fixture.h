#pragma once
// A QLX tree whose directories are this test process's QLX_ variables, with a devconf.ini
// that tests fill in, for in-process tests of the pipeline file library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit.h"

namespace devconf_test {

class UtlTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : tree.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("QLX_SVTYPE");
    ::unsetenv("QLX_PN");
  }
  void TearDown() override {
    for (const auto& [k, v] : tree.env())
      if (k.rfind("QLX_", 0) == 0) ::unsetenv(k.c_str());
  }
  // Writes devconf.ini (or another settings file) into the config directory.
  void settings(const std::string& text, const std::string& name = "devconf.ini") {
    tree.put(tree.config, name, text);
  }
  // One logical-file section.
  static std::string section(const std::string& name, const std::string& mode,
                             const std::string& size, const std::string& path) {
    std::string s = "[" + name + "]\n";
    if (!mode.empty()) s += "mode=" + mode + "\n";
    s += "size=" + size + "\npath=" + path + "\n";
    return s;
  }

  kit::QlxTree tree;
};

}  // namespace devconf_test
