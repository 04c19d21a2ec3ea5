#!/usr/bin/env python3
"""Moves the core's headers to quorlin/include/quorlin/ and rewrites every
project #include to its library-prefixed spelling; puts base, crypto and diag
under the quorlin namespace. Idempotent: run it again after merging branches
written against the old layout.

  python3 scripts/house/rewrite_includes.py          # rewrite the tree
  python3 scripts/house/rewrite_includes.py --check  # report what it would change, exit 1 if anything

Include rule:
  core libraries      "base/...", "crypto/...", "mls/...", "quorlin/..."  (their include/ roots)
  binding headers     path under quorlin-node/src ("napi_util.h", "session/members.h")
  private headers     path under the library's src/ (mls/src/group_state.h -> "group_state.h")
  test/bench headers  left as written (beside their sources)
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
OLD_CORE = 'quorlin/src/'
NEW_CORE = 'quorlin/include/quorlin/'
PUBLIC_ROOTS = ['base/include', 'crypto/include', 'mls/include']
NAMESPACES = ['base', 'crypto', 'diag']
CHECK = '--check' in sys.argv
changed = []


def git_files():
  out = subprocess.check_output(['git', 'ls-files', '-co', '--exclude-standard', '*.h', '*.cc'], cwd=ROOT, text=True)
  return sorted(f for f in out.split() if os.path.exists(os.path.join(ROOT, f)) and not f.startswith('node_modules/'))


def exists(path):
  return os.path.isfile(os.path.join(ROOT, path))


def move_headers():
  """git mv quorlin/src/**.h to quorlin/include/quorlin/**.h."""
  for f in git_files():
    if f.startswith(OLD_CORE) and f.endswith('.h'):
      dest = NEW_CORE + f[len(OLD_CORE):]
      changed.append(f'move {f} -> {dest}')
      if not CHECK:
        os.makedirs(os.path.dirname(os.path.join(ROOT, dest)), exist_ok=True)
        subprocess.check_call(['git', 'mv', f, dest], cwd=ROOT)


def old_exists(path):
  """Whether `path` names a header of the old layout (before or after the move)."""
  path = os.path.normpath(path)
  if exists(path):
    return path
  if path.startswith(OLD_CORE) and exists(NEW_CORE + path[len(OLD_CORE):]):
    return NEW_CORE + path[len(OLD_CORE):]
  return None


def search_roots(f):
  """The include roots that resolved a quoted include of `f` in the old layout, in order."""
  roots = [os.path.dirname(f)]
  if f.startswith('quorlin-node/'):
    roots.append('quorlin-node/src')
  for lib in ('crypto', 'mls'):
    if f.startswith(lib + '/'):
      roots.append(lib + '/src')
  if f.startswith('bench/'):
    roots.append('bench')
  roots += ['testing', OLD_CORE.rstrip('/'), 'quorlin/include'] + PUBLIC_ROOTS
  return roots


def spelling(f, name):
  """The new spelling of `#include "name"` in file `f`, or None to keep it."""
  for root in search_roots(f):
    target = old_exists(os.path.join(root, name))
    if not target:
      continue
    if target.startswith('quorlin/include/'):
      return target[len('quorlin/include/'):]
    for public in PUBLIC_ROOTS:
      if target.startswith(public + '/'):
        return target[len(public) + 1:]
    if target.startswith('quorlin-node/src/'):
      return target[len('quorlin-node/src/'):]
    return None  # private, test or bench header: as written
  return None


INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"', re.M)


def rewrite_includes(f, text):
  def sub(m):
    new = spelling(f, m.group(2))
    return m.group(1) + '"' + (new or m.group(2)) + '"'
  return INCLUDE.sub(sub, text)


def rewrite_namespaces(text):
  for ns in NAMESPACES:
    # namespace base {  /  namespace crypto::ossl {  (top-level declarations)
    text = re.sub(r'^namespace %s\b(?=\s*(::|\{))' % ns, 'namespace quorlin::' + ns, text, flags=re.M)
    text = re.sub(r'^(\}\s*// namespace )%s\b' % ns, r'\1quorlin::' + ns, text, flags=re.M)
    # ::base::fail  ->  ::quorlin::base::fail
    text = re.sub(r'(?<![\w:])::%s::' % ns, '::quorlin::%s::' % ns, text)
  return text


# Code outside the quorlin namespace keeps the short names through aliases:
# one header per library, and a line in each test, benchmark or fuzzer file.
LIBRARY_ALIAS = {
    'mls/': ('mls/include/mls/namespaces.h', 'mls/namespaces.h'),
    'quorlin-node/': ('quorlin-node/src/napi_util.h', 'napi_util.h'),
}
ALIAS_LINE = 'namespace %s = ::quorlin::%s;'


def uses(text, ns):
  body = re.sub(r'//[^\n]*', '', text)
  body = re.sub(r'"(\\.|[^"\\\n])*"', '""', body)
  return re.search(r'(?<![\w:])%s::' % ns, body) is not None


def add_global_aliases(f, text):
  """For files outside the libraries: global aliases after the include block."""
  needed = [ns for ns in NAMESPACES if uses(text, ns) and not re.search(r'^namespace %s = ' % ns, text, re.M)]
  if not needed:
    return text
  lines = text.split('\n')
  last = max((i for i, l in enumerate(lines) if l.startswith('#include')), default=None)
  if last is None:
    return text
  block = [ALIAS_LINE % (ns, ns) for ns in needed]
  if not any(re.match(r'^namespace \w+ = ::quorlin::', l) for l in lines):
    block = [''] + block
  lines[last + 1:last + 1] = block
  return '\n'.join(lines)


def resolve_new(f, name):
  for root in [os.path.dirname(f), 'quorlin/include', 'quorlin-node/src', 'mls/src', 'crypto/src'] + PUBLIC_ROOTS:
    path = os.path.normpath(os.path.join(root, name))
    if exists(path):
      return path
  return None


def closure(f, seen):
  with open(os.path.join(ROOT, f)) as fh:
    for name in INCLUDE.findall(fh.read()):
      target = resolve_new(f, name[1])
      if target and target not in seen:
        seen.add(target)
        closure(target, seen)
  return seen


def add_alias_include(f, text):
  """Library files outside quorlin:: that spell base::, crypto:: or diag:: see the library's aliases."""
  for prefix, (header, spelled) in LIBRARY_ALIAS.items():
    if not f.startswith(prefix) or f == header or not any(uses(text, ns) for ns in NAMESPACES):
      continue
    if header in closure(f, set()):
      return text
    lines = text.split('\n')
    anchor = max((i for i, l in enumerate(lines) if l.startswith('#include') or l.startswith('#pragma once')))
    lines.insert(anchor + 1, ('\n' if lines[anchor].startswith('#pragma') else '') + '#include "%s"' % spelled)
    return '\n'.join(lines)
  return text


def library_of(f):
  for prefix in ('base/', 'crypto/', 'mls/', 'quorlin/', 'quorlin-node/'):
    if f.startswith(prefix) and '/test/' not in f:
      return prefix
  return None


def main():
  move_headers()
  files = git_files()
  for f in files:
    path = os.path.join(ROOT, f)
    with open(path) as fh:
      text = fh.read()
    new = rewrite_namespaces(rewrite_includes(f, text))
    lib = library_of(f)
    if lib is None and not f.startswith(('testing/', 'bench/mlspp/mlspp_operations')):
      new = add_global_aliases(f, new)
    if new != text:
      changed.append('rewrite ' + f)
      if not CHECK:
        with open(path, 'w') as fh:
          fh.write(new)
  # Second pass, on the rewritten files: the library aliases where needed.
  # Fewest includes first, so that a header low in the graph carries the include for those above it.
  for f in sorted(files, key=lambda f: len(closure(f, set()))) if not CHECK else []:
    if library_of(f) in LIBRARY_ALIAS:
      path = os.path.join(ROOT, f)
      with open(path) as fh:
        text = fh.read()
      new = add_alias_include(f, text)
      if new != text:
        changed.append('alias include ' + f)
        with open(path, 'w') as fh:
          fh.write(new)
  rewritten = sorted({c.split(' ')[-1] for c in changed if not c.startswith('move') and exists(c.split(' ')[-1])})
  if rewritten and not CHECK:
    # Include order and line breaks as .clang-format wants them.
    subprocess.check_call(['clang-format', '-i'] + rewritten, cwd=ROOT)
  for line in changed:
    print(line)
  if CHECK and changed:
    sys.exit(1)


if __name__ == '__main__':
  main()
