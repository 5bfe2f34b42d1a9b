#!/usr/bin/env python3
"""Prints the closing lines of scripts/test.sh from CTest's JUnit report: every test that did not
pass (failed or skipped) by name, then one line that counts passed, failed and skipped tests.

A skip is counted wherever it happens: a test CTest reports as not run (a GoogleTest skip, a browser
test file whose every test skipped), a browser sub-test that skipped inside a file that passed (the
browser launcher names them on "browser sub-tests skipped: N" lines), and the tests of real files
left out because the shared corpus is absent (--corpus-not-run).

Usage: test-summary.py JUNIT_XML [--corpus-not-run N --testdata PATH]
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ET

SUBTESTS = re.compile(r"^browser sub-tests skipped: (\d+)$", re.M)
SUBTEST_NAME = re.compile(r"^  skipped: (.*)$", re.M)
GTEST_SKIP = re.compile(r": Skipped\n(.*)$", re.M)


def plural(n, word):
    return f"{n:,} {word}" if n == 1 else f"{n:,} {word}s"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("junit")
    ap.add_argument("--corpus-not-run", type=int, default=0)
    ap.add_argument("--testdata", default="")
    args = ap.parse_args()

    try:
        cases = ET.parse(args.junit).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"(no test report to summarise: {e})")
        return 0

    passed, failed, skipped, sub_skips = [], [], [], []
    for case in cases:
        name = case.get("name", "?")
        status = case.get("status", "")
        out = case.findtext("system-out") or ""
        if status == "fail" or case.find("failure") is not None:
            failed.append(name)
        elif status in ("notrun", "disabled") or case.find("skipped") is not None:
            reason = ""
            m = GTEST_SKIP.search(out)
            skipped_el = case.find("skipped")
            if m:
                reason = m.group(1).strip()
            elif "SKIPPED: " in out:
                reason = out.split("SKIPPED: ", 1)[1].splitlines()[0]
            elif skipped_el is not None and skipped_el.get("message"):
                reason = skipped_el.get("message")
            skipped.append((name, reason))
        else:
            passed.append(name)
            m = SUBTESTS.search(out)
            if m:
                count = int(m.group(1))
                names = (SUBTEST_NAME.findall(out) + ["(unnamed)"] * count)[:count]
                sub_skips.extend((name, sub) for sub in names)

    for name in failed:
        print(f"FAILED   {name}")
    for name, reason in skipped:
        print(f"SKIPPED  {name}" + (f"  ({reason})" if reason else ""))
    for name, sub in sub_skips:
        print(f"SKIPPED  {name}: sub-test {sub}")

    parts = [f"{len(passed):,} passed", f"{len(failed):,} failed"]
    all_skips = len(skipped) + len(sub_skips)
    detail = []
    if skipped:
        detail.append(plural(len(skipped), "test") + " reported skipped")
    if sub_skips:
        detail.append(plural(len(sub_skips), "browser sub-test") + " inside tests that passed")
    parts.append(f"{all_skips:,} skipped" + (f" ({', '.join(detail)})" if detail else ""))
    line = "Tests: " + ", ".join(parts)
    if args.corpus_not_run:
        line += (f"; {plural(args.corpus_not_run, 'test')} of real files not run: set QUILLON_TESTDATA to the "
                 f"folder of real GEDCOM files (now \"{args.testdata}\", which does not exist; see the README)")
    print(line + ".")
    return 0


if __name__ == "__main__":
    sys.exit(main())
