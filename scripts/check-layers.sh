#!/usr/bin/env bash
# Checks that the library is layered: every file of src/, include/ and apps/ includes only headers
# of its own folder or of folders below it. The order, bottom first, is the add_subdirectory list
# of src/iscsilib/CMakeLists.txt; the public headers that no .cpp implements sit below all of it,
# apps/ above. A public header with a .cpp of the same name (include/iscsilib/LUNList.h and
# src/iscsilib/api/LUNList.cpp) belongs to that .cpp's folder. Prints each include that points
# upwards and fails when there is one. usage: scripts/check-layers.sh [CHECKOUT]
set -euo pipefail
exec python3 - "${1:-$(dirname "$0")/..}" <<'PY'
import os, re, sys

root = sys.argv[1]
cmake = os.path.join(root, 'src/iscsilib/CMakeLists.txt')
order = ['include/iscsilib']
order += ['src/iscsilib/' + d for d in re.findall(r'^add_subdirectory\((\w+)\)', open(cmake).read(), re.M)]
files = []
for top in ('src', 'include', 'apps'):
    for d, _, names in os.walk(os.path.join(root, top)):
        files += [os.path.relpath(os.path.join(d, n), root) for n in names if n.endswith(('.h', '.cpp'))]
impl = {}
for f in files:
    if f.endswith('.cpp'):
        impl.setdefault(os.path.splitext(os.path.basename(f))[0], os.path.dirname(f))

def folder(path):
    if path.startswith('include/'):
        return impl.get(os.path.splitext(os.path.basename(path))[0], os.path.dirname(path))
    return os.path.dirname(path)

def level(d):
    if d.startswith('apps/'):
        return len(order)
    if d not in order:
        sys.exit('check-layers: folder %s is not in the order of %s' % (d, cmake))
    return order.index(d)

known = set(files)
include = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
upward = 0
for f in sorted(files):
    mine = level(folder(f))
    for number, line in enumerate(open(os.path.join(root, f), errors='replace'), 1):
        m = include.match(line)
        if not m:
            continue
        name = m.group(1)
        for cand in ('src/' + name, 'include/' + name, os.path.normpath(os.path.join(os.path.dirname(f), name))):
            if cand in known:
                if level(folder(cand)) > mine:
                    print('%s:%d: includes %s (%s, above %s)' % (f, number, name, folder(cand), folder(f)))
                    upward += 1
                break
if upward:
    sys.exit('check-layers: %d includes point upwards; order (bottom first): %s' % (upward, ' '.join(order)))
print('check-layers: no include points upwards (%s)' % ' < '.join(o.replace('src/iscsilib/', '') for o in order + ['apps']))
PY
