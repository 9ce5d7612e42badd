# Save the running configuration of a network device, then reboot it:
#
#   timeout 120 quilder router1 reboot.qs
#
# A rebooting device often drops off the network without closing the connection, and quilder has
# no time-out of its own: run it under timeout(1), which stops it once the device is gone.
#
# The user name "admin" and the password "quilder" below are the demo device's (quilder-demo; see
# the README), which logs in with them but neither saves nor reboots. Change them to your device's
# own user name and password, and the prompt "router#" to your device's; keep this file readable
# by you alone (it holds the password, which telnet sends in the clear).
#
# Pairs fire strictly in order, so the script cannot choose between two questions. Saving first
# means the reload asks only for its confirmation, never whether to save a changed configuration.

# The login prompt, answered as soon as it has arrived (it has no line end).
<"Username: "
>"admin"
<"Password: "
>"quilder"
# The privileged prompt: save the configuration.
<"router#"
>"write memory"
# The device reports "[OK]" and gives the prompt again once the configuration is written.
<"router#"
>"reload"
# The confirmation question ends with "[confirm]" and no line end. The empty command sends only
# the line end that confirms it.
<"[confirm]"
>""
