#!/usr/bin/env bash
# Lists the tests that skipped themselves, each with its reason, from the XML reports that the test programs
# wrote into a directory (ORVELLO_TEST_REPORTS): ctest counts such a test as passed.
#   skipped-tests.sh NAME <report dir>
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 NAME <report dir>" >&2; exit 2; }
name="$1"
reports="$2"

skipped="$(find "$reports" -name '*.xml' -type f -exec cat {} + 2>/dev/null | awk '
  # The value of an attribute of the line, as written.
  function attribute(line, key,    start, rest) {
    start = index(line, " " key "=\"")
    if (start == 0) return ""
    rest = substr(line, start + length(key) + 3)
    return substr(rest, 1, index(rest, "\"") - 1)
  }
  function unescape(text) {
    gsub(/&#x0A;/, " ", text); gsub(/&quot;/, "\"", text); gsub(/&apos;/, "'\''", text)
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  /<testcase / { test = attribute($0, "classname") "." attribute($0, "name") }
  /<skipped message="/ {
    # The message starts with the place of the skip, its own line; the reason follows.
    reason = attribute($0, "message")
    if (index(reason, "&#x0A;") > 0) reason = substr(reason, index(reason, "&#x0A;") + 6)
    reason = unescape(reason)
    if (reason == "") reason = "(no reason given)"
    print test ": " reason
  }' | sort -u)"

if [ -z "$skipped" ]; then
  echo "$name: no test was skipped."
else
  echo "$name: $(printf '%s\n' "$skipped" | wc -l) test(s) skipped themselves, counted as passed above:"
  printf '%s\n' "$skipped" | sed 's/^/  /'
fi
