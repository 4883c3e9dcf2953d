# apt-get for armhf with a configuration of its own, sourced by the scripts that fetch a
# Debian release's armhf packages without touching this machine's apt: its own sources
# list, package lists and archive folders, the given dpkg status, armhf only. The
# machine's apt configuration is not read.
#   armhf_apt DIR SUITE STATUS ARGS...     apt-get ARGS with the configuration in DIR
#   debian_mirror                           Debian's archive
# shellcheck shell=bash
debian_mirror=http://deb.debian.org/debian

armhf_apt() {
  local dir=$1 suite=$2 status=$3
  shift 3
  mkdir -p "$dir"/{lists/partial,archives/partial,cache,parts,prefs}
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $suite main" \
    >"$dir/sources.list"
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::Etc::Parts "$dir/parts";
Dir::Etc::Preferences "$dir/prefs/none";
Dir::Etc::PreferencesParts "$dir/prefs";
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$status";
Dir::Cache "$dir/cache";
Dir::Cache::Archives "$dir/archives";
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Install-Recommends "false";
APT::Sandbox::User "$(id -un)";
Debug::NoLocking "true";
Acquire::Languages "none";
CONF
  APT_CONFIG="$dir/apt.conf" apt-get -q "$@"
}
