# Shared by the demo entries: demo_log <entry> <words...> appends one line to
# $QLX_log/demo-entries.log with the time, the entry, its words and the side variables.
demo_log() {
    entry=$1
    shift
    printf '%s %s [%s] QLX_SVTYPE=%s REMOTEHOST=%s\n' "$(date '+%Y-%m-%dT%H:%M:%S')" \
        "$entry" "$*" "${QLX_SVTYPE-}" "${REMOTEHOST-}" >> "${QLX_log:-/tmp}/demo-entries.log"
}
