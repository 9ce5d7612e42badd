#!/bin/sh
# man_lint.sh PAGE: formats the manual page with every groff warning switched on and fails on any
# diagnostic, so a warning counts as an error. Skipped (77) when groff is missing, unless
# QUILDER_REQUIRE_PEERS=1 asks for every tool to be there.
page=$1
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is missing (Debian package groff-base)"
  [ "${QUILDER_REQUIRE_PEERS:-}" = 1 ] && exit 1
  exit 77
fi
diagnostics=$(LC_ALL=C groff -man -ww -z "$page" 2>&1) || { echo "$diagnostics"; exit 1; }
if [ -n "$diagnostics" ]; then
  echo "$diagnostics"
  exit 1
fi
