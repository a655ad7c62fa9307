#!/bin/sh
# The guest's init: loads the modules, then runs each script the host sends
# on the command channel and answers with its exit code and output.
# A request is "ID BASE64-SCRIPT"; the answer "END ID RC BASE64-OUTPUT".
# A script may write "MARK TEXT" lines to descriptor 3 while it runs.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
while read -r module; do insmod "/lib/modules/$module" || echo "insmod $module failed"; done < /etc/modules

channel=
for i in $(seq 1 100); do
  for c in /dev/vport*p1; do [ -c "$c" ] && channel=$c; done
  [ -n "$channel" ] && break
  sleep 0.1
done
if [ -z "$channel" ]; then echo "no command channel"; poweroff -f; fi
# The adapter enumerates after the boot is through.
for i in $(seq 1 600); do [ -c /dev/ttyUSB0 ] && break; sleep 0.1; done
[ -c /dev/ttyUSB0 ] || { echo "no /dev/ttyUSB0 after 60 s"; dmesg | grep -i usb; }
exec 3<>"$channel"
echo "READY" >&3
cd /tmp
while read -r id script <&3; do
  echo "$script" | base64 -d > /tmp/case.sh
  sh /tmp/case.sh > /tmp/case.out 2>&1 < /dev/null
  rc=$?
  echo "END $id $rc $(base64 -w 0 /tmp/case.out)" >&3
done
poweroff -f
