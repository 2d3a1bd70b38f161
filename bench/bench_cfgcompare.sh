#!/bin/sh
# cfgcompare on configurations of 30,000 devices (hardware tree plus a package list)
# against `diff master current` on the same files: equal files, a lightly changed master
# (attribute values changed, devices removed and added) and disjoint paths (no device
# pairs beyond the first). Runs alternate between cfgcompare and diff; each result of
# cfgcompare is checked (exit code and size of the merged configuration).
#   bench_cfgcompare.sh [bin-dir]   bin-dir holds the built cfgcompare (default: ../build/bin)
#   BENCH_RUNS                      runs per measurement (default 15)
#   BENCH_DEVICES                   devices per file (default 30000)
set -eu

case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
bindir=${1:-${QLX_BIN_DIR:-$here/../build/bin}}
prog=$(cd "$bindir" && pwd)/cfgcompare
[ -x "$prog" ] || { echo "bench_cfgcompare: $prog not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench_cfgcompare: python3 is needed" >&2; exit 1; }
command -v diff >/dev/null || { echo "bench_cfgcompare: diff is needed" >&2; exit 1; }

tree=$(mktemp -d /tmp/bench_cfgcompare.XXXXXX)
[ -n "${BENCH_KEEP:-}" ] || trap 'rm -rf "$tree"' EXIT INT TERM

python3 - "$prog" "$tree" "${BENCH_RUNS:-15}" "${BENCH_DEVICES:-30000}" <<'PY'
import os, statistics, subprocess, sys, time

prog, tree, runs, devices = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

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
cases = [
    ("equal", write("master_equal.xml", tree_devices(devices)), 0),
    ("lightly changed", write("master_light.xml", tree_devices(devices, drop=drop, changed=changed, added=25)), 1),
    ("disjoint paths", write("master_disjoint.xml", tree_devices(devices, tag="X")), 1),
]

env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
null = open(os.devnull, "w")

def timed(argv, expect, check_size=None):
    t0 = time.perf_counter()
    if check_size is None:
        rc = subprocess.call(argv, stdout=null, env=env)
        out = None
    else:
        p = subprocess.run(argv, stdout=subprocess.PIPE, env=env)
        rc, out = p.returncode, p.stdout
    t = time.perf_counter() - t0
    if rc not in expect:
        sys.exit("bench_cfgcompare: %s exited %d" % (" ".join(argv), rc))
    if check_size is not None:
        check_size(out)
    return t

print("bench_cfgcompare: %d devices per file, %d runs each (min / median ms)" % (n_dev, runs))
worst = 0.0
cur_size = os.path.getsize(base)
for name, master, code in cases:
    def check(out, name=name):
        # the merged configuration holds at least every current line but the closing ones
        if len(out) < cur_size * 0.9 or out.count(b"<dev ") < n_dev:
            sys.exit("bench_cfgcompare: %s: merged configuration too small" % name)
    timed([prog, master, base], {code}, check)  # warm-up and result check
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(timed([prog, master, base], {code}))
        theirs.append(timed(["diff", master, base], {0, 1}))
    om, od = min(ours) * 1e3, statistics.median(ours) * 1e3
    dm, dd = min(theirs) * 1e3, statistics.median(theirs) * 1e3
    ratio = od / dd if dd > 0 else 0.0
    worst = max(worst, ratio)
    print("  %-16s cfgcompare %7.1f / %7.1f   diff %7.1f / %7.1f   ratio min %.2f median %.2f"
          % (name, om, od, dm, dd, om / dm if dm > 0 else 0.0, ratio))
print("  worst median ratio %.2f (target 3.00 or less)" % worst)
PY
