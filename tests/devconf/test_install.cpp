// A fresh install runs an update: cmake --install of the pipeline into an empty prefix, the
// shipped files copied into QLX_config and QLX_data as the README says, the site's own pieces
// added (the outside collector and tree-creator steps the shipped step table names, their
// settings and the master copy), and one update run from the installed programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/devconf/refresh_fixture.h"
#include "tests/kit/kit.h"

using namespace std::chrono_literals;
using namespace devconf_test;
namespace fs = std::filesystem;

namespace {

TEST(FreshInstall, RunsAnUpdateFromTheInstalledFiles) {
  kit::QlxTree tree;
  kit::EventCollector events(tree.pipe);
  const std::string prefix = tree.root + "/prefix";
  fs::create_directories(prefix);
  kit::RunOptions o;
  o.env = tree.env();
  o.deadline = 120s;
  auto inst = kit::run({QLX_CMAKE_COMMAND, "--install", QLX_BUILD_TREE, "--prefix", prefix,
                        "--component", "devconf"},
                       o);
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;

  const std::string bin = prefix + "/bin";
  const std::string share = prefix + "/share/qlx";
  for (const char* p :
       {"devconf_refresh", "devconf_refresh_all", "TreeAssembler", "PkgLister", "cfgcompare"})
    EXPECT_TRUE(kit::exists(bin + "/" + p)) << p;
  // Into QLX_config: the pipeline's settings; into QLX_data: the empty history and registry.
  std::vector<std::string> settings;
  for (const auto& e : fs::directory_iterator(share + "/devconf")) {
    settings.push_back(e.path().filename());
    fs::copy_file(e.path(), tree.config + "/" + e.path().filename().string());
  }
  std::sort(settings.begin(), settings.end());
  EXPECT_EQ(settings, (std::vector<std::string>{"devconf.ini", "devconf_refresh.ini",
                                                "pkglister.ini", "treeassembler.ini"}));
  for (const char* f : {"devconf_history.csv", "devconf_process.csv"}) {
    EXPECT_EQ(kit::read_file(share + "/data/" + f), "") << f;
    fs::copy_file(share + "/data/" + f, tree.data + "/" + f);
  }

  // The site's pieces: the outside steps of the shipped step table (stand-ins), their
  // settings, the master copy and the host's package tool (a stand-in first on PATH).
  const std::string step = kit::read_file(kit::source_dir() + "/devconf/standins/devconf_step");
  for (const char* s : {"HostInventory", "treecreator"}) kit::write_file(bin + "/" + s, step, 0755);
  tree.put(tree.config, "collected.txt", "collected\n");
  tree.put(tree.config, "hostinventory.ini",
           "[COMMAND_ARGUMENTS]\nOUTPUT_FILE_NAME=%QLX_data%/SysArchive.txt\n"
           "STANDIN_FIXTURE=%QLX_config%/collected.txt\n");
  std::string tree_xml = kTree;
  tree_xml.replace(tree_xml.find("<dev type=\"Package\">"), 20,
                   "<dev type=\"Installed_Packages\">");
  tree.put(tree.config, "tree_fixture.xml", tree_xml);
  tree.put(tree.config, "treecreator.ini",
           "[treecreator]\nOUTPUT_FILE_NAME=%QLX_temp%/devconf_tree.xml\n"
           "STANDIN_FIXTURE=%QLX_config%/tree_fixture.xml\n");
  tree.put(tree.data, "devconf_golden.xml", kGolden);
  const std::string tools = tree.root + "/tools";
  tree.put(tools, "dpkg-query",
           "#!/bin/sh\nprintf 'bash\\t5.2\\tDebian Bash Maintainers\\tshells\\n'\n", 0755);

  o.env["QLX_bin"] = bin;
  o.env["PATH"] = tools + ":" + o.env["PATH"];
  auto r = kit::run({bin + "/devconf_refresh_all"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(events.wait_for_line([](const std::string& l) { return l == kI0205; }));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{kI0204, kI0205}));
  const std::string installed = kit::read_file(tree.data + "/devconf_new.xml");
  EXPECT_NE(installed.find("<dev type=\"bash\" id=\"5.2\" "
                           "path=\"/SYSTEM/Installed_Packages/bash#5.2\" label=\"bash 5.2\">"),
            std::string::npos)
      << installed;
  EXPECT_TRUE(kit::exists(tree.data + "/devconf_cur.xml"));
  auto hist = lines_of(kit::read_file(tree.data + "/devconf_history.csv"));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].rfind("\"completed\",", 0), 0u) << hist[0];
  EXPECT_TRUE(has(kit::read_file(tree.data + "/devconf_process.csv"), "\"1\",\"update\","));
}

}  // namespace
