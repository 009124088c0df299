#!/usr/bin/env python3
"""The stage check refuses a header the build does not deliver.

    check_stage_headers_test.py BUILD_DIR

Installs the tree's kit into a temporary folder (as the staging does), then
adds or removes one header at a time and expects check_stage.py's verdict
on the kit's places and headers (the programs' and libraries' own checks
do not look at headers; stage_delivers_only_the_kit runs them): the
platform layer's and the simulator's headers (which the host libraries
include in the source tree but never deliver) and a header slipped into
include/marvesk are each named as refused; a library without its header is
named too; the untouched install passes. The list of delivered headers is
the build's manifest, not a copy kept here."""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_stage  # noqa: E402

SOURCE = check_stage.SOURCE_ROOT


def source_headers(folder):
    """(source path, path below include/) of every header in folder."""
    base = os.path.join(SOURCE, folder)
    found = []
    for sub, _, files in os.walk(base):
        for name in sorted(files):
            if name.endswith(".h"):
                path = os.path.join(sub, name)
                found.append((path, os.path.relpath(path, base).replace(os.sep, "/")))
    return found


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: check_stage_headers_test.py BUILD_DIR\n")
        return 2
    build = argv[1]
    library_headers = check_stage.read_manifest(os.path.join(build, check_stage.MANIFEST_NAME))
    platform = source_headers("platform/include")
    simulator = [h for h in source_headers("simulator/include") if h[1] == "usb2exi/Usb2ExiDriver.h"]
    if not platform or not simulator:
        print("check_stage_headers_test: the platform's or the simulator's headers are missing", file=sys.stderr)
        return 1
    # (what is done to the staged kit, the problems expected)
    cases = [("nothing changed", [], [], [])]
    cases.append(("the platform layer's headers added", [(src, f"include/{rel}") for src, rel in platform], [],
                  [f"include/{rel}: not a public header of a host library" for _, rel in platform]))
    cases.append(("the simulator's driver header added", [(simulator[0][0], "include/usb2exi/Usb2ExiDriver.h")], [],
                  ["include/usb2exi/Usb2ExiDriver.h: not a public header of a host library"]))
    cases.append(("a platform header slipped into include/marvesk", [(platform[0][0], "include/marvesk/zv/extra.h")], [],
                  ["include/marvesk/zv/extra.h: not a public header of a target library"]))
    cases.append(("kpl's header removed", [], ["include/kpl/kpl.h"],
                  ["lib/libkpl.so staged without its header include/kpl/kpl.h",
                   "lib/libkplD.so staged without its header include/kpl/kpl.h"]))
    if "kpl/kpl.h" not in library_headers.get("libkpl.so", []):
        print("check_stage_headers_test: the manifest does not list kpl/kpl.h for libkpl.so", file=sys.stderr)
        return 1
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="kit-stage-headers-") as tmp:
        kit = os.path.join(tmp, "kit")
        failure = check_stage.install(build, kit)
        if failure:
            sys.stderr.write(failure)
            return 1
        for name, added, removed, expected in cases:
            for src, rel in added:
                os.makedirs(os.path.dirname(os.path.join(kit, rel)), exist_ok=True)
                shutil.copy(src, os.path.join(kit, rel))
            for rel in removed:
                shutil.move(os.path.join(kit, rel), os.path.join(tmp, "removed"))
            problems, _, staged_libs, headers = check_stage.survey(kit)
            problems += check_stage.check_host_headers(kit, headers, staged_libs, library_headers)
            missing = [e for e in expected if not any(p.startswith(e) for p in problems)]
            unexpected = [p for p in problems if not any(p.startswith(e) for e in expected)]
            if missing or unexpected:
                failed += 1
                print(f"FAILED {name}")
                for e in missing:
                    print(f"  expected: {e}")
                for p in unexpected:
                    print(f"  unexpected: {p}")
            else:
                passed += 1
                print(f"ok {name}")
            for _, rel in added:
                os.remove(os.path.join(kit, rel))
            for rel in removed:
                shutil.move(os.path.join(tmp, "removed"), os.path.join(kit, rel))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
