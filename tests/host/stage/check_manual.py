#!/usr/bin/env python3
"""Checks that the manual staged with a kit leads nowhere outside it.

    check_manual.py KIT

Reads every Markdown page of KIT (docs/ and examples/) and checks:
  - each link [text](target): a relative target names a file or folder
    inside KIT, and its #anchor, when given, a heading of that page (the
    anchors Markdown renderers derive from headings); web links are left
    alone;
  - each path the text names in the kit's terms: KIT/... (also $KIT/...
    in commands), dist/... (the staged kit in the source tree's words) and
    docs/<page>.md: it exists in KIT. A placeholder such as <library> or
    <module> matches any name, so KIT/include/<library>/ needs one folder;
  - that no path of the kit's source tree is named, for the pages are read
    by users holding only the kit: a path that starts with a top folder of
    the source tree (tools/, libraries/, tests/, demos/, platform/,
    simulator/, hostcommon/, scripts/; cmake/, docs/ and include/ unless
    KIT/ followed by it exists), the tree's own build.sh, test.sh and
    CMakePresets.json, a C++ source file (*.cpp, *.hpp, *.cc, also in a
    brace list such as x.{h,cpp}), or a header folder/name.h that is
    neither in KIT/include nor in KIT/examples nor a system header (a
    header is named as a program includes it). A user's own file
    (root/hello.txt, build/utf), the kit's own KIT/... paths and web
    addresses are not such paths.
Links are read outside code (fenced blocks and `code` spans), paths
everywhere. Prints one line per problem (page:line) and ends with a summary
line; status 0 when everything resolves, 1 otherwise, 2 for a bad command
line."""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
PATH_CHARS = r"[A-Za-z0-9_.<>*+/-]"
KIT_PATH = re.compile(r"(?<![\w/.-])\$?\{?KIT\}?/(" + PATH_CHARS + r"*)")
DIST_PATH = re.compile(r"(?<![\w/.$-])dist/(" + PATH_CHARS + r"*)")
DOCS_PAGE = re.compile(r"(?<![\w/.$-])docs/([A-Za-z0-9_.-]+\.md)\b")
# The source tree's top folders. The first ones are never in a kit; the
# kit has cmake/, docs/ and include/ folders of its own, so a path under
# those is the tree's only when the kit has no such file.
TREE_ONLY = ("tools", "libraries", "tests", "demos", "platform", "simulator", "hostcommon", "scripts")
TREE_OR_KIT = ("cmake", "docs", "include")
TREE_PATH = re.compile(r"(?<![\w/.$~-])((?:" + "|".join(TREE_ONLY + TREE_OR_KIT) + r")/" + PATH_CHARS + r"*)")
TREE_FILE = re.compile(r"(?<![\w/.$~-])(?:\./)?(build\.sh|test\.sh|CMakePresets\.json)(?![\w.-])")
SOURCE_FILE = re.compile(r"(?<![\w/.$~-])(" + PATH_CHARS + r"*\.(?:cpp|hpp|cc|\{[\w,]*\b(?:cpp|hpp|cc)\b[\w,]*\}))(?![\w.])")
URL = re.compile(r"\b[a-z][a-z0-9+.-]*://\S+", re.I)
HEADER = re.compile(r"(?<![\w/.$~-])((?:[A-Za-z0-9_]|<[\w-]+>)+(?:/(?:[A-Za-z0-9_.-]|<[\w-]+>)+)+\.h)(?![\w.])")
# Where a system header lies: the host's C library (with its multiarch
# folder) and the PowerPC cross one.
SYSTEM_INCLUDE = ["/usr/include", "/usr/local/include"] + sorted(glob.glob("/usr/include/*-linux-gnu*")) \
    + sorted(glob.glob("/usr/*-linux-gnu*/include"))
WEB = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def slug(heading):
    """The anchor a renderer gives a heading: lower case, code marks and
    punctuation dropped, spaces turned into hyphens."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def page_lines(path):
    """(line number, text, inside a fenced code block) for each line."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                yield number, line, True
                continue
            yield number, line, fenced


def anchors(path):
    found = set()
    seen = {}
    for _, line, fenced in page_lines(path):
        m = None if fenced else re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def inside(kit, path):
    real = os.path.realpath(path)
    return real == kit or real.startswith(kit + os.sep)


def kit_path_exists(kit, rel):
    """rel (below KIT, placeholders allowed) names something in the kit."""
    rel = rel.rstrip(".,;:")
    folder = rel.endswith("/")
    pattern = re.sub(r"<[^<>/]*>", "*", rel.rstrip("/"))
    if ".." in pattern.split("/"):
        return False
    target = os.path.join(kit, pattern) if pattern else kit
    matches = [m for m in glob.glob(target) if inside(kit, m)] if any(c in pattern for c in "*") \
        else ([target] if os.path.lexists(target) and inside(kit, target) else [])
    if folder:
        matches = [m for m in matches if os.path.isdir(m)]
    return bool(matches)


def tree_names(kit, line):
    """(token, what it is) for each name of the source tree in line, one per
    stretch of text."""
    found = []
    # The kit's own paths (KIT/..., dist/...) are checked as such; web
    # addresses are left alone.
    taken = [m.span() for pattern in (KIT_PATH, DIST_PATH, URL) for m in pattern.finditer(line)]

    def add(m, group, what):
        start, end = m.span(group)
        if any(start < e and s < end for s, e in taken):
            return
        taken.append((start, end))
        found.append((m.group(group).rstrip(".,;:"), what))

    for m in TREE_PATH.finditer(line):
        token = m.group(1).rstrip(".,;:")
        top = token.split("/", 1)[0]
        if top in TREE_OR_KIT:
            if top == "docs" and DOCS_PAGE.match(token):
                taken.append(m.span(1))  # a page: its own check says whether it is staged
                continue
            if kit_path_exists(kit, token):
                taken.append(m.span(1))
                continue
        add(m, 1, "a path of the kit's source tree")
    for m in TREE_FILE.finditer(line):
        add(m, 1, "a file of the kit's source tree")
    for m in SOURCE_FILE.finditer(line):
        add(m, 1, "a source file")
    for m in HEADER.finditer(line):
        header = m.group(1)
        if kit_path_exists(kit, "include/" + header) or kit_path_exists(kit, "examples/" + header) \
                or any(os.path.isfile(os.path.join(root, header)) for root in SYSTEM_INCLUDE):
            continue
        add(m, 1, "a header that is not in KIT/include")
    return found


def check_link(kit, page, target, anchor_cache):
    if WEB.match(target):
        return None
    path, _, anchor = target.partition("#")
    where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    if not inside(kit, where):
        return f"link '{target}' leads outside the kit"
    if not os.path.exists(where):
        return f"link '{target}': no {os.path.relpath(where, kit)} in the kit"
    if anchor:
        if not where.endswith(".md") or os.path.isdir(where):
            return f"link '{target}': an anchor into a file that is not a page"
        if where not in anchor_cache:
            anchor_cache[where] = anchors(where)
        if anchor not in anchor_cache[where]:
            return f"link '{target}': no heading '{anchor}' in {os.path.relpath(where, kit)}"
    return None


def check(kit):
    kit = os.path.realpath(kit)
    pages = sorted(glob.glob(os.path.join(kit, "docs", "**", "*.md"), recursive=True) +
                   glob.glob(os.path.join(kit, "examples", "**", "*.md"), recursive=True))
    problems = []
    links = paths = 0
    anchor_cache = {}
    for page in pages:
        rel_page = os.path.relpath(page, kit)
        for number, line, fenced in page_lines(page):
            where = f"{rel_page}:{number}"
            if not fenced:
                prose = CODE_SPAN.sub("", line)
                targets = [m.group(1) for m in LINK.finditer(prose)]
                m = REFERENCE.match(prose)
                if m:
                    targets.append(m.group(1))
                for target in targets:
                    links += 1
                    problem = check_link(kit, page, target, anchor_cache)
                    if problem:
                        problems.append(f"{where}: {problem}")
            named = [("KIT/", m.group(1)) for m in KIT_PATH.finditer(line)]
            named += [("dist/", m.group(1)) for m in DIST_PATH.finditer(line)]
            named += [("docs/", "docs/" + m.group(1)) for m in DOCS_PAGE.finditer(line)]
            for prefix, rel in named:
                paths += 1
                if not kit_path_exists(kit, rel):
                    shown = rel if prefix == "docs/" else prefix + rel
                    problems.append(f"{where}: names {shown}, which is not in the kit")
            for token, what in tree_names(kit, line):
                problems.append(f"{where}: names {token}, {what}")
    return problems, len(pages), links, paths


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.stderr.write("usage: check_manual.py KIT\n")
        return 2
    problems, pages, links, paths = check(argv[1])
    for p in problems:
        print(f"check_manual: {p}", file=sys.stderr)
    if pages == 0:
        print("check_manual: no page of the manual in the kit (docs/*.md)", file=sys.stderr)
        return 1
    if problems:
        return 1
    print(f"check_manual: {pages} pages; {links} links and {paths} named paths resolve inside the kit,"
          " and no page names a path of the source tree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
