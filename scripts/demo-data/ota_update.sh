#!/bin/sh
# The demo package's install script: says what it would do, touches nothing.
# lumoctl names the headset in ANDROID_SERIAL (adb then addresses it); the window does not.
echo "ota_update.sh (demo): would push update.zip to the headset ${ANDROID_SERIAL:-(the only one)} and reboot it into recovery"
echo "ota_update.sh (demo): running in $(pwd)"
