#!/usr/bin/env python3
"""The module graph: each korvane_add_module line's DEPENDS list against the module's import strings.

A module imports what its sources name as a whole string literal "korvane.<dotted>" that is a module on a
korvane_add_module line or a package (a directory under src/korvane with an __init__.py), other than the module
itself and other than a name compared against (after ==, != or starts_with(). Its sources are its .cpp, the
extra sources on its line, and the korvane/ headers they include, followed through includes. Prints one line
per difference and exits 1 when there is any; --fix rewrites the DEPENDS lists.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LISTS = Path("src/korvane/CMakeLists.txt")
CALL = re.compile(r"^korvane_add_module\(([^)]*)\)", re.M)
LITERAL = re.compile(r'(==\s*|!=\s*|starts_with\()?"korvane\.([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*)"')
INCLUDE = re.compile(r'^\s*#\s*include\s+"(korvane/[^"]+)"', re.M)
COLUMNS = 120


@dataclass
class Module:
    name: str
    extras: list[str]
    depends: list[str]
    span: tuple[int, int]  # the call's character range in the CMake file


def strip_comments(text: str) -> str:
    """Blanks CMake comments, keeping offsets."""
    return re.sub(r"#[^\n]*", lambda m: " " * len(m.group()), text)


def parse_modules(text: str) -> list[Module]:
    modules = []
    for call in CALL.finditer(strip_comments(text)):
        words = call.group(1).split()
        if "DEPENDS" in words:
            at = words.index("DEPENDS")
            words, depends = words[:at], words[at + 1 :]
        else:
            depends = []
        modules.append(Module(words[0], words[1:], depends, call.span()))
    return modules


def sources(root: Path, module: Module) -> list[Path]:
    """The module's .cpp, its extra sources and the korvane/ headers they reach."""
    todo = [root / "src/korvane" / (module.name.replace(".", "/") + ".cpp")] + [root / e for e in module.extras]
    seen: list[Path] = []
    while todo:
        path = todo.pop()
        if path in seen or not path.exists():
            continue
        seen.append(path)
        todo += [root / "src" / inc for inc in INCLUDE.findall(path.read_text())]
    return seen


def packages(root: Path) -> set[str]:
    base = root / "src/korvane"
    return {".".join(p.parent.relative_to(base).parts) for p in base.glob("*/**/__init__.py")}


def imports(root: Path, module: Module, known: set[str]) -> list[str]:
    found = set()
    for path in sources(root, module):
        found.update(name for compared, name in LITERAL.findall(path.read_text()) if name in known and not compared)
    found.discard(module.name)
    return sorted(found)


def call_text(module: Module, depends: list[str]) -> str:
    """The korvane_add_module call, wrapped under its first argument past the column limit."""
    words = [module.name, *module.extras] + ([f"DEPENDS {depends[0]}", *depends[1:]] if depends else [])
    head = "korvane_add_module("
    lines, line = [], head + words[0]
    for word in words[1:]:
        if len(line) + 1 + len(word) + 1 > COLUMNS:
            lines.append(line)
            line = " " * len(head) + word
        else:
            line += " " + word
    lines.append(line + ")")
    return "\n".join(lines)


def check(root: Path = ROOT, fix: bool = False) -> list[str]:
    """The differences between the DEPENDS lists and the import strings; with fix, rewrites the lists."""
    lists = root / LISTS
    text = lists.read_text()
    modules = parse_modules(text)
    known = {m.name for m in modules} | packages(root)
    problems, edits = [], []
    for module in modules:
        wanted = imports(root, module, known)
        for name in module.depends:
            if name not in known:
                problems.append(f"{module.name}: DEPENDS names {name}, which is no module or package")
        missing = [n for n in wanted if n not in module.depends]
        extra = [n for n in module.depends if n not in wanted and n in known]
        if missing:
            problems.append(f"{module.name}: imports {' '.join(missing)}, not in its DEPENDS")
        if extra:
            problems.append(f"{module.name}: DEPENDS names {' '.join(extra)}, which it does not import")
        if module.depends != sorted(set(module.depends)):
            problems.append(f"{module.name}: DEPENDS is not sorted or repeats a name")
        if fix:
            edits.append((module.span, call_text(module, wanted)))
    if fix:
        for (start, end), new in reversed(edits):
            text = text[:start] + new + text[end:]
        lists.write_text(text)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fix", action="store_true", help="rewrite the DEPENDS lists from the import strings")
    args = parser.parse_args()
    problems = check(fix=args.fix)
    for line in [] if args.fix else problems:
        print(f"{LISTS}: {line}")
    return 1 if problems and not args.fix else 0


if __name__ == "__main__":
    sys.exit(main())
