#ifndef QUILDER_HOSTS_NETNS_H
#define QUILDER_HOSTS_NETNS_H

#include <string>

// Moves the calling process into a private network namespace of its own, with only a loopback
// interface, brought up (127.0.0.1). As root a network namespace alone is made; otherwise a user
// namespace too, mapping the caller's uid and gid. Must be called while the process has a single
// thread (before any thread is started). 0 on success; -1 on failure with the reason in *why
// (a sentence naming the failing call and errno's text, and what to do about it).
int enter_private_network(std::string* why);

#endif
