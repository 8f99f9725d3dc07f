#!/usr/bin/env bash
# The launcher must load nothing but GLib/GIO and the C and C++ runtimes: a
# second start, which ends in the launcher, would otherwise pay for loading
# GTK and the web engine. Checks the libraries the loader actually maps.
set -euo pipefail
launcher=$1
allowed='^(linux-vdso|ld-linux-x86-64|libc|libm|libstdc\+\+|libgcc_s|libgio-2\.0|libgobject-2\.0|libglib-2\.0|libgmodule-2\.0|libz|libmount|libselinux|libffi|libpcre2-8|libblkid|libasan|libubsan|libtsan)\.'
libraries=$(ldd "$launcher" | awk '{print $1}' | xargs -n1 basename)
status=0
for library in $libraries; do
  if ! [[ $library =~ $allowed ]]; then
    echo "the launcher loads $library"
    status=1
  fi
done
[[ -n $libraries ]] || { echo "ldd listed nothing for $launcher"; exit 1; }
exit $status
