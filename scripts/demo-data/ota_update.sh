#!/bin/sh
# The demo package's install script: says what it would do, touches nothing.
echo "ota_update.sh (demo): would push update.zip to the headset and reboot it into recovery"
echo "ota_update.sh (demo): running in $(pwd)"
