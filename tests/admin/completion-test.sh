#!/usr/bin/env bash
# The bash completion of kolvane-admin: what each partly typed line offers.
set -u
source "$1"

failures=0
check() { # LINE EXPECTED-OFFERS
    local line=$1 expected=$2
    COMP_LINE=$line
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kolvane_admin
    if [[ "${COMPREPLY[*]}" != "$expected" ]]; then
        echo "'$line': offered '${COMPREPLY[*]}', expected '$expected'"
        failures=$((failures + 1))
    fi
}

check "kolvane-admin " "sessions users stop add set delete import"
check "kolvane-admin s" "sessions stop set"
check "kolvane-admin --fo" "--format"
check "kolvane-admin --r" "--raw"
check "kolvane-admin --raw --format csv us" "users"
check "kolvane-admin --format " "table csv json"
check "kolvane-admin --tl" "--tls --tls-fingerprint"
check "kolvane-admin --tls-fingerprint AB:CD us" "users"
check "kolvane-admin --port 8890 --user anna de" "delete"
check "kolvane-admin --format json us" "users"
check "kolvane-admin stop --" "--user"
check "kolvane-admin add anna --" "--admin"
check "kolvane-admin set 2 --" "--name --admin --no-admin --password"
check "kolvane-admin set 2 --name " ""
check "kolvane-admin delete anna --" "--yes"
check "kolvane-admin users " ""
exit $((failures > 0))
