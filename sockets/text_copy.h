#ifndef QUILDER_SOCKETS_TEXT_COPY_H
#define QUILDER_SOCKETS_TEXT_COPY_H

// A copy of text (not null) up to its NUL, in memory of its own that std::free releases. When the
// memory cannot be had, the process is aborted: the callers cannot go on without the copy. Not
// part of the installed library.
char* copy_text_or_abort(const char* text);

#endif
