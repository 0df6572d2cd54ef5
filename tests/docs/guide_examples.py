#!/usr/bin/env python3
"""Runs the SQL examples of the user guide (docs/guide.md) and checks what the shell prints.

    guide_examples.py --cli PATH_TO_vorndb_cli [--guide PATH] [--write]
    guide_examples.py --self-test

Run it under tests/tools/with_server.py, which starts a real server and exports VORNDB_HOST,
VORNDB_PORT, VORNDB_USER, VORNDB_PASSWORD and VORNDB_CA_FILE for the shell:

    python3 tests/tools/with_server.py build/release/src/vorndb_server -- \\
        python3 tests/docs/guide_examples.py --cli build/release/src/bin/cli/vorndb_cli

How the guide marks its examples:

- Every fenced block opened with ```sql is an example. The fenced block right after it (its
  closing fence, then at most one blank line, then the opening fence) that is opened with
  ```text holds exactly what the shell prints for it: standard output and standard error
  together, as `vorndb_cli --continue-on-error -f -` prints them. An example without such a
  block must print nothing at all.
- The examples run in document order against the same server. Each one is a new session: one
  vorndb_cli process, fed the block on standard input. Line numbers in error lines
  ("vorndb_cli:<stdin>:LINE: ...") count from the block's first line.
- An HTML comment `<!-- database: NAME -->` as the last non-blank line before an example runs it
  with `-d NAME` (the session starts in that database and the reader does not see a USE).
- Only ```sql blocks run: shell sessions (```sh, ```console), settings (```toml) and a ```text
  block that follows anything but an example are left alone.
- The shell's exit status must say what the output says: 1 when the expected output holds an
  error line of the shell, 0 otherwise.

Every example is checked, also after a failure; each difference is reported with the guide's
line number and a unified diff, and the exit status is 1 when there was any.

With --write the text blocks are rewritten in place with the actual outputs (a block is added
after an example that prints something and has none). That fills them the first time and after
a deliberate change; review the diff of the guide before keeping it.

A fence that is opened and never closed is an error of the guide (exit status 2), never a
silent skip: everything after it would otherwise go unchecked.
"""
from __future__ import annotations

import argparse
import dataclasses
import difflib
import os
import re
import subprocess
import sys
import unittest

# A shell that hangs must fail the run instead of stalling it. Generous: this is a guard, not a
# measurement.
CLI_TIMEOUT_SECONDS = 300

_OPEN_FENCE = re.compile(r"^ {0,3}(?P<fence>`{3,}|~{3,})[ \t]*(?P<info>.*?)[ \t]*$")
_DATABASE_COMMENT = re.compile(r"^\s*<!--\s*database:\s*(?P<name>\S+)\s*-->\s*$")
_ERROR_LINE = re.compile(r"^vorndb_cli:<stdin>:\d+: ", re.MULTILINE)


class GuideError(Exception):
    """The guide cannot be read as a list of examples (an unterminated fence, a bad marker)."""


@dataclasses.dataclass
class Fence:
    """One fenced block: `open` and `close` are 0-based indexes of its fence lines."""

    marker: str  # the opening fence's characters, e.g. "```" or "````"
    info: str    # the info string after the opening fence
    open: int
    close: int

    @property
    def language(self) -> str:
        return self.info.split()[0] if self.info else ""

    def body(self, lines: list[str]) -> list[str]:
        return lines[self.open + 1:self.close]


@dataclasses.dataclass
class Example:
    sql: Fence
    text: Fence | None      # the block of its expected output, if it has one
    database: str | None    # from <!-- database: NAME -->

    @property
    def line(self) -> int:
        """1-based line of the example's opening fence in the guide."""
        return self.sql.open + 1

    def source(self, lines: list[str]) -> str:
        return "".join(line + "\n" for line in self.sql.body(lines))

    def expected(self, lines: list[str]) -> str:
        if self.text is None:
            return ""
        return "".join(line + "\n" for line in self.text.body(lines))


def find_fences(lines: list[str]) -> list[Fence]:
    """The fenced blocks of a Markdown text, in order. Inside a block nothing is a fence but its
    closing line: the same character, at least as many of it, nothing else on the line."""
    fences = []
    i = 0
    while i < len(lines):
        m = _OPEN_FENCE.match(lines[i])
        if m is None or (m.group("fence")[0] == "`" and "`" in m.group("info")):
            i += 1
            continue
        marker = m.group("fence")
        closing = re.compile(r"^ {0,3}" + re.escape(marker[0]) + "{%d,}[ \t]*$" % len(marker))
        j = i + 1
        while j < len(lines) and not closing.match(lines[j]):
            j += 1
        if j == len(lines):
            raise GuideError("line %d: the fenced block opened here is never closed" % (i + 1))
        fences.append(Fence(marker, m.group("info"), i, j))
        i = j + 1
    return fences


def _database_before(lines: list[str], index: int) -> str | None:
    k = index - 1
    while k >= 0 and not lines[k].strip():
        k -= 1
    if k < 0:
        return None
    m = _DATABASE_COMMENT.match(lines[k])
    if m is None:
        return None
    name = m.group("name")
    if name.startswith("-"):
        raise GuideError("line %d: %r is not a database name" % (k + 1, name))
    return name


def extract(lines: list[str]) -> list[Example]:
    """The examples of the guide whose lines are `lines`, in document order."""
    fences = find_fences(lines)
    examples = []
    for n, fence in enumerate(fences):
        if fence.language != "sql":
            continue
        text = None
        if n + 1 < len(fences):
            following = fences[n + 1]
            between = lines[fence.close + 1:following.open]
            if following.language == "text" and len(between) <= 1 and all(
                    not line.strip() for line in between):
                text = following
        examples.append(Example(fence, text, _database_before(lines, fence.open)))
    return examples


def expected_status(expected: str) -> int:
    """The exit status the shell must give for the expected output."""
    return 1 if _ERROR_LINE.search(expected) else 0


def text_block(output: str) -> list[str]:
    """The lines of a ```text block holding `output`, fences included. The fence is longer than
    any run of backticks that starts a line of the output, so the output cannot close it."""
    if not output:
        body = []
    else:
        body = output[:-1].split("\n") if output.endswith("\n") else output.split("\n")
    longest = max((len(m.group(0)) for line in body
                   for m in [re.match(r"^ {0,3}(`+)", line)] if m), default=0)
    marker = "`" * max(3, longest + 1)
    return [marker + "text"] + body + [marker]


def rewrite(lines: list[str], examples: list[Example], outputs: list[str]) -> list[str]:
    """`lines` with each example's text block holding its output (`outputs` in example order).
    A block is added after an example with output and without a block; an empty output keeps an
    existing block, emptied."""
    result = list(lines)
    # From the end, so that the indexes of the earlier examples stay valid.
    for example, output in reversed(list(zip(examples, outputs))):
        if example.text is not None:
            result[example.text.open:example.text.close + 1] = text_block(output)
        elif output:
            result[example.sql.close + 1:example.sql.close + 1] = text_block(output)
    return result


@dataclasses.dataclass
class Outcome:
    status: int
    output: str


def cli_environment(base: dict[str, str]) -> dict[str, str]:
    """The shell's environment: the caller's (with_server.py's connection variables included)
    without what would make the output depend on who runs the test: a database to start in, and
    colour forced on."""
    env = {k: v for k, v in base.items() if k not in ("VORNDB_DATABASE", "CLICOLOR_FORCE")}
    env["NO_COLOR"] = "1"
    return env


def run_cli(cli: str, example: Example, lines: list[str]) -> Outcome:
    command = [cli, "--continue-on-error", "-f", "-"]
    if example.database is not None:
        command += ["-d", example.database]
    try:
        done = subprocess.run(command, input=example.source(lines).encode("utf-8"),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=cli_environment(dict(os.environ)),
                              timeout=CLI_TIMEOUT_SECONDS, check=False)
    except subprocess.TimeoutExpired as e:
        partial = (e.output or b"").decode("utf-8", "replace")
        return Outcome(-1, partial + "[guide_examples: the shell did not finish within %d s]\n"
                       % CLI_TIMEOUT_SECONDS)
    return Outcome(done.returncode, done.stdout.decode("utf-8", "replace"))


def check(guide_name: str, lines: list[str], examples: list[Example],
          outcomes: list[Outcome]) -> list[str]:
    """One report per example whose outcome differs from what the guide says."""
    reports = []
    for example, outcome in zip(examples, outcomes):
        expected = example.expected(lines)
        problems = []
        if outcome.output != expected:
            where = ("%s:%d" % (guide_name, example.text.open + 2) if example.text
                     else "(no text block: nothing is printed)")
            diff = difflib.unified_diff(expected.splitlines(keepends=True),
                                        outcome.output.splitlines(keepends=True),
                                        "expected " + where, "actual", lineterm="\n")
            text = "".join(line if line.endswith("\n") else line + "\n\\ No newline at end\n"
                           for line in diff)
            problems.append("the output differs:\n" + text)
        want = expected_status(expected)
        if outcome.status != want:
            problems.append("the exit status is %d, the output says %d" % (outcome.status, want))
        if problems:
            reports.append("%s:%d: example%s\n%s" % (
                guide_name, example.line,
                " (-d %s)" % example.database if example.database else "",
                "\n".join(problems)))
    return reports


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        description="Runs the SQL examples of the user guide against a real server.")
    parser.add_argument("--cli", help="the vorndb_cli program")
    parser.add_argument("--guide", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "guide.md"))
    parser.add_argument("--write", action="store_true",
                        help="rewrite the text blocks with the actual outputs")
    parser.add_argument("--self-test", action="store_true",
                        help="test this program's reading of the guide, without a server")
    args = parser.parse_args(argv)
    if args.self_test:
        result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    if not args.cli:
        parser.error("--cli is required")

    guide_name = os.path.relpath(args.guide)
    with open(args.guide, encoding="utf-8") as f:
        document = f.read()
    lines = document.split("\n")
    try:
        examples = extract(lines)
    except GuideError as e:
        print("%s: %s" % (guide_name, e), file=sys.stderr)
        return 2
    if not examples:
        print("%s: no ```sql examples found" % guide_name, file=sys.stderr)
        return 2

    outcomes = [run_cli(args.cli, example, lines) for example in examples]

    if args.write:
        rewritten = "\n".join(rewrite(lines, examples, [o.output for o in outcomes]))
        if rewritten != document:
            with open(args.guide, "w", encoding="utf-8") as f:
                f.write(rewritten)
        unexpected = [(e, o) for e, o in zip(examples, outcomes)
                      if o.status != expected_status(o.output)
                      or (o.output and not o.output.endswith("\n"))]
        for example, outcome in unexpected:
            print("%s:%d: exit status %d, output %r: it does not check as written"
                  % (guide_name, example.line, outcome.status, outcome.output[-80:]),
                  file=sys.stderr)
        print("%s: %d examples run, %s" % (
            guide_name, len(examples), "text blocks rewritten" if rewritten != document
            else "nothing changed"))
        return 1 if unexpected else 0

    reports = check(guide_name, lines, examples, outcomes)
    for report in reports:
        print(report, file=sys.stderr)
    print("%s: %d examples, %d differ" % (guide_name, len(examples), len(reports)))
    return 1 if reports else 0


# ---- Self-test ---------------------------------------------------------------------------------

_FIXTURE = """\
# Title

```sql
SELECT 1;
```

Two examples in a row: the second is not the output of the first.

```sql
CREATE DATABASE a;
```
```sql
SELECT 2;
```
```text
two
```

<!-- database: shop -->

```sql
SELECT 3;
```

```text
three
```

A text block two blank lines away is no example's.

```sql
SELECT 4;
```


```text
not four
```

````markdown
```sql
SELECT 'inside a longer fence';
```
````

```text
after a markdown block
```

<!-- database: elsewhere -->
Some words between.

```sql
SELECT 5;
```
```console
$ vorndb_cli -c 'SELECT 5'
```
```sql
SELECT 'broken
;
```
```text
vorndb_cli:<stdin>:1: Syntax Err: Unterminated string at character 8
```
"""


class ExtractionTest(unittest.TestCase):
    def setUp(self):
        self.lines = _FIXTURE.split("\n")
        self.examples = extract(self.lines)

    def test_examples_and_their_outputs(self):
        # (first line of the sql, the database, the expected output) per example.
        want = [
            ("SELECT 1;", None, ""),                 # no text block: prints nothing
            ("CREATE DATABASE a;", None, ""),        # followed by another example
            ("SELECT 2;", None, "two\n"),            # text block right after the fence
            ("SELECT 3;", "shop", "three\n"),        # one blank line between
            ("SELECT 4;", None, ""),                 # two blank lines: not its block
            ("SELECT 5;", None, ""),                 # comment not just before; console skipped
            ("SELECT 'broken", None,
             "vorndb_cli:<stdin>:1: Syntax Err: Unterminated string at character 8\n"),
        ]
        got = [(self.lines[e.sql.open + 1], e.database, e.expected(self.lines))
               for e in self.examples]
        self.assertEqual(got, want)

    def test_source_is_the_block_with_line_ends(self):
        self.assertEqual(self.examples[6].source(self.lines), "SELECT 'broken\n;\n")
        self.assertEqual(self.examples[0].line, 3)

    def test_expected_status_follows_error_lines(self):
        cases = [("", 0), ("Query OK. Database 'a' created.\n", 0),
                 ("vorndb_cli:<stdin>:3: Error: No database selected.\n", 1),
                 ("1 row in set\nvorndb_cli:<stdin>:12: Syntax Err: Expected value\n", 1),
                 ("text mentioning vorndb_cli:<stdin>:1: later in a line\n", 0)]
        for output, status in cases:
            with self.subTest(output=output):
                self.assertEqual(expected_status(output), status)

    def test_unterminated_fences_are_errors(self):
        cases = [
            ("text\n```sql\nSELECT 1;\n", 2),
            ("```sql\nSELECT 1;\n```\n```text\n1\n", 4),
            ("````sql\nSELECT 1;\n```\n", 1),        # a shorter fence does not close it
            ("~~~sql\nSELECT 1;\n```\n", 1),         # nor one of the other character
        ]
        for text, line in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(GuideError, "^line %d: " % line):
                    extract(text.split("\n"))

    def test_database_marker_must_be_a_name(self):
        with self.assertRaisesRegex(GuideError, "^line 1: "):
            extract("<!-- database: --help -->\n```sql\nSELECT 1;\n```\n".split("\n"))


def _without_outputs(lines: list[str], examples: list[Example]) -> list[str]:
    dropped = {i for e in examples if e.text for i in range(e.text.open, e.text.close + 1)}
    return [line for i, line in enumerate(lines) if i not in dropped]


class RewriteTest(unittest.TestCase):
    def test_rewrite_fills_adds_and_keeps_everything_else(self):
        lines = _FIXTURE.split("\n")
        examples = extract(lines)
        outputs = ["one\n", "", "2\n", "", "four\n", "", "```\nfenced\n"]
        rewritten = rewrite(lines, examples, outputs)
        again = extract(rewritten)
        self.assertEqual([e.expected(rewritten) for e in again], outputs)
        self.assertEqual([e.source(rewritten) for e in again],
                         [e.source(lines) for e in examples])
        # Apart from the examples' text blocks, the text is unchanged.
        self.assertEqual(_without_outputs(rewritten, again), _without_outputs(lines, examples))
        self.assertIn("````text", rewritten)  # longer than the output's own fence

    def test_rewrite_of_unchanged_outputs_is_the_same_text(self):
        lines = _FIXTURE.split("\n")
        examples = extract(lines)
        self.assertEqual(rewrite(lines, examples, [e.expected(lines) for e in examples]), lines)


class EnvironmentTest(unittest.TestCase):
    def test_only_what_changes_the_output_is_taken_away(self):
        base = {"VORNDB_HOST": "127.0.0.1", "VORNDB_PORT": "4242", "VORNDB_USER": "admin",
                "VORNDB_PASSWORD": "pw", "VORNDB_CA_FILE": "/c.crt", "VORNDB_DATABASE": "other",
                "CLICOLOR_FORCE": "1", "PATH": "/bin"}
        env = cli_environment(base)
        self.assertEqual(env, {"VORNDB_HOST": "127.0.0.1", "VORNDB_PORT": "4242",
                               "VORNDB_USER": "admin", "VORNDB_PASSWORD": "pw",
                               "VORNDB_CA_FILE": "/c.crt", "PATH": "/bin", "NO_COLOR": "1"})
        self.assertIn("VORNDB_DATABASE", base)  # the caller's environment is left as it was


class CheckTest(unittest.TestCase):
    def test_every_difference_is_reported_with_its_line(self):
        lines = _FIXTURE.split("\n")
        examples = extract(lines)
        outcomes = [Outcome(0, e.expected(lines)) for e in examples]
        outcomes[2] = Outcome(0, "2\n")            # output differs
        outcomes[3] = Outcome(1, "three\n")        # status differs
        outcomes[6] = Outcome(0, outcomes[6].output)  # an error reported as success
        outcomes[0] = Outcome(0, "surprise\n")     # an example that must print nothing
        reports = check("guide.md", lines, examples, outcomes)
        self.assertEqual([r.split(":")[1] for r in reports],
                         [str(examples[i].line) for i in (0, 2, 3, 6)])
        self.assertIn("-two\n+2\n", reports[1])
        self.assertIn("expected guide.md:%d" % (examples[2].text.open + 2), reports[1])
        self.assertIn("(no text block: nothing is printed)", reports[0])
        self.assertIn("exit status is 1, the output says 0", reports[2])
        self.assertIn("(-d shop)", reports[2])
        self.assertIn("exit status is 0, the output says 1", reports[3])

    def test_matching_outcomes_give_no_report(self):
        lines = _FIXTURE.split("\n")
        examples = extract(lines)
        outcomes = [Outcome(expected_status(e.expected(lines)), e.expected(lines))
                    for e in examples]
        self.assertEqual(check("guide.md", lines, examples, outcomes), [])

    def test_a_missing_final_line_feed_shows_in_the_diff(self):
        lines = _FIXTURE.split("\n")
        examples = extract(lines)
        outcomes = [Outcome(expected_status(e.expected(lines)), e.expected(lines))
                    for e in examples]
        outcomes[2] = Outcome(0, "two")
        [report] = check("guide.md", lines, examples, outcomes)
        self.assertIn("No newline at end", report)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
