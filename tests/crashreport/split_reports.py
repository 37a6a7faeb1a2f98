"""Splits a bug-report file into its reports and prints one line per report:
its number, its size in bytes (its empty line included) and the values of
its "callstack crc", "count" and "version" lines ("-" when missing).
"bad start" is printed for text before the first report, "bad end" for a
report that does not end with an empty line."""

import sys

BOUNDARY = b"\r\ndate/time"


def field(report, name):
    at = report.find(b"\r\n" + name)
    if at < 0:
        return "-"
    line = report[at + 2 + len(name):].split(b"\r\n", 1)[0]
    name_rest, _, value = line.partition(b":")
    return value[1:].decode("cp1252") if name_rest.strip() == b"" else "-"


def main(path):
    data = open(path, "rb").read()
    if data and not data.startswith(b"date/time"):
        print("bad start")
    starts = [0] + [i + 2 for i in range(len(data)) if data.startswith(BOUNDARY, i)]
    for n, start in enumerate(starts):
        end = starts[n + 1] if n + 1 < len(starts) else len(data)
        report = data[start:end]
        if not report:
            continue
        print("%d bytes=%d crc=%s count=%s version=%s%s" % (
            n + 1, len(report), field(report, b"callstack crc"), field(report, b"count"),
            field(report, b"version"), "" if report.endswith(b"\r\n\r\n") else " bad end"))


if __name__ == "__main__":
    main(sys.argv[1])
