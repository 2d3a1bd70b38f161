#!/bin/sh
# cfgcompare on configurations of 30,000 devices (hardware tree plus a package list)
# against `diff master current` on the same files, both with their output to a file: equal
# files, a lightly changed master (attribute values changed, devices removed and added) and
# disjoint paths (no device pairs beyond the first). Whole processes, timed the same way
# (timeloop), in alternating pairs; each run of cfgcompare is checked (exit code, and size
# and devices of the merged configuration), each diff run by its exit code.
#   bench_cfgcompare.sh
#   BENCH_DEVICES (default 30000) devices per file; BENCH_PAIRS (default 7) pairs
set -eu

case "$0" in */*) . "${0%/*}/lib.sh" ;; *) . ./lib.sh ;; esac
bench_init
prog=$bin/cfgcompare
devices=${BENCH_DEVICES:-30000}
need "$prog"
need_cmd python3
need_cmd diff
bench_tree

# the configurations; prints the number of devices of the current one
n_dev=$(python3 - "$tree" "$devices" <<'PY'
import os, sys

tree, devices = sys.argv[1], int(sys.argv[2])

HEAD = ('<?xml version="1.0" encoding="shift_jis" ?>\n'
        '<root date="{date}" model="IA">\n'
        '    <version module="QLX" version="QLX version 3.6.1"/>\n'
        '    <version module="devconf" version="3.6.1-100407162353"/>\n')

def tree_devices(n, tag="", drop=(), changed=(), added=0):
    """Lines of a configuration with n devices: SYSTEM, CPUs with cores, memory, disks
    with partitions, hostname and a package list; `tag` makes every path distinct."""
    out = [HEAD.format(date="2026-0%d-01T10:00:00+09:00" % (2 if tag else 1))]
    count = [0]
    def dev(depth, typ, ident, path, attrs, children=None, self_closing=False):
        count[0] += 1
        ind = "    " * depth
        key = path
        if key in drop:
            return
        idp = ' id="%s"' % ident if ident is not None else ""
        if self_closing and not attrs:
            out.append('%s<dev type="%s"%s path="%s"/>\n' % (ind, typ, idp, path))
            return
        out.append('%s<dev type="%s"%s path="%s">\n' % (ind, typ, idp, path))
        for name, value in attrs:
            if (key, name) in changed:
                value = value + "-new"
            out.append('%s    <attr name="%s">%s</attr>\n' % (ind, name, value))
        if children:
            children()
        out.append('%s</dev>\n' % ind)
    root = "/SYSTEM"
    def system():
        hw = n // 5
        cpus = max(1, hw // 20)
        for c in range(cpus):
            p = "%s/CPU%s#%d" % (root, tag, c)
            dev(2, "CPU" + tag, c, p, [("clock", "2600"), ("model", "X%d" % c)],
                lambda p=p: [dev(3, "CORE", k, "%s/CORE#%d" % (p, k), [("state", "on")])
                             for k in range(8)])
        for d in range(hw - cpus * 9):
            p = "%s/DISK%s#%d" % (root, tag, d)
            dev(2, "DISK" + tag, d, p, [("size", str(100 + d)), ("vendor", "V")])
        dev(2, "hostname", None, root + "/hostname", [("name", "host1")])
        def packages():
            for k in range(n - count[0] - 1 + added):
                p = "/SYSTEM/SOFTWARE/PACKAGE/pkg%s#%d" % (tag, k)
                dev(4, "pkg" + tag, k, p, [("version", "1.%d" % k), ("arch", "x86_64")])
        dev(2, "SOFTWARE", None, root + "/SOFTWARE", [],
            lambda: dev(3, "PACKAGE", None, root + "/SOFTWARE/PACKAGE", [], packages))
    dev(1, "SYSTEM", None, root, [("S/N", "SN0001"), ("model", "MODEL-9")], system)
    out.append('    <dev type="QLX" path="/QLX">\n    </dev>\n')
    out.append('    <dev type="unknown" path="/unknown">\n    </dev>\n</root>\n')
    return "".join(out)

def write(name, text):
    path = os.path.join(tree, name)
    with open(path, "w") as f:
        f.write(text)
    return path

base = write("current.xml", tree_devices(devices))
n_dev = sum(1 for line in open(base) if "<dev " in line)
changed = {("/SYSTEM/DISK#%d" % d, "size") for d in range(0, devices, 300)}
drop = {"/SYSTEM/SOFTWARE/PACKAGE/pkg#%d" % k for k in range(100, devices, 600)}

write("master_equal.xml", tree_devices(devices))
write("master_light.xml", tree_devices(devices, drop=drop, changed=changed, added=25))
write("master_disjoint.xml", tree_devices(devices, tag="X"))
print(n_dev)
PY
)
base=$tree/current.xml
size=$(wc -c < "$base")

# cfgcompare and diff see only PATH and LANG; both take $master, and end with $ours_exit and
# $diff_exit
run_ours() {
    timed --out "$tree/out" --exit "$ours_exit" --clean-env "$prog" "$master" "$base"
    # the merged configuration holds at least every current line but the closing ones
    [ "$(wc -c < "$tree/out")" -ge $((size * 9 / 10)) ] && [ "$(grep -c '<dev ' "$tree/out")" -ge "$n_dev" ] ||
        fail "$master: merged configuration too small"
}
run_diff() { timed --out "$tree/diff.out" --exit "$diff_exit" --clean-env diff "$master" "$base"; }

measure() {  # <case name> <master> <cfgcompare's exit code> <diff's exit code>
    master=$2 ours_exit=$3 diff_exit=$4
    echo "cfgcompare, $n_dev devices, $1, against diff"
    pairs --warm cfgcompare run_ours diff run_diff
    row "cfgcompare, $devices devices, $1" 'diff master current > file' '>= 0.5'
}

measure equal "$tree/master_equal.xml" 0 0
measure 'lightly changed' "$tree/master_light.xml" 1 1
measure 'disjoint paths' "$tree/master_disjoint.xml" 1 1
