#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its
# sandbox. Quiet and quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev libboost-dev libfmt-dev libldap-dev
  libgtest-dev libgmock-dev googletest
  golang-go python3 slapd ldap-utils openssl
  iproute2 util-linux procps faketime libfaketime
  clang-14 libclang-rt-14-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # slapd must not configure a system directory of its own during install.
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
