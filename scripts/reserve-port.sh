#!/usr/bin/env bash
# 47890 lies in Linux's ephemeral port range: keep clients off it, or a
# TIME_WAIT left by a client that happened to get 47890 as its own port
# blocks the service's bind for a minute. Adds to whatever is reserved
# already; does nothing where the setting cannot be changed.
reserved=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true)
if [[ $reserved != *47890* ]]; then
  sysctl -qw net.ipv4.ip_local_reserved_ports="${reserved:+$reserved,}47890-47899" 2>/dev/null || true
fi
exit 0
