#!/usr/bin/env python3
"""Renders the manual pages portlyn(1), portlyn-cli(1) and portlyn-server(8) from the
sections of README.md that describe each program, so the pages and the README's
command tables are one text and cannot drift apart.

  scripts/man_pages.py README.md OUTDIR VERSION   writes OUTDIR/portlyn.1, ...

A page is its program's README sections (a heading and everything below it up to the
next heading of the same or a higher level), rendered from the Markdown the README
uses: headings, paragraphs, lists, code blocks and pipe tables (a table row becomes a
tagged paragraph: the first cell as the tag, the others below it)."""

import os
import re
import sys

# page file -> (name, summary, README headings whose sections form the page)
PAGES = {
    "portlyn.1": ("portlyn", "desktop client of the Portlyn port-mapping service",
                  ["portlyn, the desktop client", "portlyn-updater, the update",
                   "Crash reports: crash.txt and crash.dmp"]),
    "portlyn-cli.1": ("portlyn-cli", "headless client of the Portlyn port-mapping service",
                      ["portlyn-cli, the headless client"]),
    "portlyn-server.8": ("portlyn-server", "reference service of Portlyn: control server and relay node",
                         ["Running your own service: portlyn-server"]),
}
SEE_ALSO = {
    "portlyn.1": ["portlyn-cli(1)", "portlyn-server(8)"],
    "portlyn-cli.1": ["portlyn(1)", "portlyn-server(8)"],
    "portlyn-server.8": ["portlyn(1)", "portlyn-cli(1)"],
}


def sections(lines, headings):
    """The lines of each named section, in the order asked for."""
    out = []
    for wanted in headings:
        start = None
        level = 0
        fenced = False
        for i, line in enumerate(lines):
            if line.startswith("```"):
                fenced = not fenced
            m = re.match(r"^(#+) (.*)$", line)
            if not m or fenced:
                continue
            if start is None and m.group(2).strip() == wanted:
                start, level = i, len(m.group(1))
            elif start is not None and len(m.group(1)) <= level:
                out.append(lines[start:i])
                break
        else:
            if start is None:
                raise SystemExit("man_pages: README.md has no section '%s'" % wanted)
            out.append(lines[start:])
    return out


def escape(text):
    text = text.replace("\\", "\\e")
    return text.replace("-", "\\-")


def inline(text):
    """Markdown inline marks to roff fonts; text escaped."""
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)       # images
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)    # links: their text
    out = []
    pos = 0
    for m in re.finditer(r"`([^`]*)`|\*\*([^*]+)\*\*", text):
        out.append(escape(text[pos:m.start()]))
        word = m.group(1) if m.group(1) is not None else m.group(2)
        out.append("\\fB" + escape(word) + "\\fR")
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def line_out(text):
    """A text line that roff takes as text, never as a request."""
    text = text.strip()
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|"):
        row = row[:-1]
    parts = re.split(r"(?<!\\)\|", row)
    return [p.strip().replace("\\|", "|") for p in parts]


def render(block_lines, top_level):
    out = []
    i = 0
    n = len(block_lines)
    paragraph = False
    while i < n:
        line = block_lines[i]
        m = re.match(r"^(#+) (.*)$", line)
        if m:
            title = m.group(2).strip()
            if len(m.group(1)) <= top_level:
                out.append(".SH " + line_out(inline(title.upper())))
            else:
                out.append(".SS " + line_out(inline(title)))
            paragraph = False
            i += 1
            continue
        if line.startswith("```"):
            i += 1
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            while i < n and not block_lines[i].startswith("```"):
                out.append(line_out(escape(block_lines[i])) if block_lines[i].strip() else "")
                i += 1
            out.append(".RE")
            out.append(".fi")
            i += 1
            paragraph = False
            continue
        if line.startswith("    ") and not paragraph:
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            while i < n and (block_lines[i].startswith("    ") or not block_lines[i].strip()):
                if not block_lines[i].strip() and (i + 1 >= n or not block_lines[i + 1].startswith("    ")):
                    break
                out.append(line_out(escape(block_lines[i][4:])))
                i += 1
            out.append(".RE")
            out.append(".fi")
            paragraph = False
            continue
        if line.startswith("|"):
            i += 2  # the header and the |---| line
            while i < n and block_lines[i].startswith("|"):
                row = cells(block_lines[i])
                out.append(".TP")
                out.append(line_out(inline(row[0])))
                rest = [inline(c) for c in row[1:] if c]
                out.append(line_out(" \\(em ".join(rest)) if rest else "\\&")
                i += 1
            paragraph = False
            continue
        if not line.strip():
            paragraph = False
            i += 1
            continue
        bullet = re.match(r"^- (.*)$", line)
        if bullet:
            out.append(".IP \\(bu 2")
            out.append(line_out(inline(bullet.group(1))))
            i += 1
            while i < n and block_lines[i].startswith("  ") and block_lines[i].strip():
                out.append(line_out(inline(block_lines[i])))
                i += 1
            paragraph = True
            continue
        if not paragraph:
            out.append(".PP")
            paragraph = True
        out.append(line_out(inline(line)))
        i += 1
    return out


def page(readme_lines, file_name, version):
    name, summary, headings = PAGES[file_name]
    section = file_name.rsplit(".", 1)[1]
    out = [
        '.\\" Generated by scripts/man_pages.py from README.md; edit README.md instead.',
        '.TH "%s" "%s" "" "Portlyn %s" "Portlyn"' % (name.upper(), section, version),
        ".SH NAME",
        escape(name) + " \\- " + escape(summary),
    ]
    for n, block in enumerate(sections(readme_lines, headings)):
        first = re.match(r"^(#+) ", block[0])
        if n == 0:
            block = [first.group(1) + " Description"] + block[1:]
        out += render(block, len(first.group(1)))
    out.append(".SH SEE ALSO")
    out.append(", ".join("\\fB%s\\fR(%s)" % (escape(s.split("(")[0]), s.split("(")[1][:-1])
                         for s in SEE_ALSO[file_name]))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: man_pages.py README.md OUTDIR VERSION")
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    os.makedirs(sys.argv[2], exist_ok=True)
    for file_name in PAGES:
        text = page(lines, file_name, sys.argv[3])
        path = os.path.join(sys.argv[2], file_name)
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
