#ifndef QUILDER_SOCKETS_TEXT_COPY_H
#define QUILDER_SOCKETS_TEXT_COPY_H

// Like strdup(3): a copy of text (not null) from malloc, to be freed with free. When no memory is
// left the process aborts: none of its callers has a sensible way on without the copy. Used
// inside the project only; not among the installed headers.
char* copy_text(const char* text);

#endif
