/*
 * Gives File's virtual destructor its one out-of-line definition.
 */
#include "sockets/file.h"

File::~File() = default;
