#!/bin/sh
# Sets up the configuration update on a demo tree: the stand-in collector and tree creator,
# the step table and step INIs, the device tree the tree creator hands on, the master copies
# and the empty update history and process registry.
#   scripts/demo-devconf/install.sh <source tree> <demo directory>
# The programs (devconf_refresh, devconf_refresh_all, PkgLister, TreeAssembler, cfgcompare)
# must already be installed in <demo directory>/qlx/bin.
set -eu
src=$1
demo=$2
here=$src/scripts/demo-devconf
bin=$demo/qlx/bin
conf=$demo/config

for step in democollect treecreator; do
    install -m 0755 "$src/tests/devconf/standins/devconf_step" "$bin/$step"
done
for f in devconf.ini pkglister.ini treeassembler.ini; do
    install -m 0644 "$src/devconf/conf/$f" "$conf/$f"
done
for f in devconf_refresh.ini democollect.ini treecreator.ini cfgcompare.conf \
    demo_collected.txt demo_tree.xml qlx_version; do
    install -m 0644 "$here/$f" "$conf/$f"
done
mkdir -p "$demo/data/MB" "$demo/temp/MB" "$demo/update"
for f in devconf_history.csv devconf_process.csv; do
    [ -e "$demo/data/$f" ] || : > "$demo/data/$f"
done
for d in "$demo/data" "$demo/data/MB"; do
    [ -e "$d/devconf_golden.xml" ] || install -m 0644 "$here/demo_golden.xml" "$d/devconf_golden.xml"
done
