# Drives the demo device (quilder-demo; the README's Quick start runs it):
#
#   build/dev/demo/quilder-demo              runs quilder 127.0.0.1 examples/demo.qs
#
# The device talks like a router's console: it negotiates, prints a banner, asks for a user name
# and a password and then answers a few commands at its prompt "demo-router# ". The user name
# "admin" and the password "quilder" are the demo device's: a device of your own has others.

# The prompts come without a line end; quilder answers at the byte that completes them. The
# device echoes the user name, but not the password.
<"Username: "
>"admin"
<"Password: "
>"quilder"
# The echo of each command stands on the prompt's line and is not searched, so every prompt after
# the first is the one that follows the previous command's output.
<"demo-router# "
>"show version"
<"demo-router# "
>"show clock"
<"demo-router# "
>"exit"
