# Log into a network device and list its configuration; save the listing by redirecting the output:
#
#   quilder router1 save-config.qs > router1.txt
#
# router1.txt then holds the whole session as the device sent it: the login, each command's echo
# and, between the prompts, the configuration listing. The user name "admin" and the password
# "quilder" below are the demo device's (quilder-demo; see the README), so that the script runs
# against it as it is:
#
#   build/dev/demo/quilder-demo examples/save-config.qs > running-config.txt
#
# Change them to your device's own user name and password, and the prompt "router#" (which the
# demo's "demo-router# " also holds) to your device's name and its prompt character. The file then
# holds your password in plain text, and telnet sends it in the clear: keep it readable by you
# alone.
#
# Each line below is awaited on a line of its own. After a command is sent the rest of that line
# is not searched, so the device's echo of the command (which stands after the prompt) never
# counts as the next prompt.

# The login prompt comes without a line end; it is answered as soon as it has arrived.
<"Username: "
>"admin"
# The device does not echo the password but ends the line once it has it.
<"Password: "
>"quilder"
# The privileged prompt: logged in. Switch paging off first, or the listing stops at a "--More--"
# prompt that this script would have to answer.
<"router#"
>"terminal length 0"
# The prompt again, once the setting is taken.
<"router#"
>"show running-config"
# The prompt after the listing: the whole listing has been received. Log out; the device then
# closes the connection and quilder ends with status 0.
<"router#"
>"exit"
