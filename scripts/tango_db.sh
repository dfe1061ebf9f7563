#!/bin/sh
# A TANGO database of its own on loopback: MariaDB on a socket of its own,
# then Debian's DataBaseds over it, both kept in one folder.
#
#   scripts/tango_db.sh start DIR     start both; they run on after the script
#   scripts/tango_db.sh stop DIR      stop what start left running in DIR, and remove DIR
#   scripts/tango_db.sh run DIR [COMMAND ...]
#                                     start both, run COMMAND with TANGO_HOST set (without
#                                     COMMAND: until standard input ends or a signal), then
#                                     stop both and remove DIR; the daemons end with the script
#
# DIR must not exist, or be empty.  The database's port (TANGO_HOST) is
# ZENTU_TANGO_DB_PORT (default 10000), on 127.0.0.1 only.  Once the database
# answers, "TANGO_HOST=127.0.0.1:PORT" goes to standard output.  Status 3:
# the port is in use; 1: anything else failed, and what was started is
# stopped again.  Packages: scripts/deps.sh (mariadb-server, tango-db).
set -eu

me=zentu-tango-db
port=${ZENTU_TANGO_DB_PORT:-10000}
address=${ZENTU_TANGO_DB_ADDRESS:-127.0.0.1}
databaseds=/usr/lib/tango/DataBaseds
# The schema and the server's own entries, as Debian's dbconfig loads them.
schema=/usr/share/dbconfig-common/data/tango-db/install/mysql

say() { echo "$me: $*" >&2; }
fail() { say "$*"; exit 1; }

usage() {
    sed -n '2,16s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

# Whether the process in pid file $1 runs (a child that ended and is not
# yet reaped, a zombie, does not).
alive() {
    [ -s "$1" ] || return 1
    state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$(cat "$1")/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# TERM, then KILL after $2 tenths of a second, for the process in pid file $1.
end() {
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    if kill -TERM "$pid" 2>/dev/null; then
        n=0
        while alive "$1"; do
            n=$((n + 1))
            if [ "$n" -gt "$2" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
            sleep 0.1
        done
        # A child of this shell (run) is reaped here.
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$1"
}

# Reverse order of starting: DataBaseds, then MariaDB; then the folder.
stop_all() {
    end "$dir/databaseds.pid" 100
    end "$dir/mariadbd.pid" 300
    if [ -L "$dir/orb" ]; then rm -rf "$(readlink "$dir/orb")"; fi
    rm -rf "$dir"
}

# On the way out: a signal that comes meanwhile (under "run" the death
# signal often comes with the end of standard input) must not cut it short.
cleanup() {
    trap '' HUP INT TERM
    trap - EXIT
    stop_all
}

# Under "run", the daemons get SIGTERM when this shell dies, even by SIGKILL.
launch() {
    if [ "$mode" = run ]; then
        setpriv --pdeathsig TERM "$@" &
    else
        setsid "$@" &
    fi
}

start_all() {
    case $port in '' | *[!0-9]*) fail "ZENTU_TANGO_DB_PORT: a port number, not '$port'" ;; esac
    [ -x /usr/sbin/mariadbd ] && [ -x "$databaseds" ] && [ -r "$schema" ] ||
        fail "needs mariadb-server and tango-db (scripts/deps.sh installs them)"
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
        fail "$dir is not empty (stop a database there first)"
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A socket's path is at most 107 bytes.
    [ "${#dir}" -le 96 ] || fail "$dir is too long a folder for MariaDB's socket"
    trap 'status=$?; cleanup; exit $status' EXIT
    trap 'exit 1' HUP INT TERM

    user=$(id -un)
    # MariaDB clears its temporary folder of "#sql*" files as it starts,
    # other instances' too: one of its own.
    mkdir "$dir/tmp"
    # A small redo log (the default takes 96 MiB): the data are a few rows.
    TMPDIR="$dir/tmp" mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
        --auth-root-authentication-method=socket --auth-root-socket-user="$user" --skip-test-db \
        --innodb-log-file-size=8M --tmpdir="$dir/tmp" \
        >"$dir/install.log" 2>&1 || fail "mariadb-install-db failed: $(grep -m 3 ERROR "$dir/install.log" || tail -n 3 "$dir/install.log")"
    # The clients' options, read by DataBaseds from HOME and given to mariadb.
    printf '[client]\nuser=root\nsocket=%s\n' "$dir/mysqld.sock" >"$dir/my.cnf"
    ln -s my.cnf "$dir/.my.cnf"
    launch /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --innodb-log-file-size=8M --tmpdir="$dir/tmp" \
        --socket="$dir/mysqld.sock" \
        --skip-networking --pid-file="$dir/mariadbd.own.pid" --log-error="$dir/mariadbd.log" --user="$user" \
        </dev/null >/dev/null 2>&1
    echo $! >"$dir/mariadbd.pid"
    n=0
    until mariadb-admin --defaults-file="$dir/my.cnf" ping >/dev/null 2>&1; do
        alive "$dir/mariadbd.pid" || fail "mariadbd ended: $(tail -n 3 "$dir/mariadbd.log")"
        n=$((n + 1))
        [ "$n" -le 300 ] || fail "mariadbd did not answer within 30 s"
        sleep 0.1
    done
    mariadb --defaults-file="$dir/my.cnf" -e 'CREATE DATABASE tango' &&
        mariadb --defaults-file="$dir/my.cnf" tango <"$schema" >"$dir/schema.log" 2>&1 ||
        fail "the schema did not load: $(tail -n 3 "$dir/schema.log")"

    # TANGO copies a local client's address, "giop:unix:FOLDER/PID-TIME N",
    # into 80 bytes: omniORB's socket folder must be short.
    if [ "${#dir}" -le 35 ]; then
        mkdir "$dir/orb"
    else
        ln -s "$(mktemp -d /tmp/zentu-orb-XXXXXX)" "$dir/orb"
    fi
    launch env HOME="$dir" TANGO_HOST="$address:$port" MYSQL_DATABASE=tango "$databaseds" 2 \
        -ORBendPoint "giop:tcp:$address:$port" -ORBunixTransportDirectory "$(readlink -f "$dir/orb")" \
        </dev/null >"$dir/databaseds.log" 2>&1
    echo $! >"$dir/databaseds.pid"
    # Its own line first: another database on the port would answer the ping.
    n=0
    until grep -q "^Ready to accept request" "$dir/databaseds.log" &&
        TANGO_HOST="$address:$port" tango_admin --ping-database >/dev/null 2>&1; do
        if ! alive "$dir/databaseds.pid"; then
            if grep -q "Address in use" "$dir/databaseds.log"; then
                say "port $port is in use (ZENTU_TANGO_DB_PORT)"
                exit 3
            fi
            fail "DataBaseds ended: $(tail -n 3 "$dir/databaseds.log")"
        fi
        n=$((n + 1))
        [ "$n" -le 300 ] || fail "DataBaseds did not answer within 30 s"
        sleep 0.1
    done
    # Under "run" they stay, until its own take their place.
    [ "$mode" = run ] || trap - EXIT HUP INT TERM
}

[ $# -ge 2 ] || usage
mode=$1 dir=$2
shift 2
case $mode in
start)
    [ $# -eq 0 ] || usage
    start_all
    echo "TANGO_HOST=$address:$port"
    ;;
stop)
    [ $# -eq 0 ] || usage
    [ -d "$dir" ] || fail "no database in $dir"
    stop_all
    ;;
run)
    # The shell takes a signal only between commands: what it waits for runs
    # in the background, on the script's own standard input.
    exec 3<&0
    job=
    start_all
    trap 'status=$?; [ -z "$job" ] || kill -TERM "$job" 2>/dev/null || true; cleanup; exit $status' EXIT
    trap 'exit 1' HUP INT TERM
    if [ $# -gt 0 ]; then
        TANGO_HOST="$address:$port" setpriv --pdeathsig TERM "$@" <&3 &
    else
        echo "TANGO_HOST=$address:$port"
        setpriv --pdeathsig TERM cat <&3 >/dev/null &
    fi
    job=$!
    rc=0
    wait "$job" || rc=$?
    job=
    exit $rc
    ;;
*) usage ;;
esac
