# The nightly backup of a network device's configuration, its password kept out of this file:
#
#   quilder -t 30 -c -P ' --More-- ' -S password=file:/etc/quilder/%h.pw \
#       -o /var/backups/router1.txt router1 nightly-backup.qs
#
# -S password=file:/etc/quilder/%h.pw reads the password from the first line of
# /etc/quilder/router1.pw (%h is the host), a file that only its owner may read (chmod 600);
# ${password} below is sent as that value, and wherever the device shows it back, quilder writes
# ${password} in its place. -c stores the listing as a terminal shows it, without the pager's
# prompts, so that the nightly copies diff cleanly; -o replaces router1.txt only with a complete
# copy. The user name "admin" and the prompt "router#" are the demo device's (as is its password,
# quilder): change them to your device's. Against the demo device:
#
#   build/dev/demo/quilder-demo examples/nightly-backup.qs -S password=env:PASSWORD -c -P ' --More-- '
#
# with PASSWORD=quilder in the environment.

<"Username: "
>"admin"
<"Password: "
>"${password}"
# Logged in. The pager's prompts are answered with -P, so paging may stay on.
<"router#"
>"show running-config"
# The prompt after the listing: the whole listing has come. Log out; the device closes.
<"router#"
>"exit"
