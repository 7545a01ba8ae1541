#!/bin/sh
# A PostgreSQL server for tests, in a folder of its own with its socket there and no TCP listener unless a port is
# given; run as an unprivileged user (nobody) when started as root, as PostgreSQL refuses to run as root.
#   test-postgres.sh start FOLDER [PORT [ADDRESS]]   (a fresh cluster; an existing FOLDER is replaced)
#   test-postgres.sh stop FOLDER                     (stops it at once and removes FOLDER)
#   test-postgres.sh halt FOLDER / resume FOLDER     (stops it, keeping its data / starts it again)
#   test-postgres.sh standby FOLDER PORT PRIMARY_FOLDER PRIMARY_PORT
#                                                    (a streaming standby of that primary, started)
#   test-postgres.sh promote FOLDER                  (the standby becomes a primary)
set -eu
action=$1
folder=$2
bin=${KOLVANE_PG_BINDIR:-/usr/lib/postgresql/15/bin}

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

case $action in
start)
    port=${3:-5432}
    address=${4:-}
    if [ ! -x "$bin/initdb" ]; then
        echo "test-postgres: no PostgreSQL in $bin (install postgresql-15)" >&2
        exit 1
    fi
    rm -rf "$folder"
    mkdir -p "$folder"
    chmod 0700 "$folder"
    if [ "$(id -u)" = 0 ]; then
        chown nobody:nogroup "$folder"
    fi
    as_owner "$bin/initdb" -D "$folder/data" -U kolvane --auth=trust -E UTF8 --locale=C --no-sync \
        >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
    if [ -n "$address" ]; then
        # Clients on the networks the server is on directly (a test's own veth pair) may connect.
        echo "host all all samenet trust" >>"$folder/data/pg_hba.conf"
    fi
    echo "-k $folder -p $port -c listen_addresses='$address' -c fsync=off -c max_connections=400" >"$folder/options"
    as_owner "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 -o "$(cat "$folder/options")" start \
        >/dev/null || { cat "$folder/server.log" >&2; exit 1; }
    ;;
standby)
    port=$3
    primary=$4
    primary_port=$5
    rm -rf "$folder"
    mkdir -p "$folder"
    chmod 0700 "$folder"
    if [ "$(id -u)" = 0 ]; then
        chown nobody:nogroup "$folder"
    fi
    as_owner "$bin/pg_basebackup" -D "$folder/data" -h "$primary" -p "$primary_port" -U kolvane -R -X stream -c fast \
        >"$folder/basebackup.log" 2>&1 || { cat "$folder/basebackup.log" >&2; exit 1; }
    echo "-k $folder -p $port -c listen_addresses='' -c fsync=off -c max_connections=400" >"$folder/options"
    as_owner "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 -o "$(cat "$folder/options")" start \
        >/dev/null || { cat "$folder/server.log" >&2; exit 1; }
    ;;
promote)
    as_owner "$bin/pg_ctl" -D "$folder/data" -w -t 60 promote >/dev/null
    ;;
halt)
    as_owner "$bin/pg_ctl" -D "$folder/data" -m fast -w stop >/dev/null
    ;;
resume)
    as_owner "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 -o "$(cat "$folder/options")" start \
        >/dev/null || { cat "$folder/server.log" >&2; exit 1; }
    ;;
stop)
    if [ -d "$folder/data" ]; then
        as_owner "$bin/pg_ctl" -D "$folder/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$folder"
    ;;
*)
    echo "usage: test-postgres.sh start|stop|halt|resume|standby|promote FOLDER [PORT [ADDRESS]]" >&2
    exit 2
    ;;
esac
