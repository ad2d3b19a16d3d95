#!/usr/bin/env bash
# Installs the Debian packages wexfill needs to build and test; a no-op when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libsqlite3-dev libasio-dev libtomlplusplus-dev
  libcli11-dev libspdlog-dev libfmt-dev libgeos-dev
  libgtest-dev libcpp-httplib-dev zlib1g-dev libnghttp2-dev libssl-dev
  sqlite3 ca-certificates
  clang libclang-rt-14-dev openssl
  dpkg-dev lintian systemd
  libjs-leaflet chromium fonts-dejavu-core
  slurmctld slurmd slurm-client munge python3
  nginx mapproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
