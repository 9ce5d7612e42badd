# Saves the demo device's running configuration (quilder-demo; see the README):
#
#   build/dev/demo/quilder-demo examples/backup.qs -P ' --More-- ' > running-config.txt
#
# The device shows it in pages of 20 lines behind " --More-- " and waits for a key after each;
# -P answers every such prompt with a space, however many pages there are, and the script only
# says what to do around the listing.
#
# The user name "admin", the password "quilder" and the prompt "demo-router# " are the demo
# device's: against a device of your own, change them to that device's.
<"Username: "
>"admin"
<"Password: "
>"quilder"
<"demo-router# "
>"show running-config"
# The listing holds no "# ": the next prompt is the one after its last page.
<"demo-router# "
>"exit"
