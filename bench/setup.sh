#!/usr/bin/env bash
# Installs what the benchmark harness needs (Debian 12, as root or with sudo);
# a no-op when everything is present. The system nginx service is stopped and
# disabled again if the package started it: the harness runs its own nginx.
set -euo pipefail

packages=(
  nginx aria2 mapproxy hyperfine time curl sqlite3 libsqlite3-dev
  g++ python3 python3-yaml linux-perf strace valgrind procps
  libgeos-dev nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "Installing: ${missing[*]}"
  # Keep the packaged nginx from starting its own service on port 80.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The harness never uses the system service.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled nginx >/dev/null 2>&1; then
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
fi
exit 0
