# A login that fails (quilder-demo; see the README):
#
#   build/dev/demo/quilder-demo examples/wrong-password.qs -a 'Login invalid'
#
# The device answers a wrong password with "% Login invalid" and asks again, so the prompt that
# the script waits for next never comes. With -a the run ends at that text, with status 3 and a
# message that says which pair was awaited.
<"Username: "
>"admin"
<"Password: "
>"not the password"
<"demo-router# "
>"show running-config"
<"demo-router# "
>"exit"
