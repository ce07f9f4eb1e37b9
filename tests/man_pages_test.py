#!/usr/bin/env python3
"""The manual pages against what the programs and the code say.

  man_pages_test.py help BINDIR PAGEDIR
      For each program of PROGRAMS, the options its --help prints and the options its
      page documents are the same (and, for qvtctrl, the command words too).
  man_pages_test.py settings SOURCEDIR PAGEDIR
      qvt.ini(5) documents every qvt.ini key the code reads, and no other, with the
      default and range the code checks.

The rules, chosen to be robust against layout:

--help, options: an option line is a line that begins with at most 8 blanks and
then '-'; its options are its leading words that begin with '-' (words split at
blanks and commas, a "=VALUE" dropped). A description's continuation lines are
indented to the description column, further than that, so a '-' word in them is
not taken. --help itself counts as listed for every program: the test runs each
with --help and requires status 0.

--help, commands: the first word of an indented line, when it is a word of capital
letters (qvtctrl's usage lines "\tHOSTINFO [remhost]" and its help lines
"  HOSTINFO    print ...").

Page, options: in the sections SYNOPSIS and OPTIONS, the word after each Fl macro
on a macro line ("Fl -udp" is --udp). Pages write one option per Fl.

Page, commands: the word after the Ic macro that opens each .It line of the section
COMMANDS.

Code, settings: a quoted key right after "settings," or "kSettingsSection," in a
call (GetInt, GetString, Bounded, HexKeySetting, ListEntries, ReadString, ...), a
row {"Key", default, min, max, CV_FIELD(...)} or {"Key", most characters,
CV_FIELD(...)} of common/settings.cc, a key constant (constexpr char kNameKey[] =
"Key"), or a CV_SWITCH("Key", ...). Rows and Bounded(settings, "Key", default, min, max) calls
give a default and a range.

Page, settings: the words after Cm on each .It line of qvt.ini(5)'s DESCRIPTION
before its registry.ini subsection (up to a Ta, in a column list); the item's text
runs to the next .It, .El or section. A key with a range must show its default as
a number and its range as "MIN to MAX" ("any value" when the code checks none).
"""

import dataclasses
import os
import pathlib
import re
import subprocess
import sys
import tempfile


@dataclasses.dataclass(frozen=True)
class Program:
    name: str
    page: str
    commands: bool = False  # compare the command words as well
    # Words the program takes that its --help leaves out: the page must have them.
    unlisted: frozenset = frozenset()


PROGRAMS = [
    Program("qvttask", "qvttask.8"),
    Program("qvtctrl", "qvtctrl.8", commands=True, unlisted=frozenset({"INITDNS"})),
    Program("qvtmsg", "qvtmsg.1"),
    Program("cpa_s", "cpa_s.1"),
    Program("cpa_s_display", "cpa_s_display.1"),
    Program("cpa_s_setup", "cpa_s_setup.1"),
    Program("cpa_c", "cpa_c.1"),
]

SETTINGS_PAGE = "qvt.ini.5"
SOURCE_DIRS = ["apps", "client", "common", "diag", "engine", "frontend", "kernel", "policy",
               "product", "rpc"]

HELP_OPTION_LINE = re.compile(r"^[ \t]{0,8}-")
HELP_COMMAND_LINE = re.compile(r"^[ \t]+([A-Z]{2,})(?:\s|$)")


# ---- --help ----------------------------------------------------------------------

def scratch_environment(root):
    """An installation of the product of its own, so that programs that start the
    product before they answer --help (cpa_s) can, without touching another."""
    product = root / "product"
    for sub in ("config", "logs"):
        (product / sub).mkdir(parents=True)
    product.chmod(0o700)
    ini = root / "qvt.ini"
    ini.write_text(f"[NET]\nPath = {product}\nMINBUILD = 16\nCOMPACTABUILD = 16\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update({
        "QVT_INI": str(ini),
        "QVT_REGISTRY": str(root / "registry.ini"),
        "QVT_RUNTIME_DIR": str(root / "run"),
        "QVT_CV_NAME": f"man pages {os.getpid()}",
        "HOME": str(root),
        "XDG_CONFIG_HOME": str(root / "config"),
        "XDG_STATE_HOME": str(root / "state"),
        "XDG_RUNTIME_DIR": str(root / "xdg-run"),
    })
    return env


def run_help(binary, env):
    """Standard output and error together: a program may show its usage as a message
    of the product, which the message program writes to standard error. The pipe
    ends only when that program has ended too."""
    done = subprocess.run([binary, "--help"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


def help_options(text):
    options = {"--help"}
    for line in text.splitlines():
        if not HELP_OPTION_LINE.match(line):
            continue
        for word in re.split(r"[\s,]+", line.strip()):
            if not word.startswith("-"):
                break
            word = word.split("=", 1)[0]
            if word.strip("-"):
                options.add(word)
    return options


def help_commands(text):
    return {m.group(1) for line in text.splitlines() if (m := HELP_COMMAND_LINE.match(line))}


# ---- pages -----------------------------------------------------------------------

def page_lines(path):
    """The page's lines, with escaped line ends joined."""
    text = path.read_text()
    return text.replace("\\\n", " ").splitlines()


def sections(lines):
    """(section name, line) for each line, the section being the last .Sh above it."""
    current = ""
    for line in lines:
        if line.startswith(".Sh "):
            current = line[4:].strip().strip('"')
        yield current, line


def words_after(line, macro):
    tokens = line.split()
    return [tokens[i + 1] for i, t in enumerate(tokens[:-1]) if t == macro]


def page_options(lines):
    options = set()
    for section, line in sections(lines):
        if section in ("SYNOPSIS", "OPTIONS") and line.startswith("."):
            for word in words_after(line, "Fl"):
                word = word.replace("\\-", "-")
                if re.fullmatch(r"-?[A-Za-z0-9][\w-]*", word):
                    options.add("-" + word)
    return options


def page_commands(lines):
    commands = set()
    for section, line in sections(lines):
        tokens = line.split()
        if section == "COMMANDS" and tokens[:2] == [".It", "Ic"] and len(tokens) > 2:
            commands.add(tokens[2])
    return commands


def compare(what, from_help, on_page, unlisted=frozenset()):
    problems = []
    for word in sorted(from_help - on_page):
        problems.append(f"{what} {word} is in --help but not on the page")
    for word in sorted(on_page - from_help - unlisted):
        problems.append(f"{what} {word} is on the page but not in --help")
    for word in sorted(unlisted - on_page):
        problems.append(f"{what} {word} is taken without --help listing it, but not on the page")
    for word in sorted(unlisted & from_help):
        problems.append(f"{what} {word} is listed by --help now: drop it from the test's unlisted")
    return problems


def check_help(bindir, pagedir):
    failures = 0
    with tempfile.TemporaryDirectory(prefix="man-pages-") as tmp:
        env = scratch_environment(pathlib.Path(tmp))
        for program in PROGRAMS:
            status, text = run_help(str(bindir / program.name), env)
            problems = []
            if status != 0 or not text.strip():
                problems.append(f"--help ended with status {status} and printed {text!r}")
            lines = page_lines(pagedir / program.page)
            problems += compare("option", help_options(text), page_options(lines))
            if program.commands:
                problems += compare("command", help_commands(text), page_commands(lines),
                                    program.unlisted)
            for problem in problems:
                print(f"{program.name} ({program.page}): {problem}")
            failures += len(problems)
    return failures


# ---- settings --------------------------------------------------------------------

def code_settings(sourcedir):
    """Every key read from qvt.ini, and {key: (default, min, max or None)} where the
    code checks a range."""
    keys, ranges = set(), {}
    for sub in SOURCE_DIRS:
        for path in sorted((sourcedir / sub).rglob("*.[ch]*")):
            text = path.read_text(errors="replace")
            keys.update(re.findall(r'\b(?:settings|kSettingsSection)\s*,\s*"(\w+)"', text))
            keys.update(re.findall(r'\bCV_SWITCH\(\s*"(\w+)"', text))
            # Text settings: rows {"Key", most characters, CV_FIELD(...)} and keys
            # named by a constant of their own.
            keys.update(re.findall(r'\{\s*"(\w+)",\s*\d+,\s*CV_FIELD', text))
            keys.update(re.findall(r'\bconstexpr char k\w*Key\[\]\s*=\s*"(\w+)"', text))
            for key, default, low, high in re.findall(
                    r'\{\s*"(\w+)",\s*(\d+),\s*(\w+),\s*(\w+),\s*CV_FIELD', text):
                keys.add(key)
                ranges[key] = (default, low, None if high == "kAny" else high)
            for key, default, low, high in re.findall(
                    r'\bBounded\(\s*settings,\s*"(\w+)",\s*(\d+),\s*(\d+),\s*(\d+)\)', text):
                ranges[key] = (default, low, high)
    return keys, ranges


def page_settings(lines):
    """{key: the text of its item} for the keys qvt.ini(5) documents."""
    items, current, text = {}, [], []

    def close():
        for key in current:
            items[key] = " ".join(text)

    in_keys = False
    for section, line in sections(lines):
        if line.startswith(".Ss "):
            close()
            current, text = [], []
            in_keys = section == "DESCRIPTION" and line[4:].strip() != "registry.ini"
            continue
        if not in_keys or section != "DESCRIPTION":
            continue
        tokens = line.split()
        if tokens[:1] in ([".It"], [".El"], [".Sh"]):
            close()
            current, text = [], []
        if tokens[:1] == [".It"] and "Cm" in tokens:
            after = tokens[tokens.index("Cm") + 1:]
            after = after[:after.index("Ta")] if "Ta" in after else after
            current = [w for w in after if re.fullmatch(r"[A-Za-z_]\w{2,}", w)]
        text.append(line)
    close()
    return items


def check_settings(sourcedir, pagedir):
    keys, ranges = code_settings(sourcedir)
    items = page_settings(page_lines(pagedir / SETTINGS_PAGE))
    problems = []
    for key in sorted(keys - items.keys()):
        problems.append(f"{key} is read by the code but not documented")
    for key in sorted(items.keys() - keys):
        problems.append(f"{key} is documented but the code does not read it")
    for key, (default, low, high) in sorted(ranges.items()):
        item = items.get(key)
        if item is None:
            continue
        if not re.search(rf"(?<![\w.]){default}(?![\w.])", item):
            problems.append(f"{key}: the default {default} is not in its item: {item!r}")
        valid = "any value" if high is None else f"{low} to {high}"
        if valid not in item:
            problems.append(f"{key}: {valid!r} is not in its item: {item!r}")
    for problem in problems:
        print(f"{SETTINGS_PAGE}: {problem}")
    return len(problems)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("help", "settings"):
        print(__doc__, file=sys.stderr)
        return 2
    check = check_help if argv[1] == "help" else check_settings
    failures = check(pathlib.Path(argv[2]), pathlib.Path(argv[3]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
