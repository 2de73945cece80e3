"""The benchmarks' result tables: rows of cells printed as a Markdown table
whose columns are as wide as their widest cell, so the raw output reads as
a table in a terminal and goes into docs/performance.md as it is."""


def print_rows(lines):
    """Prints lines (the head first, then a list of cells a row, any cell
    shown with str) as a Markdown table, every cell right-aligned."""
    cells = [[str(c) for c in line] for line in lines]
    widths = [max(len(line[i]) for line in cells) for i in range(len(cells[0]))]
    fmt = lambda line: "| " + " | ".join(c.rjust(w) for c, w in zip(line, widths)) + " |"
    print(fmt(cells[0]))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in cells[1:]:
        print(fmt(line))
