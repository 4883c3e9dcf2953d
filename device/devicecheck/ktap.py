"""KTAP output: "KTAP version 1", the plan "1..N", then "ok N name" or
"not ok N name # reason"; anything else only as "# " diagnostic lines."""


def one_line(text):
    return " ".join(str(text).split())


def header(count, out):
    print("KTAP version 1", file=out)
    print(f"1..{count}", file=out)


def result(number, name, ok, reason="", directive="", out=None):
    line = f"{'ok' if ok else 'not ok'} {number} {name}"
    if directive:
        line += f" # {directive} {one_line(reason)}".rstrip()
    elif reason:
        line += f" # {one_line(reason)}"
    print(line, file=out)


def diagnostic(text, out):
    for line in str(text).splitlines() or [""]:
        print(f"# {line}".rstrip(), file=out)
