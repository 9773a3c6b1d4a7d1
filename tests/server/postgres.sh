#!/usr/bin/env bash
# A PostgreSQL 15 of the tests' own, in a folder of theirs:
#
#   postgres.sh start DIR PORT   a new cluster in DIR (what was there goes;
#                                as root, in a folder of /tmp that DIR/cluster
#                                names when its owner cannot reach DIR),
#                                on 127.0.0.1:PORT and a socket in DIR;
#                                prints its address (also in DIR/address)
#   postgres.sh stop DIR         stops it and removes its data
#
# The address is postgresql://meldra@127.0.0.1:PORT/meldra; the user
# `meldra` may create databases. Every local connection is trusted without
# a password: a cluster for a test on this machine, never for anything else.
# PostgreSQL refuses to run as root: as root the cluster runs as the system
# user meldra-test (created here when missing), which DIR is given to.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
user=meldra-test

die() { echo "postgres.sh: $*" >&2; exit 1; }

# Runs a command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

# The cluster's own folder: DIR itself, or, where the owner cannot reach
# DIR (a build under root's home, which other users may not enter), a
# folder of its own under /tmp; DIR/cluster names it.
cluster_of() {
  if [ -f "$1/cluster" ]; then cat "$1/cluster"; else echo "$1"; fi
}

stop_cluster() {
  local dir=$1 home
  home=$(cluster_of "$dir")
  if [ -f "$home/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$home/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      as_owner "$bin/pg_ctl" -D "$home/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$home/data"
  if [ "$home" != "$dir" ]; then rm -rf "$home"; fi
  rm -f "$dir/cluster"
}

[ $# -ge 2 ] || die "usage: postgres.sh start DIR PORT | stop DIR"
command=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

case $command in
start)
  [ $# = 3 ] || die "usage: postgres.sh start DIR PORT"
  port=$3
  [[ $port =~ ^[0-9]+$ ]] || die "not a port: $port"
  [ -x "$bin/initdb" ] || die "$bin/initdb is missing: install Debian's postgresql-15"
  stop_cluster "$dir"
  rm -f "$dir/log" "$dir/address"
  if [ "$(id -u)" = 0 ]; then
    id -u "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    chown "$user" "$dir"
    if ! as_owner test -w "$dir"; then
      home=$(mktemp -d /tmp/meldra-postgres.XXXXXX)
      chown "$user" "$home"
      echo "$home" >"$dir/cluster"
    fi
  fi
  home=$(cluster_of "$dir")
  as_owner "$bin/initdb" -D "$home/data" -U meldra -A trust -E UTF8 --locale=C --no-sync \
    >"$home/initdb.log" 2>&1 || { cat "$home/initdb.log" >&2; die "initdb failed"; }
  # A socket path longer than the system allows (about 107 bytes) is left
  # out: TCP alone then.
  sockets=$home
  [ ${#home} -le 90 ] || sockets=
  cat >>"$home/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$sockets'
# A test's data need not survive a crash of the machine.
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  as_owner "$bin/pg_ctl" -D "$home/data" -l "$home/log" -w -t 60 start >/dev/null ||
    { tail -n 20 "$home/log" >&2 || true; die "the server did not start on port $port"; }
  as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U meldra meldra
  echo "postgresql://meldra@127.0.0.1:$port/meldra" | tee "$dir/address"
  ;;
stop)
  stop_cluster "$dir"
  ;;
*)
  die "usage: postgres.sh start DIR PORT | stop DIR"
  ;;
esac
