#!/usr/bin/env python3
"""check_manual.py against small kits made here: one page each, with a
link or a named path that resolves, or one that does not; with the kit's
own paths, a user's files and headers as a program includes them, or with
a path of the kit's source tree (each kind once).

    check_manual_test.py"""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_manual.py")

# A kit's files (path: text), shared by every case.
KIT = {
    "docs/tools.md": "# Programs\n\n## hdrglance, hdrnudge\n\n### Without the adapter: the simulator\n\n## Twice\n\n## Twice\n",
    "lib/libkpl.so": "",
    "include/kpl/kpl.h": "",
    "include/marvesk/os/OS.h": "",
    "cmake/ppc-linux.cmake": "",
    "ppc/lib/libos.a": "",
    "examples/host/serve.c": "",
}

# (name, page docs/page.md, expected problem or None)
CASES = [
    ("a link to a page", "see [tools](tools.md)\n", None),
    ("a link to a heading", "[x](tools.md#hdrglance-hdrnudge) [y](tools.md#without-the-adapter-the-simulator)\n", None),
    ("a link to a repeated heading", "[x](tools.md#twice-1)\n", None),
    ("a link to the page's own heading", "# Top part\n[x](#top-part)\n", None),
    ("a link to a file of the kit", "[serve.c](../examples/host/serve.c)\n", None),
    ("a web link", "[w](https://example.org/x.md)\n", None),
    ("a link inside code", "`[x](missing.md)`\n```\n[y](missing.md)\n```\n", None),
    ("kit paths", "`KIT/lib/libkpl.so`, \"$KIT/include\" and KIT/ppc/lib/ and `dist/lib`.\n", None),
    ("a placeholder", "`KIT/include/<library>/`, `KIT/ppc/lib/lib<module>.a`\n", None),
    ("a page named", "see `docs/tools.md`\n", None),
    ("a missing page", "see [arch](ARCHITECTURE.md)\n", "link 'ARCHITECTURE.md': no docs/ARCHITECTURE.md in the kit"),
    ("a missing heading", "[x](tools.md#kplctl)\n", "link 'tools.md#kplctl': no heading 'kplctl' in docs/tools.md"),
    ("a link out of the kit", "[x](../../demos/x.sh)\n", "link '../../demos/x.sh' leads outside the kit"),
    ("a reference link", "[x][r]\n\n[r]: missing.md\n", "link 'missing.md': no docs/missing.md"),
    ("a missing kit path", "run `KIT/examples/servers/run.sh`\n", "names KIT/examples/servers/run.sh, which is not in the kit"),
    ("a kit path in a code block", "```sh\n\"$KIT/devtools/bin/usb2exi-simd\" &\n```\n",
     "names KIT/devtools/bin/usb2exi-simd, which is not in the kit"),
    ("a placeholder with nothing behind it", "`KIT/bin/<tool>`\n", "names KIT/bin/<tool>, which is not in the kit"),
    ("a file named as a folder", "`KIT/lib/libkpl.so/`\n", "names KIT/lib/libkpl.so/, which is not in the kit"),
    ("a missing dist path", "in `dist/docs/x.md`\n", "names dist/docs/x.md, which is not in the kit"),
    ("an unstaged page named", "see docs/target.md for more\n", "names docs/target.md, which is not in the kit"),
    ("a path climbing out", "`KIT/../secret`\n", "names KIT/../secret, which is not in the kit"),
    # Names of the source tree: none on a user's page.
    ("the kit's own paths", "`KIT/include/kpl/kpl.h`, \"$KIT/examples/host/serve.c\", `dist/cmake/ppc-linux.cmake`\n", None),
    ("a user's own files and arguments",
     "```sh\nmkdir -m 700 ns sim root\necho hi > root/hello.txt\nqemu-ppc -cpu 750 build/utf\n"
     "cc -I\"$KIT/include\" serve.c -o out/tests/serve\nusb2exi-peer --dir sim fio-read 3 1 21 got.txt\n```\n", None),
    ("headers as a program includes them",
     "`#include <marvesk/os/OS.h>`, `kpl/kpl.h`, `<stdio.h>`, `<sys/types.h>`, `KIT/include/<library>/<library>.h`\n", None),
    ("the kit's own cmake/, include/ and docs/", "`cmake/ppc-linux.cmake`, `include/kpl/`, `include/marvesk/os/OS.h`, docs/tools.md\n", None),
    ("C files of the kit and the user", "`KIT/examples/host/serve.c`, `hello.c`, `mtxvec.c:32: MTXMultVec()`\n", None),
    ("web addresses", "[src](https://example.org/tools/a.cpp), see https://example.org/libraries/zv/win32.h\n", None),
    ("a source folder", "Built from `tools/modweld/src`.\n", "names tools/modweld/src, a path of the kit's source tree"),
    ("a source folder in prose", "the fake kit in tests/target/fakekit does it\n",
     "names tests/target/fakekit, a path of the kit's source tree"),
    ("a placeholder folder of the tree", "Tests: `tests/host/<folder>`\n", "names tests/host/<folder>, a path of the kit's source tree"),
    ("a script in a code block", "# Bench\n\n```sh\nbash scripts/bench.sh quadnib\n```\n",
     "docs/page.md:4: names scripts/bench.sh, a path of the kit's source tree"),
    ("a private header", "`include/marvesk/private/gx.h`\n", "names include/marvesk/private/gx.h, a path of the kit's source tree"),
    ("a build helper", "see cmake/KitTarget.cmake\n", "names cmake/KitTarget.cmake, a path of the kit's source tree"),
    ("an unstaged page of a folder", "in `docs/dev/host-tools.md`\n", "names docs/dev/host-tools.md, a path of the kit's source tree"),
    ("the tree's test script", "`./test.sh` builds both\n", "names test.sh, a file of the kit's source tree"),
    ("a C++ source", "`FioRequests.cpp` reads each request\n", "names FioRequests.cpp, a source file"),
    ("a C++ source in a brace list", "`codec.{h,cpp}`\n", "names codec.{h,cpp}, a source file"),
    ("a C++ header", "`fileutil.hpp`\n", "names fileutil.hpp, a source file"),
    ("a C++ source with .cc", "`main.cc`\n", "names main.cc, a source file"),
    ("a header not in the kit", "`#include <zv/win32.h>`\n", "names zv/win32.h, a header that is not in KIT/include"),
    ("a kit header without its folder", "`os/OS.h`\n", "names os/OS.h, a header that is not in KIT/include"),
    ("one problem for a source file in a source folder", "`tests/host/fiottyHost/echoward_test.cpp`\n",
     "names tests/host/fiottyHost/echoward_test.cpp, a path of the kit's source tree"),
] + [(f"a path under {top}/", f"`{top}/x/y`\n", f"names {top}/x/y, a path of the kit's source tree")
     for top in ("libraries", "demos", "platform", "simulator", "hostcommon")]


def make_kit(root, page):
    for rel, text in dict(KIT, **{"docs/page.md": page}).items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    passed = failed = 0
    for name, page, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="kit-manual-") as tmp:
            kit = os.path.join(tmp, "kit")
            make_kit(kit, page)
            r = subprocess.run([sys.executable, CHECK, kit], capture_output=True, text=True, check=False)
            problems = [line.removeprefix("check_manual: ") for line in r.stderr.splitlines()]
            if expected is None:
                ok = r.returncode == 0 and not problems
            else:
                ok = r.returncode == 1 and len(problems) == 1 and problems[0].startswith("docs/page.md:") \
                    and expected in problems[0]
            if ok:
                passed += 1
                print(f"ok {name}")
            else:
                failed += 1
                print(f"FAILED {name}: status {r.returncode}, expected {expected!r}\n  {r.stdout}{r.stderr}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
