#!/bin/sh
# Example device agent for a rollout server of the hawkBit kind: runs one update with events and
# maps them to the server's feedback calls. It shows the integration; it is no server client of
# the product.
#
#   rollout-agent.sh FEEDBACK_URL ACTION_ID PACKAGE_URL SHA256 [KINDS]
#
# FEEDBACK_URL receives one JSON document per POST, as hawkBit's deployment feedback
# (.../controller/v1/TARGET/deploymentBase/ACTION_ID/feedback):
#   {"id":ACTION_ID,"status":{"execution":"proceeding|closed","result":{"finished":"none|success|failure",
#    "progress":{"cnt":N,"of":M}},"details":["..."]}}
# "proceeding" for each phase end and at most one progress per phase line, "closed" with
# success or failure at the result line (one a run, whichever stage writes it: after a
# hand-over, the package's tool's). After the reboot, run it again with "--report":
#   rollout-agent.sh --report FEEDBACK_URL ACTION_ID
# sends the result kept in /var/runtime/log/update_result.json.
set -u

RESULT_FILE=/var/runtime/log/update_result.json

post() { # post JSON
    curl -fsS -m 30 -H 'Content-Type: application/json' -d "$1" "$FEEDBACK_URL" >/dev/null || :
}

# field NAME LINE: the value of a plain field of one events line (strings and numbers)
field() {
    printf '%s\n' "$2" | sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p"
}

feedback() { # execution finished detail [done total]
    progress=""
    [ -n "${4:-}" ] && progress=",\"progress\":{\"cnt\":$4,\"of\":${5:-0}}"
    post "{\"id\":\"$ACTION_ID\",\"status\":{\"execution\":\"$1\",\"result\":{\"finished\":\"$2\"$progress},\"details\":[\"$3\"]}}"
}

report_result() { # one result line
    result=$(field result "$1")
    status=$(field status "$1")
    if [ "$result" = ok ]; then
        feedback closed success "update ok"
    else
        feedback closed failure "update failed: $result (exit status $status)"
    fi
}

if [ "${1:-}" = --report ]; then
    FEEDBACK_URL=$2 ACTION_ID=$3
    [ -f "$RESULT_FILE" ] && report_result "$(cat "$RESULT_FILE")"
    exit 0
fi

FEEDBACK_URL=$1 ACTION_ID=$2 URL=$3 SHA=$4 KINDS=${5:-all}
events=/tmp/rollout-events.$$
: >"$events"
# shellcheck disable=SC2086 # KINDS may be several words
update -mycloud "$URL" $KINDS -sha256 "$SHA" -events "$events" &
pid=$!
# Follow the events while the update runs; the device may reboot under us (then --report).
tail -n +1 -f "$events" --pid="$pid" 2>/dev/null | while IFS= read -r line; do
    case "$line" in
    *'"event":"phase"'*)
        phase=$(field phase "$line") state=$(field state "$line") kind=$(field kind "$line")
        case "$state" in
        progress|end) feedback proceeding none "$phase${kind:+ $kind} $state" "$(field "done" "$line")" "$(field total "$line")" ;;
        esac
        ;;
    *'"event":"result"'*) report_result "$line" ;;
    esac
done
wait "$pid"
