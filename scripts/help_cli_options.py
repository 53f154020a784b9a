#!/usr/bin/env python3
"""The window's help page lists what only fieldmend-cli offers, from the CLI's own --help.

    help_cli_options.py CLI HELP_HTML --write   rewrites the list in the page
    help_cli_options.py CLI HELP_HTML --check   fails (exit 1) when the page's list is not the CLI's

The options the window has a control for are named here, each with its control; every other
option of a command the window runs, and every command it has no page for, is listed. An option
named here that the CLI no longer declares fails the check too.
"""
import html
import re
import subprocess
import sys

# command -> {option: the window's control for it}
OFFERED = {
    "correct": {
        "--dti": "DTI Input",
        "--b0": "B0 Map",
        "--calibration": "Use: / Calibration File",
        "--scheme": "Diffusion Weighting Scheme",
        "--amplitude": "the Calibrate page's gradient amplitude",
        "--tacq": "Time of acquisition; Options: Readout time",
        "--pe-dir": "Options: Phase-encode direction",
        "--field-units": "Options: Field map units",
        "--modulation": "Options: Jacobian intensity modulation",
        "--no-plausibility-check": "Options: Check plausibility",
        "--qc": "the record beside the output, Save QC report",
        "--dumps": "Options: Write diagnostic files",
        "--output": "the save chooser",
        "--force": "the replace question",
    },
    "calibrate": {
        "--fieldmaps": "B0 and DW Field Maps",
        "--scheme": "ECIF Estimation with Orthogonal Base",
        "--amplitude": "Diffusion Weighting Gradient Amplitude",
        "--dumps": "Options: Write diagnostic files",
        "--output": "the save chooser",
        "--force": "the replace question",
    },
    "ge": {
        "--pfile": "Raw Phase Map File",
        "--dumps": "Options: Write diagnostic files",
        "--output": "the save chooser",
        "--force": "the replace question",
    },
    "pepolar": {
        "--input": "Field from pair: Add...",
        "--no-plausibility-check": "Options: Check plausibility",
        "--corrected": "each image corrected beside the field",
        "--output": "the save chooser",
        "--force": "the replace question",
    },
}
# Where each command the window runs lives in it.
PLACES = {"correct": "the Correct page", "calibrate": "the Calibrate page", "ge": "the Calibrate page's GE button",
          "pepolar": "Field from pair"}
BEGIN = "<!-- cli options: begin (scripts/help_cli_options.py writes this list from fieldmend-cli --help) -->"
END = "<!-- cli options: end -->"


def cli_help(cli, *args):
    return subprocess.run([cli, *args, "--help"], check=True, capture_output=True, text=True).stdout


def commands(cli):
    text = cli_help(cli)
    found = []
    for line in text.split("Subcommands:", 1)[1].splitlines():
        m = re.match(r"^  (\S+)\s+(.*)$", line)
        if m:
            found.append((m.group(1), m.group(2).strip()))
        elif line.strip() and not line.startswith(" "):
            break
    return found


def options(cli, command):
    names = re.findall(r"^\s+(?:-\w,)?(--[a-z0-9-]+)", cli_help(cli, command), re.M)
    return [n for n in names if n != "--help"]


def section(cli):
    lines = [BEGIN, '<h3><a name="cli">What only fieldmend-cli offers</a></h3>',
             "<p>Options of the commands the window runs that it has no control for:</p>", "<ul>"]
    problems = []
    pages = []
    for command, summary in commands(cli):
        if command not in OFFERED:
            pages.append((command, summary))
            continue
        declared = options(cli, command)
        for stale in sorted(set(OFFERED[command]) - set(declared)):
            problems.append(f"{command} {stale} is named as offered by the window, but fieldmend-cli has no such option")
        lacking = [o for o in declared if o not in OFFERED[command]]
        listed = ", ".join(f"<tt>{o}</tt>" for o in lacking) or "none"
        lines.append(f"<li><b>{command}</b> ({html.escape(PLACES[command], quote=False)}): {listed}</li>")
    lines.append("</ul>")
    lines.append("<p>Commands the window has no page for:</p>")
    lines.append("<ul>")
    for command, summary in pages:
        lines.append(f"<li><b>{command}</b>: {html.escape(summary, quote=False)}</li>")
    lines.append("</ul>")
    lines.append("<p><tt>fieldmend-cli COMMAND --help</tt> says what each option does.</p>")
    lines.append(END)
    return "\n".join(lines), problems


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("--write", "--check"):
        sys.exit(__doc__)
    cli, page, mode = sys.argv[1:]
    text = open(page, encoding="utf-8").read()
    if BEGIN not in text or END not in text:
        sys.exit(f"{page} holds no list of the CLI's options (no '{BEGIN}')")
    start, end = text.index(BEGIN), text.index(END) + len(END)
    wanted, problems = section(cli)
    for p in problems:
        print(p, file=sys.stderr)
    if mode == "--write":
        open(page, "w", encoding="utf-8").write(text[:start] + wanted + text[end:])
        sys.exit(1 if problems else 0)
    if text[start:end] != wanted:
        print(f"{page}'s list of what only fieldmend-cli offers is not the CLI's: run\n"
              f"  scripts/help_cli_options.py {cli} {page} --write", file=sys.stderr)
        import difflib
        sys.stderr.writelines(difflib.unified_diff(text[start:end].splitlines(True), wanted.splitlines(True),
                                                   "help.html", "fieldmend-cli --help"))
        sys.exit(1)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
