#ifndef QUILDER_DEVICE_NETNS_H
#define QUILDER_DEVICE_NETNS_H

#include <string>

// Moves the calling process into a private network namespace of its own, with only a loopback
// interface, brought up (127.0.0.1, checked by binding a socket to it). The machine's own network
// is never touched: every later socket of the process and of its children lives in the new
// namespace, and there is no way back.
// As root a network namespace alone is made (and, where that is not permitted, as in some
// containers, the user namespace below); otherwise a user namespace too, in which the caller's
// uid and gid are mapped to root (0), so that the process and the programs it starts have there
// the powers root has in the first case (binding port 23, for one); files keep their real owners.
// May be called again for a fresh namespace (a port taken in the earlier one is free there); after
// the first call the process is root in its namespaces, so a later call makes a network namespace
// alone. Must be called while the process has a single thread (before any thread is started). 0 on
// success; -1 on failure with the reason in *why (a sentence naming the failing call and errno's
// text, and what to do about it); why may be null. A failure after the namespaces were made (an id
// map, the loopback interface) leaves the process in them.
int enter_private_network(std::string* why);

// What to do when enter_private_network fails, for the user, in lines of at most 95 characters:
// opening (the caller's lines, each ending in "\n", that say why a namespace is needed and end
// asking to run as root), then command (how to run it as root) indented, then the ways to allow
// unprivileged user namespaces, and what a chroot or a container needs.
std::string private_network_advice(const std::string& opening, const std::string& command);

#endif
