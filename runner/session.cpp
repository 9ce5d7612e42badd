#include "runner/session.h"
