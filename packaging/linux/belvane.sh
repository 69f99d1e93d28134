#!/bin/sh
# Starts Belvane from its own folder, where the media server it ships with lies beside it: the
# program looks for livekit-server next to the path it was started by, before anywhere else.
here=$(dirname "$(readlink -f "$0")")
exec "$(readlink -f "$here/../lib/belvane")/belvane" "$@"
