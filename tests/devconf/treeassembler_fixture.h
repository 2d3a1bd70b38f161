#pragma once
// TreeAssembler's runs in a temporary QLX tree: the files it needs, and its output made
// comparable.
#include <string>

#include "tests/kit/kit.h"

namespace devconf_test {

// The root line's date replaced by DATE.
inline std::string mask_date(std::string text) {
  const std::string root = "\n<root date=\"";
  size_t p = text.find(root);
  if (p == std::string::npos) return text;
  p += root.size();
  size_t e = text.find('"', p);
  if (e != std::string::npos) text.replace(p, e - p, "DATE");
  return text;
}

// The QLX version file, treeassembler.ini with the trace and version paths, and a devconf
// tool that answers `version` with `version_word` (a shell word).
inline void put_treeassembler_files(const kit::QlxTree& tree, const std::string& version_word) {
  tree.put(tree.config, "qlx_version", "QLX version 3.6.1\n");
  tree.put(tree.config, "treeassembler.ini",
           "[treeassembler_trace]\npath=%QLX_log%/treeassembler.log\n"
           "[qlx_version]\npath=%QLX_config%/qlx_version\n");
  tree.install_script("devconf", "[ \"$1\" = version ] && echo " + version_word + "\n");
}

}  // namespace devconf_test
