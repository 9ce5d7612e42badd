#!/bin/sh
# readme_packages.sh README PACKAGES: the apt-get line of the README's "Build dependencies" names
# the packages of scripts/packages, all of them, in the file's order, and no other.
readme=$1
list=$2
listed=$(awk '!/^#/ && NF { printf "%s%s", sep, $1; sep = " " }' "$list")
shown=$(sed -n 's/^    apt-get update && apt-get install //p' "$readme")
if [ "$listed" != "$shown" ]; then
  echo "the README's list: $shown"
  echo "scripts/packages:  $listed"
  exit 1
fi
